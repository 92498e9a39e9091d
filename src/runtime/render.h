#pragma once

// The two messages exchanged with the renderer and the one operation built on
// them. The request carries the connection's credentials (the profile) and
// the reply carries them again inside the configuration, so every copy of
// either lives in a wiping buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "crypto/secret.h"
#include "json/value.h"
#include "runtime/engine_kind.h"
#include "runtime/render_failure.h"
#include "runtime/transport_kind.h"

namespace tessaryn::runtime {

inline constexpr std::string_view kSecretPayloadSchema =
    "tessaryn.credential-envelope.secret-payload";
inline constexpr std::size_t kRenderRequestMaxBytes = 262144;
inline constexpr std::size_t kRenderReplyMaxBytes = 1048576;
inline constexpr std::size_t kRenderedConfigMaxBytes = 983040;

struct RenderSecretPayload {
  std::string member_id;
  json::JsonValue profile;
  std::string schema{kSecretPayloadSchema};
  std::uint32_t schema_version = 1;
  TransportKind transport = TransportKind::naive;
};

// The parts of a render request; write_render_request gives its JSON form.
struct RenderRequest {
  std::string correlation_id;
  RenderSecretPayload secret_payload;
  json::JsonValue local_policy;
  json::JsonValue network_context;
  std::string message_type{"render_request"};
  std::uint32_t schema_version = 1;
};

enum class RenderResponseMessageType { render_response };
constexpr std::array<std::string_view, 1> json_enum_names(
    std::type_identity<RenderResponseMessageType>) {
  return {"render_response"};
}

enum class RendererErrorCode {
  kInvalidRequest,
  kUnsupportedTransport,
  kInvalidProfile,
  kInvalidPolicy,
  kRenderFailed,
  kOutputTooLarge,
};
constexpr std::array<std::string_view, 6> json_enum_names(std::type_identity<RendererErrorCode>) {
  return {"INVALID_REQUEST", "UNSUPPORTED_TRANSPORT", "INVALID_PROFILE",
          "INVALID_POLICY",  "RENDER_FAILED",         "OUTPUT_TOO_LARGE"};
}

struct RendererResponse {
  std::uint32_t schema_version = 0;
  RenderResponseMessageType message_type = RenderResponseMessageType::render_response;
  crypto::SecretString correlation_id;
  bool ok = false;
  std::optional<EngineKind> engine;
  std::optional<crypto::SecretString> config;
  std::optional<RendererErrorCode> error_code;
  std::optional<crypto::SecretString> diagnostic_id;
};

// The accepted configuration, owned (and wiped) by the caller.
struct RenderedConfig {
  crypto::SecretString config;
  EngineKind engine = EngineKind::sing_box;
};

// "cor_" and 22 characters from A-Z a-z 0-9 "_" "-".
bool is_correlation_id_text(std::string_view text);

// One compact object, members in the fixed order, object members inside the
// three JSON values in byte order of their names.
crypto::SecretString write_render_request(const RenderRequest& request);
// The secret_payload object alone, as write_render_request writes it.
void write_render_secret_payload(crypto::SecretString& out, const RenderSecretPayload& payload);

// Object form in any order, or the array form of eight elements; unknown,
// repeated and missing fields are errors. The error text is never shown.
Result<RendererResponse> read_renderer_response(std::string_view json_text);

// The renderer process: takes the request bytes over (and wipes them) and
// answers the reply payload.
using RendererLaunch =
    std::function<Result<crypto::SecretBytes, RenderFailure>(crypto::SecretBytes request)>;
// Does the rendered configuration fit what the service expects of this
// connection?
using ConfigAcceptance = std::function<bool(
    TransportKind transport, std::string_view config, const json::JsonValue& profile,
    const json::JsonValue& local_policy, const json::JsonValue& network_context)>;

// One render: request out, reply in, reply checked, configuration accepted.
// The work folder must be empty before the renderer runs and is emptied
// after it; a renderer that left anything behind fails.
Result<RenderedConfig, RenderFailure> render_with(const RenderRequest& request,
                                                  const std::filesystem::path& work_folder,
                                                  const RendererLaunch& launch,
                                                  const ConfigAcceptance& accept);

class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual Result<RenderedConfig, RenderFailure> render(const RenderRequest& request) = 0;
};

// The client codes of a failed render: for connect_user_local, and for the
// managed connects.
std::string_view user_local_render_error_code(RenderFailure failure);
std::string_view managed_render_error_code(RenderFailure failure);

}  // namespace tessaryn::runtime
