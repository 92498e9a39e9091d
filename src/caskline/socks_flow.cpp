/*
 * Takes one accepted client connection through the server side of SOCKS5: method choice, optional
 * password check, CONNECT request, SSH channel, reply, relay. run_socks_flow owns the socket
 * during the setup and the helpers borrow it, reading and writing exact byte counts in protocol
 * order. One deadline covers everything up to the reply; when it expires it cancels the socket's
 * pending waits, so the flow tests the expired flag before it reads a failed step as the client's
 * fault. The detailed failure texts end here, reduced to a FlowErrorCode.
 */
#include "caskline/socks_flow.h"


#include <fmt/format.h>

#include "base/text.h"
#include "caskline/io_text.h"
#include "caskline/validation.h"
#include "crypto/secret.h"

namespace tessaryn::caskline {

namespace {

// More than the deepest stack a check of the SOCKS credentials uses.
constexpr std::size_t kCredentialCheckStackDepth = 32 * 1024;

// The handshake reads and writes a few bytes at a time. Each step first
// tries the socket directly and only waits for readiness when it must: an
// operation that completes at once would otherwise travel through the
// runtime's queue (and often to another thread) before the flow goes on.
bool must_wait(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Returns an empty error code on success, which tests as false, so callers can write the failure
// branch as an if. A stream that ends early comes back as an error, and size 0 succeeds without
// touching the socket.
Awaitable<error_code> read_exact(tcp::socket& client, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    error_code ec;
    // Without this mode the direct read below would block the worker thread until the client sends
    // something.
    client.non_blocking(true, ec);
    if (ec) co_return ec;
    const std::size_t n = client.read_some(asio::buffer(bytes + done, size - done), ec);
    if (must_wait(ec)) {
      // The wait reports readiness and moves no bytes, so the loop has to try the read again. This
      // is also where the deadline's cancel takes effect, as an error from the wait.
      co_await client.async_wait(tcp::socket::wait_read, CASKLINE_AWAIT_EC(ec));
      if (ec) co_return ec;
      continue;
    }
    if (ec) co_return ec;
    done += n;
  }
  co_return error_code{};
}

// The counterpart of read_exact, with the same results; a partial write moves done forward and the
// rest follows in the next round.
Awaitable<error_code> write_exact(tcp::socket& client, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    error_code ec;
    client.non_blocking(true, ec);
    if (ec) co_return ec;
    const std::size_t n = client.write_some(asio::buffer(bytes + done, size - done), ec);
    if (must_wait(ec)) {
      co_await client.async_wait(tcp::socket::wait_write, CASKLINE_AWAIT_EC(ec));
      if (ec) co_return ec;
      continue;
    }
    if (ec) co_return ec;
    done += n;
  }
  co_return error_code{};
}

std::string failed(std::string_view what, const error_code& ec) {
  return fmt::format("{}: {}", what, io_error_text(ec));
}

// One length byte, then exactly that many bytes.
Awaitable<Result<crypto::SecretBytes>> read_socks_field(tcp::socket& client,
                                                        std::string_view label) {
  std::uint8_t length = 0;
  if (auto ec = co_await read_exact(client, &length, 1)) {
    co_return fail(failed(fmt::format("failed to read {} length", label), ec));
  }
  // One length byte limits the field to 255 bytes. A length of 0 gives an empty field and the read
  // below returns at once; whether that is acceptable is left to the caller.
  crypto::SecretBytes bytes(length);
  if (auto ec = co_await read_exact(client, bytes.data(), length)) {
    co_return fail(failed(fmt::format("failed to read {}", label), ec));
  }
  co_return bytes;
}

// The RFC 5952 text of an IPv6 address. The system's formatter writes every
// address under ::/96 with a dotted tail ("::0.10.0.11" for ::a:b); only an
// IPv4-mapped address is written that way here.
std::string ipv6_text(const asio::ip::address_v6::bytes_type& bytes) {
  std::array<unsigned, 8> words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  if (words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 && words[4] == 0 &&
      words[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  // The longest run of two or more zero words, the first one of equal runs.
  std::size_t best = words.size(), best_length = 1;
  // Takes whole runs of zero words. For 2001:db8:0:0:1:0:0:1 the runs at words 2 and 5 both have
  // length 2, and the strict comparison keeps the first, giving 2001:db8::1:0:0:1. As best_length
  // starts at 1, a single zero word is never shortened.
  for (std::size_t i = 0; i < words.size();) {
    std::size_t end = i;
    while (end < words.size() && words[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    // A non-zero word leaves end equal to i, so the step of one is what keeps the loop moving.
    i = end == i ? i + 1 : end;
  }
  auto join = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) text.push_back(':');
      fmt::format_to(std::back_inserter(text), "{:x}", words[i]);
    }
    return text;
  };
  if (best == words.size()) return join(0, words.size());
  // Either side may be empty: ::1 has its run at word 0 with length 7, and the address of eight
  // zero words becomes just "::".
  return join(0, best) + "::" + join(best + best_length, words.size());
}

// Writes the most significant byte first whatever the machine's byte order, so 258 is hashed as
// six zero bytes, then 1 and 2.
void put_u64_be(crypto::Sha256Hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  hasher.update(bytes);
}

}  // namespace

// Success and a value outside the enumeration both give an empty name.
std::string_view flow_error_name(FlowErrorCode code) noexcept {
  switch (code) {
    case FlowErrorCode::kSocksSetupTimeout: return "SOCKS_SETUP_TIMEOUT";
    case FlowErrorCode::kSocksNegotiationFailed: return "SOCKS_NEGOTIATION_FAILED";
    case FlowErrorCode::kSshChannelOpenTimeout: return "SSH_CHANNEL_OPEN_TIMEOUT";
    case FlowErrorCode::kSshChannelOpenFailed: return "SSH_CHANNEL_OPEN_FAILED";
    case FlowErrorCode::kSocksReplyFailed: return "SOCKS_REPLY_FAILED";
    case FlowErrorCode::kSshRelayFailed: return "SSH_RELAY_FAILED";
    case FlowErrorCode::kSuccess: return "";
  }
  return "";
}

// Each field is preceded by its length, so the boundary between them counts. Without the lengths,
// "ab" with "c" and "a" with "bc" would both hash the bytes "abc".
crypto::Sha256Digest digest_socks_credentials(std::span<const std::uint8_t> username,
                                              std::span<const std::uint8_t> password) {
  crypto::Sha256Hasher hasher;
  put_u64_be(hasher, username.size());
  hasher.update(username);
  put_u64_be(hasher, password.size());
  hasher.update(password);
  return hasher.finish();
}

// Collects the differing bits of all digest bytes instead of stopping at the first mismatch, so
// the number of rounds does not depend on where the digests differ. The volatile keeps each of
// these steps in place.
bool match_socks_credentials(std::span<const std::uint8_t> username,
                             std::span<const std::uint8_t> password,
                             const crypto::Sha256Digest& configured) {
  const crypto::Sha256Digest offered = digest_socks_credentials(username, password);
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    difference = static_cast<std::uint8_t>(difference | (offered[i] ^ configured[i]));
  }
  return difference == 0;
}

// An empty username switches authentication off even if a password is set. The digest is then not
// computed, and negotiate_socks_auth returns before it would use it.
SocksAuthSettings make_socks_auth_settings(const SocksConfig& socks) {
  SocksAuthSettings settings;
  settings.required = !socks.username.empty();
  if (settings.required) {
    settings.digest = digest_socks_credentials(socks.username.bytes(), socks.password.bytes());
  }
  return settings;
}

Awaitable<Result<void>> negotiate_socks_auth(tcp::socket& client, const SocksAuthSettings& auth) {
  std::uint8_t version = 0;
  if (auto ec = co_await read_exact(client, &version, 1)) {
    co_return fail(failed("failed to read SOCKS greeting", ec));
  }
  if (version != 5) co_return fail("unsupported SOCKS version");
  std::uint8_t count = 0;
  if (auto ec = co_await read_exact(client, &count, 1)) {
    co_return fail(failed("failed to read SOCKS methods", ec));
  }
  if (count == 0) co_return fail("SOCKS client offered no authentication methods");
  // The count is a single byte, so 255 entries hold the longest possible list.
  std::array<std::uint8_t, 255> methods{};
  if (auto ec = co_await read_exact(client, methods.data(), count)) {
    co_return fail(failed("failed to read SOCKS methods", ec));
  }
  // Exactly one method is acceptable: 2 (username and password) when credentials are required,
  // otherwise 0 (none). A client that offers only 2 is therefore refused when no credentials are
  // configured.
  const std::uint8_t required = auth.required ? 2 : 0;
  bool offered = false;
  for (std::size_t i = 0; i < count; ++i) offered = offered || methods[i] == required;
  if (!offered) {
    static constexpr std::uint8_t kReject[] = {5, 255};
    if (auto ec = co_await write_exact(client, kReject, 2)) {
      co_return fail(failed("failed to reject SOCKS authentication", ec));
    }
    co_return fail("SOCKS client did not offer the required authentication");
  }
  const std::uint8_t selection[] = {5, required};
  if (auto ec = co_await write_exact(client, selection, 2)) {
    co_return fail(failed("failed to select SOCKS authentication", ec));
  }
  if (required == 0) co_return ok();

  // The password exchange has a version number of its own, which is 1 and not 5.
  std::uint8_t sub_version = 0;
  if (auto ec = co_await read_exact(client, &sub_version, 1)) {
    co_return fail(failed("failed to read SOCKS auth version", ec));
  }
  if (sub_version != 1) co_return fail("unsupported SOCKS username/password version");
  auto username = co_await read_socks_field(client, "SOCKS username");
  if (!username) co_return fail(std::move(username).error());
  auto password = co_await read_socks_field(client, "SOCKS password");
  if (!password) co_return fail(std::move(password).error());
  // Both fields are read before the comparison, so a wrong username and a wrong password get the
  // same answer. The result is kept in a flag because the wipe and the status reply come before
  // the failure is returned.
  const bool match = match_socks_credentials(username->span(), password->span(), auth.digest);
  // The credentials passed through this worker's registers and stack.
  crypto::wipe_thread_residue(kCredentialCheckStackDepth);
  const std::uint8_t status[] = {1, static_cast<std::uint8_t>(match ? 0 : 1)};
  if (auto ec = co_await write_exact(client, status, 2)) {
    co_return fail(failed("failed to write SOCKS auth result", ec));
  }
  if (!match) co_return fail("SOCKS authentication failed");
  co_return ok();
}

Awaitable<Result<SocksDestination>> read_socks_request(tcp::socket& client) {
  std::uint8_t head[4] = {};
  static constexpr const char* kHeadTexts[] = {
      "failed to read SOCKS request", "failed to read SOCKS command",
      "failed to read SOCKS reserved byte", "failed to read SOCKS address type"};
  // Reading byte by byte lets the message name the exact field at which the client stopped.
  for (std::size_t i = 0; i < 4; ++i) {
    if (auto ec = co_await read_exact(client, &head[i], 1)) co_return fail(failed(kHeadTexts[i], ec));
  }
  if (head[0] != 5 || head[1] != 1 || head[2] != 0) co_return fail("only SOCKS5 CONNECT is supported");

  SocksDestination destination;
  switch (head[3]) {
    case 1: {
      asio::ip::address_v4::bytes_type bytes{};
      if (auto ec = co_await read_exact(client, bytes.data(), bytes.size())) {
        co_return fail(failed("failed to read SOCKS IPv4 address", ec));
      }
      destination.host = asio::ip::address_v4(bytes).to_string();
      break;
    }
    case 3: {
      auto field = co_await read_socks_field(client, "SOCKS domain");
      if (!field) co_return fail(std::move(field).error());
      // This is only a view into the field's buffer, which ends with this case; the destination
      // needs its own copy.
      const std::string_view name(reinterpret_cast<const char*>(field->data()), field->size());
      if (!text::is_valid_utf8(name)) co_return fail("SOCKS domain is not UTF-8");
      if (name.empty() || contains_any_char(name, '\0', '\r', '\n')) {
        co_return fail("SOCKS domain is invalid");
      }
      destination.host = std::string(name);
      break;
    }
    case 4: {
      asio::ip::address_v6::bytes_type bytes{};
      if (auto ec = co_await read_exact(client, bytes.data(), bytes.size())) {
        co_return fail(failed("failed to read SOCKS IPv6 address", ec));
      }
      destination.host = ipv6_text(bytes);
      break;
    }
    default: co_return fail("unsupported SOCKS address type");
  }
  std::uint8_t port[2] = {};
  if (auto ec = co_await read_exact(client, port, 2)) {
    co_return fail(failed("failed to read SOCKS destination port", ec));
  }
  // The high byte comes first: 1 and 187 give 256 + 187 = 443.
  destination.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  if (destination.port == 0) co_return fail("SOCKS destination port is invalid");
  co_return destination;
}

Awaitable<Result<void>> send_socks_reply(tcp::socket& client, std::uint8_t code) {
  const std::uint8_t reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  if (auto ec = co_await write_exact(client, reply, sizeof reply)) {
    co_return fail(failed("failed to write SOCKS reply", ec));
  }
  co_return ok();
}

Awaitable<FlowErrorCode> run_socks_flow_on(tcp::socket& client, tcp::endpoint peer,
                                           std::shared_ptr<TunnelSession> session,
                                           std::shared_ptr<const SocksAuthSettings> auth,
                                           Clock::time_point deadline_at) {
  // The callback holds a reference to the client, which belongs to the caller's frame. The
  // Deadline ends with this frame and disarms itself, so the callback does not run after that.
  Deadline deadline(co_await asio::this_coro::executor, deadline_at, [&client] {
    error_code ignored;
    client.cancel(ignored);
  });

  const auto negotiated = co_await negotiate_socks_auth(client, *auth);
  // An expired deadline shows up as a failed read or write, so it is tested first to tell a
  // timeout from a faulty negotiation.
  if (deadline.expired()) co_return FlowErrorCode::kSocksSetupTimeout;
  if (!negotiated) co_return FlowErrorCode::kSocksNegotiationFailed;

  auto destination = co_await read_socks_request(client);
  if (deadline.expired()) co_return FlowErrorCode::kSocksSetupTimeout;
  // The reply is a best effort: the flow ends with the same code whether or not the client
  // receives it.
  if (!destination) {
    (void)co_await send_socks_reply(client, 1);
    co_return FlowErrorCode::kSocksNegotiationFailed;
  }

  // The channel gets the same point in time, not a fresh allowance, so a slow negotiation leaves
  // it less time to open.
  ChannelOpenResult opened =
      co_await session->open_channel(std::move(*destination), peer, deadline_at);
  switch (opened.status) {
    case ChannelOpenStatus::kTimedOut: co_return FlowErrorCode::kSshChannelOpenTimeout;
    case ChannelOpenStatus::kFailed:
      if (!deadline.expired()) (void)co_await send_socks_reply(client, 5);
      co_return FlowErrorCode::kSshChannelOpenFailed;
    case ChannelOpenStatus::kOpened: break;
  }
  // The channel can open just as the time runs out; the client must not be told of success then.
  if (deadline.expired()) co_return FlowErrorCode::kSocksSetupTimeout;
  const auto replied = co_await send_socks_reply(client, 0);
  if (deadline.expired()) co_return FlowErrorCode::kSocksSetupTimeout;
  if (!replied) co_return FlowErrorCode::kSocksReplyFailed;
  // Has to come before the relay, which may run far past the setup time and would otherwise have
  // its socket cancelled.
  deadline.disarm();

  // The opened result stays in this frame while the relay is awaited, which keeps its channel
  // handle alive for the whole transfer.
  co_return co_await opened.channel->relay(std::move(client));
}

// Taking the socket by value places it in this coroutine's frame, so the reference passed on stays
// valid until the inner coroutine is done.
Awaitable<FlowErrorCode> run_socks_flow(tcp::socket client, tcp::endpoint peer,
                                        std::shared_ptr<TunnelSession> session,
                                        std::shared_ptr<const SocksAuthSettings> auth,
                                        Clock::time_point deadline) {
  co_return co_await run_socks_flow_on(client, peer, std::move(session), std::move(auth), deadline);
}

}  // namespace tessaryn::caskline
