#include "caskline/ssh_tunnel.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive serves clients too

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "platform/descriptor_wait.h"
#include "platform/socket_io.h"
#include "platform/unique_fd.h"

namespace tessaryn::caskline {

namespace {

// The session's algorithm preferences. libssh keeps the ones it implements,
// in this order, and adds the extension-negotiation and strict-kex markers
// itself.
constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,"
    "diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
constexpr std::uint64_t kRekeyBytes = 1073741824;
constexpr std::uint32_t kRekeySeconds = 3600;

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits until the session's socket can make progress; false at the deadline.
bool wait_for_session(ssh_session session, Clock::time_point deadline) {
  for (;;) {
    const int ms = milliseconds_until(deadline);
    if (ms <= 0) return false;
    platform::DescriptorWait wait{ssh_get_fd(session), platform::kReadable, 0};
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) wait.events |= platform::kWritable;
    const auto ready = platform::wait_for_descriptors(std::span(&wait, 1), ms);
    if (!ready) return true;  // let libssh meet the error itself
    if (*ready > 0) return true;
  }
}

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

// Completion of a flow's wait on the owner thread, delivered on the flow's
// strand. Whichever of completion and deadline comes first wins.
struct Waiter {
  explicit Waiter(Executor strand_executor) : strand(strand_executor), timer(strand_executor) {}
  Executor strand;
  asio::steady_timer timer;
  bool done = false;
  bool opened = false;
  FlowErrorCode code = FlowErrorCode::kSshRelayFailed;
};

void complete_open(const std::shared_ptr<Waiter>& waiter, bool opened) {
  if (!waiter) return;
  asio::post(waiter->strand, [waiter, opened] {
    if (waiter->done) return;
    waiter->done = true;
    waiter->opened = opened;
    waiter->timer.cancel();
  });
}

void complete_relay(const std::shared_ptr<Waiter>& waiter, FlowErrorCode code) {
  if (!waiter) return;
  asio::post(waiter->strand, [waiter, code] {
    if (waiter->done) return;
    waiter->done = true;
    waiter->code = code;
    waiter->timer.cancel();
  });
}

constexpr std::size_t kRelayBuffer = 8192;

struct ChannelRec {
  enum class Phase { kOpening, kOpen, kRelaying };

  std::uint64_t id = 0;
  ssh_channel channel = nullptr;
  Phase phase = Phase::kOpening;
  bool abandoned = false;
  std::shared_ptr<Waiter> waiter;
  ssh_channel_callbacks_struct callbacks{};

  std::string host;
  std::uint16_t port = 0;
  std::string origin_host;
  std::uint16_t origin_port = 0;

  platform::UniqueFd client;
  // Channel to client.
  std::array<std::uint8_t, kRelayBuffer> down{};
  std::size_t down_len = 0, down_off = 0;
  bool channel_pending = true;  // data, EOF or close may be waiting in libssh
  bool down_done = false;
  // Client to channel.
  std::array<std::uint8_t, kRelayBuffer> up{};
  std::size_t up_len = 0, up_off = 0;
  bool client_readable = true;
  bool client_writable = true;
  bool client_eof = false;
  bool up_done = false;
};

int on_channel_data(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* user) {
  if (is_stderr) return static_cast<int>(len);  // direct-tcpip has no stderr; drop it
  static_cast<ChannelRec*>(user)->channel_pending = true;
  return 0;  // leave the bytes in libssh's buffer; the relay reads them
}

void on_channel_eof(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelRec*>(user)->channel_pending = true;
}

void on_channel_close(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelRec*>(user)->channel_pending = true;
}

int on_channel_wontblock(ssh_session, ssh_channel, uint32_t, void*) { return 0; }

}  // namespace

std::string ssh_host_key_fingerprint(std::span<const std::uint8_t> sha256_digest) {
  return "SHA256:" + crypto::encode_base64(sha256_digest, crypto::Base64Alphabet::kStandard,
                                           crypto::Base64Padding::kUnpadded);
}

struct SshTunnel::Engine {
  Engine(SshTunnel& tunnel_ref, ssh_session s) : tunnel(tunnel_ref), session(s) {}
  ~Engine() {
    if (event) ssh_event_free(event);
  }

  SshTunnel& tunnel;
  ssh_session session;
  ssh_event event = nullptr;
  platform::WakeEvent wake_event;

  std::mutex mutex;
  std::vector<std::function<void(Engine&)>> queue;
  std::atomic<bool> stopping{false};

  std::unordered_map<std::uint64_t, std::unique_ptr<ChannelRec>> channels;
  ssh_counter_struct in_counter{};
  ssh_counter_struct out_counter{};
  Clock::time_point next_keep_alive;
  std::uint64_t packets_at_last_keep_alive = 0;
  unsigned unanswered = 0;
  std::uint64_t last_in_bytes = 0;
  static constexpr int kReadRoundsPerTurn = 64;

  void wake() { wake_event.signal(); }

  bool alive() const { return tunnel.alive_.load(std::memory_order_relaxed); }

  void mark_dead() {
    if (!alive()) return;
    tunnel.alive_.store(false, std::memory_order_release);
    fail_everything();
  }

  void fail_everything() {
    for (auto& [id, rec] : channels) {
      if (rec->phase == ChannelRec::Phase::kOpening) complete_open(rec->waiter, false);
      if (rec->phase == ChannelRec::Phase::kRelaying) {
        complete_relay(rec->waiter, FlowErrorCode::kSshRelayFailed);
      }
      release(*rec);
    }
    channels.clear();
  }

  // Closes the client connection and the channel; the record is erased by
  // the caller.
  void release(ChannelRec& rec) {
    rec.client.reset();
    if (rec.channel) {
      ssh_remove_channel_callbacks(rec.channel, &rec.callbacks);
      if (rec.phase != ChannelRec::Phase::kOpening && ssh_channel_is_open(rec.channel)) {
        ssh_channel_close(rec.channel);
      }
      ssh_channel_free(rec.channel);
      rec.channel = nullptr;
    }
  }

  void erase(std::uint64_t id) {
    auto it = channels.find(id);
    if (it == channels.end()) return;
    release(*it->second);
    channels.erase(it);
  }

  void begin_open(std::uint64_t id, SocksDestination destination, tcp::endpoint origin,
                  std::shared_ptr<Waiter> waiter) {
    if (!alive()) return complete_open(waiter, false);
    auto rec = std::make_unique<ChannelRec>();
    rec->id = id;
    rec->waiter = std::move(waiter);
    rec->host = std::move(destination.host);
    rec->port = destination.port;
    rec->origin_host = origin.address().to_string();
    rec->origin_port = origin.port();
    rec->channel = ssh_channel_new(session);
    if (!rec->channel) return complete_open(rec->waiter, false);
    ssh_callbacks_init(&rec->callbacks);
    rec->callbacks.userdata = rec.get();
    rec->callbacks.channel_data_function = on_channel_data;
    rec->callbacks.channel_eof_function = on_channel_eof;
    rec->callbacks.channel_close_function = on_channel_close;
    rec->callbacks.channel_write_wontblock_function = on_channel_wontblock;
    ssh_set_channel_callbacks(rec->channel, &rec->callbacks);
    ChannelRec& ref = *rec;
    channels.emplace(id, std::move(rec));
    progress_open(ref);
  }

  void progress_open(ChannelRec& rec) {
    const int rc = ssh_channel_open_forward(rec.channel, rec.host.c_str(), rec.port,
                                            rec.origin_host.c_str(), rec.origin_port);
    if (rc == SSH_AGAIN) return;
    if (rc == SSH_OK && !rec.abandoned) {
      rec.phase = ChannelRec::Phase::kOpen;
      complete_open(rec.waiter, true);
      rec.waiter.reset();
      return;
    }
    if (rc == SSH_OK) rec.phase = ChannelRec::Phase::kOpen;  // opened too late: close it
    complete_open(rec.waiter, false);
    erase(rec.id);
  }

  void abandon(std::uint64_t id) {
    auto it = channels.find(id);
    if (it == channels.end()) return;
    if (it->second->phase == ChannelRec::Phase::kOpening) {
      it->second->abandoned = true;
      it->second->waiter.reset();
      return;
    }
    erase(id);
  }

  void begin_relay(std::uint64_t id, platform::UniqueFd client, std::shared_ptr<Waiter> waiter) {
    auto it = channels.find(id);
    if (it == channels.end() || !alive()) {
      return complete_relay(waiter, FlowErrorCode::kSshRelayFailed);
    }
    ChannelRec& rec = *it->second;
    (void)platform::set_nonblocking(client.get());
    // Bulk data towards the client coalesces into fewer, larger segments,
    // which costs the relay and the client less per byte.
    (void)platform::set_tcp_no_delay(client.get(), false);
    rec.client = std::move(client);
    rec.phase = ChannelRec::Phase::kRelaying;
    rec.waiter = std::move(waiter);
    service(rec);
  }

  void finish(ChannelRec& rec, FlowErrorCode code) {
    complete_relay(rec.waiter, code);
    erase(rec.id);
  }

  // Moves what can move without blocking, both ways; false once the relay
  // has ended (the record is gone).
  bool service(ChannelRec& rec) {
    // Channel to client.
    for (;;) {
      if (rec.down_off < rec.down_len) {
        if (!rec.client_writable) break;
        const auto sent = platform::send_without_waiting(
            rec.client.get(), std::as_bytes(std::span(rec.down).subspan(
                                  rec.down_off, rec.down_len - rec.down_off)));
        if (!sent) {
          finish(rec, FlowErrorCode::kSshRelayFailed);
          return false;
        }
        if (!*sent) {
          rec.client_writable = false;
          break;
        }
        rec.down_off += **sent;
        continue;
      }
      if (rec.down_done || !rec.channel_pending) break;
      const int n = ssh_channel_read_nonblocking(rec.channel, rec.down.data(), kRelayBuffer, 0);
      if (n > 0) {
        rec.down_len = static_cast<std::size_t>(n);
        rec.down_off = 0;
        continue;
      }
      if (n == 0) {
        if (ssh_channel_is_eof(rec.channel) == 0) {
          rec.channel_pending = false;
          break;
        }
      } else if (n != SSH_EOF) {
        finish(rec, FlowErrorCode::kSshRelayFailed);
        return false;
      }
      (void)platform::shutdown_sending(rec.client.get());
      rec.down_done = true;
    }

    // Client to channel.
    for (;;) {
      if (rec.up_off < rec.up_len) {
        const std::uint32_t window = ssh_channel_window_size(rec.channel);
        if (window == 0) break;
        const auto chunk =
            static_cast<std::uint32_t>(std::min<std::size_t>(rec.up_len - rec.up_off, window));
        const int n = ssh_channel_write(rec.channel, rec.up.data() + rec.up_off, chunk);
        if (n < 0) {
          finish(rec, FlowErrorCode::kSshRelayFailed);
          return false;
        }
        if (n == 0) break;
        rec.up_off += static_cast<std::size_t>(n);
        continue;
      }
      if (rec.up_done) break;
      if (rec.client_eof) {
        ssh_channel_send_eof(rec.channel);
        rec.up_done = true;
        break;
      }
      if (!rec.client_readable || ssh_channel_window_size(rec.channel) == 0) break;
      const auto received =
          platform::receive_without_waiting(rec.client.get(), std::as_writable_bytes(std::span(rec.up)));
      if (!received) {
        finish(rec, FlowErrorCode::kSshRelayFailed);
        return false;
      }
      if (!*received) {
        rec.client_readable = false;
        break;
      }
      if (**received == 0) {
        rec.client_eof = true;
        continue;
      }
      rec.up_len = **received;
      rec.up_off = 0;
    }

    if (rec.down_done && rec.up_done) {
      finish(rec, FlowErrorCode::kSuccess);
      return false;
    }
    return true;
  }

  short client_events(const ChannelRec& rec) const {
    short events = 0;
    if (!rec.up_done && !rec.client_eof && rec.up_off >= rec.up_len && !rec.client_readable &&
        ssh_channel_window_size(rec.channel) > 0) {
      events |= platform::kReadable;
    }
    if (rec.down_off < rec.down_len && !rec.client_writable) events |= platform::kWritable;
    return events;
  }

  void keep_alive() {
    const std::uint64_t seconds = tunnel.settings_.keep_alive_seconds;
    if (seconds == 0 || Clock::now() < next_keep_alive) return;
    next_keep_alive = Clock::now() + std::chrono::seconds(seconds);
    // `unanswered` counts the requests sent since the server's last packet:
    // any packet counts as the answer, and the request itself always draws
    // one from a live server. The session is given up when another request
    // would go out after the last allowed one drew nothing. The count of
    // packets is taken before sending, since libssh may already read the
    // answer inside the calls below.
    if (in_counter.in_packets != packets_at_last_keep_alive) unanswered = 0;
    packets_at_last_keep_alive = in_counter.in_packets;
    if (unanswered >= tunnel.settings_.keep_alive_max_unanswered) return mark_dead();
    ++unanswered;
    // libssh sends a new request only once the previous answer has been
    // collected; the second call sends when the first one collected.
    ssh_send_keepalive(session);
    ssh_send_keepalive(session);
  }

  void check_session() {
    if (ssh_is_connected(session) == 0 ||
        (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      mark_dead();
    }
  }

  void run() {
    std::vector<platform::DescriptorWait> fds;
    std::vector<ChannelRec*> polled;
    std::vector<ChannelRec*> all;
    std::vector<std::function<void(Engine&)>> work;
    bool input_consumed_late = false;
    next_keep_alive = Clock::now() + std::chrono::seconds(tunnel.settings_.keep_alive_seconds);
    while (!stopping.load(std::memory_order_acquire)) {
      fds.clear();
      polled.clear();
      fds.push_back({wake_event.descriptor(), platform::kReadable, 0});
      const bool live = alive();
      if (live) {
        platform::DescriptorWait s{ssh_get_fd(session), platform::kReadable, 0};
        if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) s.events |= platform::kWritable;
        fds.push_back(s);
        for (auto& [id, rec] : channels) {
          if (rec->phase != ChannelRec::Phase::kRelaying) continue;
          const short events = client_events(*rec);
          if (events == 0) continue;
          fds.push_back({rec->client.get(), events, 0});
          polled.push_back(rec.get());
        }
      }
      // libssh may have read and handled input inside a channel call of the
      // last turn (answers for records served before it): look again at once.
      const int timeout = !live ? -1 : input_consumed_late ? 0 : milliseconds_until(next_keep_alive) + 1;
      input_consumed_late = false;
      if (!platform::wait_for_descriptors(fds, timeout)) break;

      if (fds[0].revents & platform::kReadable) {
        wake_event.clear();
        {
          std::lock_guard lock(mutex);
          work.swap(queue);
        }
        for (auto& job : work) job(*this);
        work.clear();
      }
      if (!alive()) continue;

      if (fds.size() > 1 && fds[1].revents != 0) {
        // libssh takes at most a few KiB per socket read; take what is
        // already there in one turn before the relays move it on.
        for (int round = 0; round < kReadRoundsPerTurn; ++round) {
          const int polled_rc = ssh_event_dopoll(event, 0);
          if (polled_rc != SSH_OK) break;
          if (!(ssh_get_poll_flags(session) & SSH_READ_PENDING) && round > 0 &&
              in_counter.in_bytes == last_in_bytes) {
            break;
          }
          last_in_bytes = in_counter.in_bytes;
        }
      }
      check_session();
      if (!alive()) continue;

      for (std::size_t i = 0; i < polled.size(); ++i) {
        const short revents = fds[i + 2].revents;
        constexpr short kEnded = platform::kHungUp | platform::kFailed;
        if (revents & (platform::kReadable | kEnded)) polled[i]->client_readable = true;
        if (revents & (platform::kWritable | kEnded)) polled[i]->client_writable = true;
      }
      // Opens answered, data arrived, windows grew, clients moved: each
      // record takes what it can.
      all.clear();
      for (auto& [id, rec] : channels) all.push_back(rec.get());
      const std::uint64_t input_before = in_counter.in_bytes;
      for (ChannelRec* rec : all) {
        if (rec->phase == ChannelRec::Phase::kOpening) {
          progress_open(*rec);
        } else if (rec->phase == ChannelRec::Phase::kRelaying) {
          service(*rec);
        }
        if (!alive()) break;
      }
      input_consumed_late = in_counter.in_bytes != input_before;
      if (alive()) keep_alive();
    }
  }
};

SshTunnel::SshTunnel(ssh_session_struct* session, SshTunnelSettings settings)
    : session_(session), settings_(settings) {}

SshTunnel::~SshTunnel() {
  if (engine_) {
    engine_->stopping.store(true);
    engine_->wake();
  }
  if (owner_.joinable()) owner_.join();
  engine_.reset();
  if (session_) ssh_free(session_);
}

Result<std::shared_ptr<SshTunnel>> SshTunnel::handshake(int socket_fd, const SshConfig& ssh,
                                                        const HostKeyTrustHandler& host_key_check,
                                                        SshTunnelSettings settings) {
  silence_ssh_library();
  const Clock::time_point deadline = Clock::now() + settings.handshake_timeout;
  // Ours until libssh takes it with the last option.
  platform::UniqueFd owned_socket(socket_fd);
  ssh_session session = ssh_new();
  if (!session) return fail("SSH handshake failed: out of memory");
  std::shared_ptr<SshTunnel> tunnel(new SshTunnel(session, settings));

  const SecretString user = terminated(ssh.username.view());
  const int verbosity = SSH_LOG_NOLOG;
  const int no = 0;
  const std::uint64_t rekey_bytes = kRekeyBytes;
  const std::uint32_t rekey_seconds = kRekeySeconds;
  struct Option {
    ssh_options_e option;
    const void* value;
  };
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
  ssh_set_blocking(session, 0);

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
  ssh_clean_pubkey_hash(&hash);

  auto accepted = host_key_check(fingerprint);
  if (!accepted) return fail(fmt::format("SSH handshake failed: {}", accepted.error()));
  if (!*accepted) return fail("SSH handshake failed: Unknown server key");
  if (Clock::now() > deadline) return fail("SSH handshake timed out");
  return tunnel;
}

Result<void> SshTunnel::authenticate(const SshConfig& ssh, std::optional<SshPrivateKey> key) {
  enum class Outcome { kAccepted, kRefused, kFailed, kTimedOut };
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

  if (!key || !*key) return fail("SSH private key was not preflighted");
  const Outcome by_key =
      attempt([&] { return ssh_userauth_publickey(session_, nullptr, key->get()); });
  key.reset();  // the key has done its work
  switch (by_key) {
    case Outcome::kAccepted: return ok();
    case Outcome::kFailed:
      return fail(fmt::format("SSH key authentication failed: {}", ssh_error_text(session_)));
    case Outcome::kTimedOut: return fail("SSH key authentication timed out");
    case Outcome::kRefused: break;
  }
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

Result<void> SshTunnel::start(Executor) {
  // Without its wake-up event the owner thread would never see posted work
  // once the session has ended, and the disconnect would wait forever.
  auto wake_event = platform::WakeEvent::create();
  if (!wake_event) return fail("failed to start the SSH session: " + wake_event.error().text());
  engine_ = std::make_unique<Engine>(*this, session_);
  engine_->wake_event = std::move(*wake_event);
  engine_->event = ssh_event_new();
  ssh_event_add_session(engine_->event, session_);
  ssh_set_counters(session_, &engine_->out_counter, &engine_->in_counter);
  owner_ = std::thread([engine = engine_.get()] { engine->run(); });
  return ok();
}

void SshTunnel::post(std::function<void(Engine&)> work) {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->queue.push_back(std::move(work));
  }
  engine_->wake();
}

void SshTunnel::stop_flows() {
  post([](Engine& engine) { engine.fail_everything(); });
}

void SshTunnel::disconnect(Clock::duration wait) {
  if (!engine_) return;
  auto sent = std::make_shared<std::promise<void>>();
  auto future = sent->get_future();
  post([sent](Engine& engine) {
    engine.fail_everything();
    if (ssh_is_connected(engine.session)) {
      ssh_session_set_disconnect_message(engine.session, "Tessaryn disconnect");
      ssh_disconnect(engine.session);
    }
    engine.tunnel.alive_.store(false);
    engine.stopping.store(true);
    sent->set_value();
  });
  if (future.wait_for(wait) == std::future_status::ready && owner_.joinable()) owner_.join();
}

class SshChannelHandle final : public TunnelChannel {
 public:
  SshChannelHandle(std::shared_ptr<SshTunnel> tunnel, std::uint64_t id)
      : tunnel_(std::move(tunnel)), id_(id) {}
  ~SshChannelHandle() override {
    if (!relayed_) tunnel_->post([id = id_](SshTunnel::Engine& engine) { engine.abandon(id); });
  }

  Awaitable<FlowErrorCode> relay(tcp::socket client) override {
    relayed_ = true;
    error_code ec;
    const int fd = client.release(ec);
    if (ec) {
      tunnel_->post([id = id_](SshTunnel::Engine& engine) { engine.abandon(id); });
      co_return FlowErrorCode::kSshRelayFailed;
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_at(Clock::time_point::max());
    tunnel_->post([id = id_, fd, waiter](SshTunnel::Engine& engine) {
      engine.begin_relay(id, platform::UniqueFd(fd), waiter);
    });
    co_await waiter->timer.async_wait(CASKLINE_AWAIT_EC(ec));
    co_return waiter->code;
  }

 private:
  std::shared_ptr<SshTunnel> tunnel_;
  std::uint64_t id_;
  bool relayed_ = false;
};

Awaitable<ChannelOpenResult> SshTunnel::open_channel(SocksDestination destination,
                                                     tcp::endpoint origin,
                                                     Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(deadline);
  const std::uint64_t id = next_channel_id_.fetch_add(1);
  post([id, destination = std::move(destination), origin, waiter](Engine& engine) mutable {
    engine.begin_open(id, std::move(destination), origin, std::move(waiter));
  });
  error_code ec;
  co_await waiter->timer.async_wait(CASKLINE_AWAIT_EC(ec));
  ChannelOpenResult result;
  if (!waiter->done) {
    waiter->done = true;
    post([id](Engine& engine) { engine.abandon(id); });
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
