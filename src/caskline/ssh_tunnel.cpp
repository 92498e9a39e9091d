/*
 * Connects and authenticates a libssh session in non-blocking mode, retrying each libssh call
 * after a bounded wait on the socket, then turns the session into a source of forwarded channels.
 * The order is `handshake`, `authenticate`, `start`, and only then `open_channel`, which goes
 * through `relay_`. Until `start` the calling thread uses the session directly; afterwards the
 * relay's owner thread does, and the code here reaches a channel only by its numeric id. A flow
 * waits on a `RelayWaiter` timer for the owner thread's answer, and an opened channel comes back
 * as a handle that keeps the tunnel alive. Failures before `start` come back as error texts, later
 * ones as status codes.
 */
#include "caskline/ssh_tunnel.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_set_message_callback serves clients too

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "platform/descriptor_wait.h"
#include "platform/unique_fd.h"

namespace tessaryn::caskline {

namespace {

// The session's algorithm preferences. libssh keeps the ones it implements,
// in this order, and adds the extension-negotiation and strict-kex markers
// itself. libssh's group exchange asks for 2048/2048/8192 bits and cannot
// be told otherwise, so it sits behind the fixed groups of 4096 bits and
// more instead of before them.
constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,"
    "diffie-hellman-group16-sha512,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
// Order is preference: with "none" first, compression is used only when the server does not offer
// "none".
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
constexpr const char* kDisconnectText = "Tessaryn disconnect";
// 1073741824 bytes is 1 GiB; together with the 3600 seconds below, new keys are negotiated at
// whichever limit is reached first.
constexpr std::uint64_t kRekeyBytes = 1073741824;
constexpr std::uint32_t kRekeySeconds = 3600;

// Waits until the session's socket can make progress; false at the deadline.
bool wait_for_session(ssh_session session, Clock::time_point deadline) {
  // `milliseconds_until` returns at most a minute, so a wait that ends with nothing ready is not
  // yet a timeout. With 90 seconds left, the loop waits 60000 ms, then about 30000 ms, and only
  // then returns false.
  for (;;) {
    const int ms = milliseconds_until(deadline);
    if (ms <= 0) return false;
    platform::DescriptorWait wait{ssh_get_fd(session), platform::kReadable, 0};
    // Writability is asked for only while libssh has output pending. An idle socket is nearly
    // always writable, so asking every time would end the wait at once and make the callers spin.
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) wait.events |= platform::kWritable;
    const auto ready = platform::wait_for_descriptors(std::span(&wait, 1), ms);
    if (!ready) return true;  // let libssh meet the error itself
    if (*ready > 0) return true;
  }
}

// Copies the text out, because libssh keeps it in the session and a later error overwrites it.
std::string ssh_error_text(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text && *text ? text : "unknown error";
}

// A terminated copy in a wiping buffer, for libssh's C texts.
SecretString terminated(std::string_view text) {
  SecretString copy(text);
  copy.push_back('\0');
  return copy;
}


}  // namespace

// A 32-byte digest gives 43 base64 characters without padding, so the result is 50 characters with
// the prefix.
std::string ssh_host_key_fingerprint(std::span<const std::uint8_t> sha256_digest) {
  return "SHA256:" + crypto::encode_base64(sha256_digest, crypto::Base64Alphabet::kStandard,
                                           crypto::Base64Padding::kUnpadded);
}

// Takes over `session`: the destructor frees it.
SshTunnel::SshTunnel(ssh_session_struct* session, SshTunnelSettings settings)
    : session_(session), settings_(settings) {}

SshTunnel::~SshTunnel() {
  relay_.reset();  // the owner thread ends before the session goes
  if (session_) ssh_free(session_);
}

// One deadline, fixed before any work, covers both the connection and the host-key question. The
// returned tunnel is connected but not yet authenticated.
Result<std::shared_ptr<SshTunnel>> SshTunnel::handshake(int socket_fd, const SshConfig& ssh,
                                                        const HostKeyTrustHandler& host_key_check,
                                                        SshTunnelSettings settings) {
  silence_ssh_library();
  const Clock::time_point deadline = Clock::now() + settings.handshake_timeout;
  // Ours until libssh takes it with the last option.
  platform::UniqueFd owned_socket(socket_fd);
  ssh_session session = ssh_new();
  if (!session) return fail("SSH handshake failed: out of memory");
  // Wrapping the session this early means that every return below frees it through the destructor.
  std::shared_ptr<SshTunnel> tunnel(new SshTunnel(session, settings));

  // `options` holds only pointers, so this copy and the locals after it must live until the loop
  // has run.
  const SecretString user = terminated(ssh.username.view());
  const int verbosity = SSH_LOG_NOLOG;
  const int no = 0;
  const std::uint64_t rekey_bytes = kRekeyBytes;
  const std::uint32_t rekey_seconds = kRekeySeconds;
  struct Option {
    ssh_options_e option;
    const void* value;
  };
  // The table is applied from top to bottom and the descriptor must stay last: if an earlier
  // option fails, `owned_socket` still closes the socket. Configuration files are switched off and
  // the known-hosts files point to /dev/null, so the decision on the server's key rests with
  // `host_key_check`.
  const Option options[] = {
      {SSH_OPTIONS_LOG_VERBOSITY, &verbosity},
      {SSH_OPTIONS_PROCESS_CONFIG, &no},
      {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_USER, user.data()},
      {SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange},
      {SSH_OPTIONS_HOSTKEYS, kHostKeys},
      {SSH_OPTIONS_CIPHERS_C_S, kCiphers},
      {SSH_OPTIONS_CIPHERS_S_C, kCiphers},
      {SSH_OPTIONS_HMAC_C_S, kMacs},
      {SSH_OPTIONS_HMAC_S_C, kMacs},
      {SSH_OPTIONS_COMPRESSION_C_S, kCompression},
      {SSH_OPTIONS_COMPRESSION_S_C, kCompression},
      {SSH_OPTIONS_REKEY_DATA, &rekey_bytes},
      {SSH_OPTIONS_REKEY_TIME, &rekey_seconds},
      {SSH_OPTIONS_FD, &socket_fd},
  };
  for (const Option& option : options) {
    if (option.option == SSH_OPTIONS_FD) owned_socket.release();
    if (ssh_options_set(session, option.option, option.value) != SSH_OK) {
      return fail(fmt::format("SSH handshake failed: {}", ssh_error_text(session)));
    }
  }
  // Non-blocking mode lets libssh return "again" instead of waiting, which is what allows the
  // loops here and in `authenticate_with` to enforce their deadlines.
  ssh_set_blocking(session, 0);
  // Requests the server starts (channel opens, global requests other than
  // keep-alive) get libssh's default refusal at once; without a callback
  // they would queue, unanswered and without bound.
  ssh_set_message_callback(session, [](ssh_session, ssh_message, void*) { return 1; }, nullptr);

  for (;;) {
    const int rc = ssh_connect(session);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) return fail(fmt::format("SSH handshake failed: {}", ssh_error_text(session)));
    if (!wait_for_session(session, deadline)) return fail("SSH handshake timed out");
  }

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(session, &server_key) != SSH_OK) {
    return fail(fmt::format("SSH handshake failed: {}", ssh_error_text(session)));
  }
  unsigned char* hash = nullptr;
  std::size_t hash_length = 0;
  const int hashed =
      ssh_get_publickey_hash(server_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_length);
  ssh_key_free(server_key);
  if (hashed != SSH_OK) return fail("SSH handshake failed: server host key cannot be hashed");
  const std::string fingerprint = ssh_host_key_fingerprint({hash, hash_length});
  // The hash is libssh's allocation; `fingerprint` already holds its own copy of the text.
  ssh_clean_pubkey_hash(&hash);

  // A store that could not be checked in time says why, naming its file,
  // rather than passing for a silent server.
  auto accepted = host_key_check(fingerprint, deadline);
  if (!accepted) return fail(fmt::format("SSH handshake failed: {}", accepted.error()));
  if (!*accepted) return fail("SSH handshake failed: Unknown server key");
  // The handler may have used up the remaining time, so even an accepted key counts as a timeout
  // once the deadline has passed.
  if (Clock::now() > deadline) return fail("SSH handshake timed out");
  return tunnel;
}

// Wraps `authenticate_with` so that its many returns all pass through the single wipe below.
Result<void> SshTunnel::authenticate(SshConfig& ssh, std::optional<SshPrivateKey> key) {
  auto result = authenticate_with(ssh, std::move(key));
  // Whatever the outcome, the credentials have done their work.
  ssh.auth.password.wipe();
  ssh.auth.private_key.wipe();
  ssh.auth.private_key_passphrase.wipe();
  return result;
}

Result<void> SshTunnel::authenticate_with(const SshConfig& ssh, std::optional<SshPrivateKey> key) {
  enum class Outcome { kAccepted, kRefused, kFailed, kTimedOut };
  // Repeats `call` until libssh gives a final answer; the arguments must stay valid and unchanged
  // across the repeats. The deadline starts anew for each attempt, so with the default 30 seconds
  // a key followed by the password may take up to 60. A partial success counts as refused, which
  // in key mode leads on to the password and so can complete a login that needs both.
  auto attempt = [&](auto&& call) {
    const Clock::time_point deadline = Clock::now() + settings_.auth_timeout;
    for (;;) {
      const int rc = call();
      if (rc == SSH_AUTH_SUCCESS) return Outcome::kAccepted;
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return Outcome::kRefused;
      if (rc == SSH_AUTH_ERROR) return Outcome::kFailed;
      if (!wait_for_session(session_, deadline)) return Outcome::kTimedOut;
    }
  };
  // libssh takes the user name and password as C strings: one holding a NUL
  // would reach the server cut short, as another credential than configured.
  const auto has_nul = [](std::string_view text) {
    return text.find('\0') != std::string_view::npos;
  };
  if (has_nul(ssh.username.view())) return fail("SSH authentication was rejected");
  auto password_attempt = [&] {
    // Refused locally, with nothing sent to the server.
    if (has_nul(ssh.auth.password.view())) return Outcome::kRefused;
    const SecretString password = terminated(ssh.auth.password.view());
    return attempt([&] { return ssh_userauth_password(session_, nullptr, password.data()); });
  };

  if (ssh.auth.mode == SshAuthMode::kPassword) {
    switch (password_attempt()) {
      case Outcome::kAccepted: return ok();
      case Outcome::kRefused: return fail("SSH authentication was rejected");
      case Outcome::kFailed:
        return fail(fmt::format("SSH password authentication failed: {}", ssh_error_text(session_)));
      case Outcome::kTimedOut: return fail("SSH password authentication timed out");
    }
  }

  // Password mode has returned in every case above, so from here on the key is required.
  if (!key || !*key) return fail("SSH private key was not preflighted");
  const Outcome by_key =
      attempt([&] { return ssh_userauth_publickey(session_, nullptr, key->get()); });
  key.reset();  // the key has done its work
  // Only a refusal goes on to the password. An error or a timeout ends authentication, even if a
  // password is configured.
  switch (by_key) {
    case Outcome::kAccepted: return ok();
    case Outcome::kFailed:
      return fail(fmt::format("SSH key authentication failed: {}", ssh_error_text(session_)));
    case Outcome::kTimedOut: return fail("SSH key authentication timed out");
    case Outcome::kRefused: break;
  }
  // An empty password means there is no fallback to try.
  if (ssh.auth.password.empty()) return fail("SSH authentication was rejected");
  switch (password_attempt()) {
    case Outcome::kAccepted: return ok();
    case Outcome::kRefused: return fail("SSH authentication was rejected");
    case Outcome::kFailed:
      return fail(fmt::format("SSH password fallback failed: {}", ssh_error_text(session_)));
    case Outcome::kTimedOut: return fail("SSH password fallback timed out");
  }
  return fail("SSH authentication was rejected");
}

// The relay receives the raw session and a reference to `alive_`, both belonging to this object,
// so it must end before them; the destructor sees to that. On failure `relay_` stays null and the
// session remains with the calling thread.
Result<void> SshTunnel::start(Executor) {
  SshRelaySettings relay_settings;
  relay_settings.keep_alive_seconds = settings_.keep_alive_seconds;
  relay_settings.keep_alive_max_unanswered = settings_.keep_alive_max_unanswered;
  relay_settings.wait = settings_.relay_wait;
  auto relay = SshRelay::start(session_, relay_settings, alive_);
  if (!relay) return fail(std::move(relay).error());
  relay_ = std::move(*relay);
  return ok();
}

// Does nothing before `start`, when no flow can exist yet.
void SshTunnel::stop_flows() {
  if (relay_) relay_->stop_flows();
}

// With a relay, the owner thread sends the message and `wait` bounds it. Without one, `wait` is
// not used and `alive_` is cleared here.
void SshTunnel::disconnect(Clock::duration wait) {
  if (relay_) return relay_->disconnect(std::string(kDisconnectText), wait);
  // No owner thread: the session is still this thread's to use.
  if (ssh_is_connected(session_)) {
    ssh_session_set_disconnect_message(session_, kDisconnectText);
    ssh_disconnect(session_);
  }
  alive_.store(false);
}

// Stands for one opened channel by its id. The shared pointer keeps the tunnel, and with it the
// session and the relay, alive for as long as a flow holds the channel.
class SshChannelHandle final : public TunnelChannel {
 public:
  SshChannelHandle(std::shared_ptr<SshTunnel> tunnel, std::uint64_t id)
      : tunnel_(std::move(tunnel)), id_(id) {}
  // A channel that was never passed to `relay` is given up here; otherwise nobody would tell the
  // owner thread that it is no longer wanted.
  ~SshChannelHandle() override {
    if (!relayed_) tunnel_->relay_->abandon(id_);
  }

  Awaitable<FlowErrorCode> relay(tcp::socket client) override {
    // Set before anything can fail, so the error path below abandons the channel once and the
    // destructor does not do it again.
    relayed_ = true;
    error_code ec;
    // Detaches the descriptor from asio, since the owner thread will do the socket's reading and
    // writing itself.
    const int fd = client.release(ec);
    if (ec) {
      tunnel_->relay_->abandon(id_);
      co_return FlowErrorCode::kSshRelayFailed;
    }
    auto waiter = std::make_shared<RelayWaiter>(co_await asio::this_coro::executor);
    // Relaying has no time limit: the timer never expires by itself, so the wait lasts until the
    // timer is cancelled or reset. The result is then read from `code`, not from `ec`.
    waiter->timer.expires_at(Clock::time_point::max());
    tunnel_->relay_->relay(id_, platform::UniqueFd(fd), waiter);
    co_await waiter->timer.async_wait(CASKLINE_AWAIT_EC(ec));
    co_return waiter->code;
  }

 private:
  std::shared_ptr<SshTunnel> tunnel_;
  std::uint64_t id_;
  bool relayed_ = false;
};

// Needs a successful `start` first, as `relay_` is used without a check.
Awaitable<ChannelOpenResult> SshTunnel::open_channel(SocksDestination destination,
                                                     tcp::endpoint origin,
                                                     Clock::time_point deadline) {
  auto waiter = std::make_shared<RelayWaiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(deadline);
  // The atomic counter gives flows on different threads distinct ids, starting at 1.
  const std::uint64_t id = next_channel_id_.fetch_add(1);
  relay_->open(id, std::move(destination), origin, waiter);
  error_code ec;
  co_await waiter->timer.async_wait(CASKLINE_AWAIT_EC(ec));
  ChannelOpenResult result;
  // `done`, not `ec`, tells a completion from a deadline. Setting it here makes a completion that
  // arrives later lose, and `abandon` gives up the channel even if it has opened in the meantime.
  if (!waiter->done) {
    waiter->done = true;
    relay_->abandon(id);
    result.status = ChannelOpenStatus::kTimedOut;
  } else if (waiter->opened) {
    result.status = ChannelOpenStatus::kOpened;
    result.channel = std::make_unique<SshChannelHandle>(shared_from_this(), id);
  } else {
    result.status = ChannelOpenStatus::kFailed;
  }
  co_return result;
}

}  // namespace tessaryn::caskline
