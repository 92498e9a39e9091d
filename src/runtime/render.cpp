/*
 * Writes a render request as JSON, hands it to a launch callback and turns the reply into a
 * configuration or a failure kind. render_with drives the whole path: it serialises the request,
 * checks the work folder, launches, clears the folder, has read_reply check the answer and finally
 * asks the acceptance callback. Request, reply and configuration travel in secret buffers, and the
 * request text and reply payload are wiped as soon as they are used. The last two functions turn a
 * failure kind into a client code.
 */
#include "runtime/render.h"

#include <algorithm>

#include "crypto/base64.h"
#include "json/record.h"
#include "base/text.h"
#include "json/writer.h"
#include "runtime/trusted_renderer.h"

namespace tessaryn::runtime {

// The record is built on the first call and shared afterwards. It only says which fields may be
// absent; how they depend on "ok" is checked in read_reply, so a successful reply without "engine"
// can be read but is then refused.
inline const json::Record<RendererResponse>& json_record(std::type_identity<RendererResponse>) {
  using R = RendererResponse;
  static const auto record = json::record<R>(
      "RendererResponse", json::required("schema_version", &R::schema_version),
      json::required("message_type", &R::message_type),
      json::required("correlation_id", &R::correlation_id), json::required("ok", &R::ok),
      json::optional("engine", &R::engine), json::optional("config", &R::config),
      json::optional("error_code", &R::error_code),
      json::optional("diagnostic_id", &R::diagnostic_id));
  return record;
}

namespace {

void write_number(crypto::SecretString& out, std::uint64_t value) {
  json::write_json_number(out, json::JsonNumber::from_u64(value));
}

// Writes the name and its colon only. The callers place the commas between members themselves, so
// a new member needs its own comma.
void write_name(crypto::SecretString& out, std::string_view name) {
  json::write_json_string(out, name);
  out.push_back(':');
}

bool holds_zero_byte(std::span<const std::uint8_t> bytes) {
  return std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end();
}

// The view borrows the bytes and must not outlive the buffer or its wipe.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An oversized output is folded into kRenderFailed, so callers cannot tell the two apart. The
// return after the switch covers a value outside the enumeration.
RenderFailure failure_of(RendererErrorCode code) {
  switch (code) {
    case RendererErrorCode::kInvalidRequest:
      return RenderFailure::kInvalidRequest;
    case RendererErrorCode::kUnsupportedTransport:
      return RenderFailure::kUnsupportedTransport;
    case RendererErrorCode::kInvalidProfile:
      return RenderFailure::kInvalidProfile;
    case RendererErrorCode::kInvalidPolicy:
      return RenderFailure::kInvalidPolicy;
    case RendererErrorCode::kRenderFailed:
    case RendererErrorCode::kOutputTooLarge:
      return RenderFailure::kRenderFailed;
  }
  return RenderFailure::kOutputRejected;
}

// Steps 7 to 12 on the reply payload: a well-formed reply for this request
// whose configuration decodes, on the engine the transport requires.
Result<RenderedConfig, RenderFailure> read_reply(const RenderRequest& request,
                                                 const crypto::SecretBytes& payload) {
  constexpr auto kRejected = RenderFailure::kOutputRejected;
  if (payload.empty() || payload.size() > kRenderReplyMaxBytes) return fail(kRejected);
  const std::string_view text = as_text(payload.span());
  if (!text::is_valid_utf8(text)) return fail(kRejected);
  auto read = read_renderer_response(text);
  if (!read) return fail(kRejected);
  const RendererResponse& reply = *read;

  // Equality ties the reply to this request. The shape test still matters, because an ill-formed
  // id in the request could be echoed back unchanged.
  if (reply.schema_version != 1 || reply.correlation_id.view() != request.correlation_id ||
      !is_correlation_id_text(reply.correlation_id.view()))
    return fail(kRejected);

  // A failure reply must carry an error code and a well-formed diagnostic id, and neither engine
  // nor config. Only then is the renderer's own code passed on; a malformed failure becomes
  // kOutputRejected instead.
  if (!reply.ok) {
    if (reply.engine || reply.config || !reply.diagnostic_id ||
        !is_correlation_id_text(reply.diagnostic_id->view()))
      return fail(kRejected);
    if (!reply.error_code) return fail(kRejected);
    return fail(failure_of(*reply.error_code));
  }

  if (reply.error_code || reply.diagnostic_id || !reply.engine || !reply.config)
    return fail(kRejected);
  auto decoded = crypto::decode_base64_secret(
      reply.config->view(), crypto::Base64Alphabet::kUrlSafe, crypto::Base64Padding::kUnpadded);
  if (!decoded) return fail(kRejected);
  // U+0000 is valid UTF-8, so the zero byte needs its own test.
  if (decoded->empty() || decoded->size() > kRenderedConfigMaxBytes ||
      !text::is_valid_utf8(as_text(decoded->span())) || holds_zero_byte(decoded->span()))
    return fail(kRejected);
  if (*reply.engine != required_engine(request.secret_payload.transport)) return fail(kRejected);

  RenderedConfig rendered;
  rendered.config = crypto::SecretString(as_text(decoded->span()));
  rendered.engine = *reply.engine;
  return rendered;
}

}  // namespace

bool is_correlation_id_text(std::string_view text) {
  // The length is 4 for the prefix plus 22. Testing it first also keeps begin() + 4 inside the
  // text.
  if (text.size() != 26 || !text.starts_with("cor_")) return false;
  return std::all_of(text.begin() + 4, text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

void write_render_secret_payload(crypto::SecretString& out, const RenderSecretPayload& payload) {
  out.push_back('{');
  write_name(out, "schema_version");
  write_number(out, payload.schema_version);
  out.push_back(',');
  write_name(out, "schema");
  json::write_json_string(out, payload.schema);
  out.push_back(',');
  write_name(out, "member_id");
  json::write_json_string(out, payload.member_id);
  out.push_back(',');
  write_name(out, "transport");
  json::write_json_string(out, json::enum_name(payload.transport));
  out.push_back(',');
  write_name(out, "profile");
  json::write_json_compact(out, payload.profile);
  out.push_back('}');
}

crypto::SecretString write_render_request(const RenderRequest& request) {
  crypto::SecretString out;
  // A starting capacity, not a limit: render_with accepts texts of up to 262144 bytes.
  out.reserve(128);
  out.push_back('{');
  write_name(out, "schema_version");
  write_number(out, request.schema_version);
  out.push_back(',');
  write_name(out, "message_type");
  json::write_json_string(out, request.message_type);
  out.push_back(',');
  write_name(out, "correlation_id");
  json::write_json_string(out, request.correlation_id);
  out.push_back(',');
  write_name(out, "secret_payload");
  write_render_secret_payload(out, request.secret_payload);
  out.push_back(',');
  write_name(out, "local_policy");
  json::write_json_compact(out, request.local_policy);
  out.push_back(',');
  write_name(out, "network_context");
  json::write_json_compact(out, request.network_context);
  out.push_back('}');
  return out;
}

Result<RendererResponse> read_renderer_response(std::string_view json_text) {
  return json::read_bytes<RendererResponse>(json_text);
}

Result<RenderedConfig, RenderFailure> render_with(const RenderRequest& request,
                                                  const std::filesystem::path& work_folder,
                                                  const RendererLaunch& launch,
                                                  const ConfigAcceptance& accept) {
  crypto::SecretString text = write_render_request(request);
  if (text.empty() || text.size() > kRenderRequestMaxBytes)
    return fail(RenderFailure::kInvalidRequest);
  // Checked before the launch, so that anything found in the folder afterwards appeared during the
  // run.
  if (!is_empty_work_folder(work_folder)) return fail(RenderFailure::kRenderFailed);

  // The bytes must be taken before the text is wiped. From the move on, the launch callback holds
  // the serialised request.
  crypto::SecretBytes request_bytes(text.bytes());
  text.wipe();
  auto payload = launch(std::move(request_bytes));
  // Runs before the launch result is looked at, so the folder is cleared after a failed launch
  // too. A folder problem also outranks the launch's own error: kUnavailable with files left
  // behind is reported as kRenderFailed.
  auto cleared = clear_work_folder(work_folder);
  if (!cleared || *cleared) return fail(RenderFailure::kRenderFailed);
  if (!payload) return fail(payload.error());

  RenderedConfig rendered = TRY(read_reply(request, *payload));
  payload->wipe();
  // An empty callback counts as a refusal; calling an empty std::function would throw.
  if (!accept ||
      !accept(request.secret_payload.transport, rendered.config.view(),
              request.secret_payload.profile, request.local_policy, request.network_context))
    return fail(RenderFailure::kOutputRejected);
  return rendered;
}

// A refused policy shares the profile code here, whereas managed_render_error_code gives it a code
// of its own.
std::string_view user_local_render_error_code(RenderFailure failure) {
  switch (failure) {
    case RenderFailure::kInvalidRequest:
    case RenderFailure::kInvalidProfile:
    case RenderFailure::kUnsupportedTransport:
    case RenderFailure::kInvalidPolicy:
      return "IPC_USER_LOCAL_PROFILE_INVALID";
    case RenderFailure::kRenderFailed:
    case RenderFailure::kOutputRejected:
      return "IPC_RENDERER_FAILED";
    case RenderFailure::kUnavailable:
      return "IPC_RENDERER_UNAVAILABLE";
  }
  return "IPC_RENDERER_FAILED";
}

// An invalid request, profile or transport is reported as a renderer failure here, not as an
// invalid profile. A new failure kind needs a case in both functions, or it falls through to
// IPC_RENDERER_FAILED.
std::string_view managed_render_error_code(RenderFailure failure) {
  switch (failure) {
    case RenderFailure::kInvalidRequest:
    case RenderFailure::kInvalidProfile:
    case RenderFailure::kUnsupportedTransport:
    case RenderFailure::kRenderFailed:
    case RenderFailure::kOutputRejected:
      return "IPC_RENDERER_FAILED";
    case RenderFailure::kInvalidPolicy:
      return "IPC_MANAGED_REFERENCE_REQUIRED";
    case RenderFailure::kUnavailable:
      return "IPC_RENDERER_UNAVAILABLE";
  }
  return "IPC_RENDERER_FAILED";
}

}  // namespace tessaryn::runtime
