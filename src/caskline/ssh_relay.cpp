#include "caskline/ssh_relay.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive serves clients too

#include <algorithm>
#include <array>
#include <future>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/descriptor_wait.h"
#include "platform/socket_io.h"

namespace tessaryn::caskline {

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

namespace {

void complete_open(const std::shared_ptr<RelayWaiter>& waiter, bool opened) {
  if (!waiter) return;
  asio::post(waiter->strand, [waiter, opened] {
    if (waiter->done) return;
    waiter->done = true;
    waiter->opened = opened;
    waiter->timer.cancel();
  });
}

void complete_relay(const std::shared_ptr<RelayWaiter>& waiter, FlowErrorCode code) {
  if (!waiter) return;
  asio::post(waiter->strand, [waiter, code] {
    if (waiter->done) return;
    waiter->done = true;
    waiter->code = code;
    waiter->timer.cancel();
  });
}

constexpr std::size_t kRelayBuffer = 8192;
// The receive window each channel keeps open towards the server: what may
// be in flight on a long path before the server has to wait for us.
constexpr std::uint32_t kChannelWindow = 2097152;
// The window is topped up again once this much of it is used (three full
// packets), as OpenSSH does: waiting for half of it would leave the server
// only what is not yet on its way, about half the window on a long path.
constexpr std::uint32_t kWindowStep = 3 * 32768;

struct ChannelRec {
  enum class Phase { kOpening, kOpen, kRelaying };

  std::uint64_t id = 0;
  ssh_channel channel = nullptr;
  Phase phase = Phase::kOpening;
  bool abandoned = false;
  std::shared_ptr<RelayWaiter> waiter;
  ssh_channel_callbacks_struct callbacks{};

  std::string host;
  std::uint16_t port = 0;
  std::string origin_host;
  std::uint16_t origin_port = 0;

  platform::UniqueFd client;
  // Channel to client. Data is written to the client straight from libssh's
  // buffer as it arrives; what the client cannot take stays in libssh
  // (`held`) and comes out through `down` once the client can write again.
  std::array<std::uint8_t, kRelayBuffer> down{};
  std::size_t down_len = 0, down_off = 0;
  std::size_t held = 0;
  // Our lower bound of the window libssh has open for this channel: what
  // it last granted less what has arrived since.
  std::uint32_t window = 0;
  bool channel_pending = true;  // data, EOF or close may be waiting in libssh
  bool client_failed = false;
  bool down_done = false;
  // Client to channel.
  std::array<std::uint8_t, kRelayBuffer> up{};
  std::size_t up_len = 0, up_off = 0;
  bool client_readable = true;
  bool client_writable = true;
  bool client_eof = false;
  bool up_done = false;

  // Writes what `down` still holds and then `data` in one call; answers how
  // much of `data` the client took.
  std::size_t write_to_client(std::span<const std::uint8_t> data) {
    const std::size_t pending = down_len - down_off;
    const auto sent = platform::send_two_without_waiting(
        client.get(), std::as_bytes(std::span(down).subspan(down_off, pending)),
        std::as_bytes(data));
    if (!sent) {
      client_failed = true;
      return 0;
    }
    const std::size_t n = sent->value_or(0);
    if (n < pending + data.size()) client_writable = false;
    if (n < pending) {
      down_off += n;
      return 0;
    }
    down_off = down_len = 0;
    return n - pending;
  }
};

// libssh calls this with everything it holds for the channel each time more
// arrives; what the callback returns leaves libssh's buffer.
int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  if (is_stderr) return static_cast<int>(len);  // direct-tcpip has no stderr; drop it
  auto& rec = *static_cast<ChannelRec*>(user);
  const std::size_t fresh = len - std::min<std::size_t>(rec.held, len);
  rec.window -= static_cast<std::uint32_t>(std::min<std::size_t>(rec.window, fresh));
  rec.channel_pending = true;
  std::size_t taken = 0;
  if (rec.phase == ChannelRec::Phase::kRelaying && rec.client_writable && !rec.client_failed) {
    taken = rec.write_to_client({static_cast<const std::uint8_t*>(data), len});
  }
  rec.held = len - taken;
  return static_cast<int>(taken);
}

void on_channel_eof(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelRec*>(user)->channel_pending = true;
}

void on_channel_close(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelRec*>(user)->channel_pending = true;
}

int on_channel_wontblock(ssh_session, ssh_channel, uint32_t, void*) { return 0; }

// libssh 0.10 opens a channel with a window of 64000 bytes and tops it up
// only inside a read, and only to what that read asks for. A read of the
// error stream asks for the whole window without touching the channel's
// data: direct-tcpip has no error stream, and the data callback drops
// anything sent there, so nothing is ever copied into `none`. The error
// stream's read does not count what libssh holds of the data stream, so the
// window is opened only while the client keeps up (libssh holds nothing):
// a client that stops reading stops the server, and at most the window is
// held for it.
void open_window(ChannelRec& rec) {
  if (rec.window >= kChannelWindow - kWindowStep || rec.down_done || rec.held > 0) return;
  if (ssh_channel_is_eof(rec.channel) != 0) return;  // nothing more will come
  std::array<char, 1> none{};
  if (ssh_channel_read_timeout(rec.channel, none.data(), kChannelWindow, 1, 0) >= 0) {
    rec.window = kChannelWindow;
  }
}

}  // namespace

struct SshRelay::Engine {
  Engine(ssh_session s, SshRelaySettings relay_settings, std::atomic<bool>& alive_flag)
      : session(s), settings(relay_settings), alive_state(alive_flag) {}
  ~Engine() {
    if (event) ssh_event_free(event);
  }

  ssh_session session;
  SshRelaySettings settings;
  std::atomic<bool>& alive_state;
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

  bool alive() const { return alive_state.load(std::memory_order_relaxed); }

  void mark_dead() {
    if (!alive()) return;
    alive_state.store(false, std::memory_order_release);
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
                  std::shared_ptr<RelayWaiter> waiter) {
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
      open_window(rec);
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

  void begin_relay(std::uint64_t id, platform::UniqueFd client, std::shared_ptr<RelayWaiter> waiter) {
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
    if (rec.client_failed) {
      finish(rec, FlowErrorCode::kSshRelayFailed);
      return false;
    }
    open_window(rec);
    for (;;) {
      if (rec.down_off < rec.down_len) {
        if (!rec.client_writable) break;
        rec.write_to_client({});
        if (rec.client_failed) {
          finish(rec, FlowErrorCode::kSshRelayFailed);
          return false;
        }
        continue;
      }
      if (rec.down_done || !rec.channel_pending) break;
      if (rec.held > 0) {
        if (!rec.client_writable) break;
        // Only buffered bytes: libssh copies them without reading the socket.
        const int n = ssh_channel_read_timeout(rec.channel, rec.down.data(), kRelayBuffer, 0, 0);
        if (n < 0) {
          finish(rec, FlowErrorCode::kSshRelayFailed);
          return false;
        }
        rec.held -= std::min<std::size_t>(rec.held, static_cast<std::size_t>(n));
        rec.down_len = static_cast<std::size_t>(n);
        rec.down_off = 0;
        if (n == 0) rec.held = 0;
        continue;
      }
      if (ssh_channel_is_eof(rec.channel) == 0) {
        rec.channel_pending = false;
        break;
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
    if ((rec.down_off < rec.down_len || rec.held > 0) && !rec.client_writable) {
      events |= platform::kWritable;
    }
    return events;
  }

  void keep_alive() {
    const std::uint64_t seconds = settings.keep_alive_seconds;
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
    if (unanswered >= settings.keep_alive_max_unanswered) return mark_dead();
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
    next_keep_alive = Clock::now() + std::chrono::seconds(settings.keep_alive_seconds);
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
      const int timeout = !live || (settings.keep_alive_seconds == 0 && !input_consumed_late) ? -1
                          : input_consumed_late                                              ? 0
                                                : milliseconds_until(next_keep_alive) + 1;
      input_consumed_late = false;
      if (!settings.wait(fds, timeout)) {
        // Nothing moves any more: the listener must see the session gone.
        mark_dead();
        break;
      }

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
          // The window goes back up as soon as a step of it is used, not
          // only after the turn: on a long path every delay costs speed.
          for (auto& [id, rec] : channels) {
            if (rec->phase != ChannelRec::Phase::kOpening) open_window(*rec);
          }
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
      // A channel call may have read the server's end of stream itself; the
      // socket is closed then, and the next wait would not see it.
      check_session();
      if (alive()) keep_alive();
    }
  }
};

SshRelay::SshRelay(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

Result<std::unique_ptr<SshRelay>> SshRelay::start(ssh_session_struct* session,
                                                  SshRelaySettings settings,
                                                  std::atomic<bool>& alive) {
  // Without its wake-up event the owner thread would never see posted work
  // once the session has ended, and the disconnect would wait forever.
  auto wake_event = platform::WakeEvent::create();
  if (!wake_event) return fail("failed to start the SSH session: " + wake_event.error().text());
  auto engine = std::make_unique<Engine>(session, settings, alive);
  engine->wake_event = std::move(*wake_event);
  engine->event = ssh_event_new();
  ssh_event_add_session(engine->event, session);
  ssh_set_counters(session, &engine->out_counter, &engine->in_counter);
  std::unique_ptr<SshRelay> relay(new SshRelay(std::move(engine)));
  relay->owner_ = std::thread([engine = relay->engine_.get()] { engine->run(); });
  return relay;
}

SshRelay::~SshRelay() {
  engine_->stopping.store(true);
  engine_->wake();
  join();
}

void SshRelay::join() {
  if (owner_.joinable()) owner_.join();
}

void SshRelay::post(std::function<void(Engine&)> work) {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->queue.push_back(std::move(work));
  }
  engine_->wake();
}

void SshRelay::open(std::uint64_t id, SocksDestination destination, tcp::endpoint origin,
                    std::shared_ptr<RelayWaiter> waiter) {
  post([id, destination = std::move(destination), origin, waiter = std::move(waiter)](
           Engine& engine) mutable {
    engine.begin_open(id, std::move(destination), origin, std::move(waiter));
  });
}

void SshRelay::abandon(std::uint64_t id) {
  post([id](Engine& engine) { engine.abandon(id); });
}

void SshRelay::relay(std::uint64_t id, platform::UniqueFd client,
                     std::shared_ptr<RelayWaiter> waiter) {
  auto shared_client = std::make_shared<platform::UniqueFd>(std::move(client));
  post([id, shared_client, waiter = std::move(waiter)](Engine& engine) mutable {
    engine.begin_relay(id, std::move(*shared_client), std::move(waiter));
  });
}

void SshRelay::stop_flows() {
  post([](Engine& engine) { engine.fail_everything(); });
}

void SshRelay::disconnect(std::string description, Clock::duration wait) {
  auto sent = std::make_shared<std::promise<void>>();
  auto future = sent->get_future();
  post([sent, description = std::move(description)](Engine& engine) {
    engine.fail_everything();
    if (ssh_is_connected(engine.session)) {
      ssh_session_set_disconnect_message(engine.session, description.c_str());
      ssh_disconnect(engine.session);
    }
    engine.alive_state.store(false);
    engine.stopping.store(true);
    sent->set_value();
  });
  if (future.wait_for(wait) == std::future_status::ready) join();
}

}  // namespace tessaryn::caskline
