#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/https_client.h"
#include "platform/known_folders.h"

namespace tessaryn::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a wait goes without looking at the caller's flag.
constexpr int kCancellationPollMs = 100;
// Transfers at most, in the whole process, that may leave a name look-up
// behind: those that have opened no socket yet and those being closed.
constexpr int kMostLookingUp = 4;
// A name look-up is given up this much before the connection set-up time
// ends, so that libcurl's own timer, which would wait for it, never fires
// during one.
constexpr auto kLookupMargin = std::chrono::milliseconds(250);

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;

// Taking a transfer off its multi handle while libcurl still looks up a name
// waits for its resolver thread, which waits for the system resolver: with a
// name server that does not answer, the whole of its time-out (tens of
// seconds). Such transfers are closed here, each on a thread of its own, and
// their client goes on at once with new handles. The look-ups cannot be cut
// short, so their number is bounded: a transfer takes a place before it
// starts, waiting, while kMostLookingUp are taken, for one to come free
// (looking at its caller's flag), and holds it until it has opened a socket,
// has sent its request on a connection it reused (which needs no look-up), or,
// handed over here, has been closed.
class Closer {
 public:
  // Never destroyed: its threads may outlive every client.
  static Closer& instance() {
    static Closer* closer = new Closer;
    return *closer;
  }

  enum class Room { kMade, kCancelled, kTimedOut };
  // kMade: the caller holds a place.
  Room take_place(const std::atomic<bool>& cancelled, Clock::time_point deadline) {
    std::unique_lock lock(lock_);
    while (taken_ >= kMostLookingUp) {
      if (cancelled.load()) return Room::kCancelled;
      if (Clock::now() >= deadline) return Room::kTimedOut;
      room_.wait_for(lock, std::chrono::milliseconds(kCancellationPollMs));
    }
    ++taken_;
    return Room::kMade;
  }

  void free_place() {
    {
      std::lock_guard lock(lock_);
      --taken_;
    }
    room_.notify_all();
  }

  // Takes over the transfer and its place, or takes one for it: it may still
  // be looking up. `easy` must no longer point at anything of its client's.
  void close(EasyHandle easy, MultiHandle multi, bool holds_place) {
    if (!holds_place) {
      std::lock_guard lock(lock_);
      ++taken_;
    }
    auto closed = [this](EasyHandle easy, MultiHandle multi) {
      curl_multi_remove_handle(multi.get(), easy.get());
      easy.reset();
      multi.reset();
      free_place();
    };
    try {
      std::thread(closed, std::move(easy), std::move(multi)).detach();
    } catch (const std::system_error&) {
      closed(std::move(easy), std::move(multi));  // no thread: the caller waits
    }
  }

 private:
  Closer() = default;

  std::mutex lock_;
  std::condition_variable room_;
  int taken_ = 0;  // guarded by `lock_`
};

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

HttpsError failure(std::string text) { return HttpsError{false, std::move(text)}; }

// One libcurl easy handle, driven through a multi handle so that the body can
// be pulled a chunk at a time: the write callback pauses the transfer while a
// chunk's worth of bytes waits to be read.
class CurlClient final : public HttpsClient {
 public:
  CurlClient(const HttpsSettings& settings, std::string trust_file)
      : settings_(settings), trust_file_(std::move(trust_file)) {}
  ~CurlClient() override { stop(); }

  // New handles, set up for this client's transfers.
  Result<void> open();
  Result<std::unique_ptr<HttpsResponse>, HttpsError> get(
      std::string_view url, const std::atomic<bool>& cancelled) override;

  // For the response of transfer `id`.
  Result<std::size_t, HttpsError> read(std::uint64_t id, std::span<std::byte> buffer,
                                       const std::atomic<bool>& cancelled);
  void end(std::uint64_t id) {
    if (id == transfer_) stop();
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int on_lookup(void*, void*, void* self);
  static int on_socket(void* self, curl_socket_t, curlsocktype);

  // A transfer that may still be looking up a name is handed to the closer,
  // with its handles: nothing it calls back may reach this client any more.
  void stop() {
    if (active_ && looking_up_ && !finished_) {
      CURL* e = easy_.get();
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
      for (CURLoption data : {CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_XFERINFODATA,
                              CURLOPT_RESOLVER_START_DATA, CURLOPT_SOCKOPTDATA})
        curl_easy_setopt(e, data, nullptr);
      Closer::instance().close(std::move(easy_), std::move(multi_), holds_place_);
      holds_place_ = false;
    } else if (active_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
    }
    active_ = false;
    free_place();
  }
  void free_place() {
    if (holds_place_) Closer::instance().free_place();
    holds_place_ = false;
  }
  // Runs the transfer until `done` holds or it has ended. A raised flag ends
  // it: taking an unfinished transfer off the multi handle closes its
  // connection, so nothing of it is kept for reuse.
  Result<void, HttpsError> drive(const auto& done, const std::atomic<bool>& cancelled);
  HttpsError transfer_error() const;

  HttpsSettings settings_;
  std::string trust_file_;
  EasyHandle easy_;
  MultiHandle multi_;
  char error_text_[CURL_ERROR_SIZE] = {};

  // The transfer under way.
  std::uint64_t transfer_ = 0;
  bool active_ = false;
  bool finished_ = false;
  // libcurl has started a name look-up and opened no socket since.
  bool looking_up_ = false;
  // One of the closer's places, from the transfer's start until it cannot
  // leave a look-up behind any more.
  bool holds_place_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::time_point started_{};
  Clock::time_point lookup_deadline_{};
  std::optional<Clock::time_point> head_ended_;
  std::size_t head_bytes_ = 0;
  bool head_too_large_ = false;
  bool head_timed_out_ = false;
  bool body_timed_out_ = false;
  std::optional<std::string> content_length_;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  bool paused_ = false;

  friend class CurlResponse;
};

class CurlResponse final : public HttpsResponse {
 public:
  CurlResponse(CurlClient& client, std::uint64_t id, int status,
               std::optional<std::string> content_length)
      : client_(client), id_(id), status_(status), content_length_(std::move(content_length)) {}
  ~CurlResponse() override { client_.end(id_); }

  int status() const override { return status_; }
  const std::optional<std::string>& content_length() const override { return content_length_; }
  Result<std::size_t, HttpsError> read(std::span<std::byte> buffer,
                                       const std::atomic<bool>& cancelled) override {
    return client_.read(id_, buffer, cancelled);
  }

 private:
  CurlClient& client_;
  std::uint64_t id_;
  int status_;
  std::optional<std::string> content_length_;
};

Result<void> CurlClient::open() {
  easy_.reset(curl_easy_init());
  multi_.reset(curl_multi_init());
  if (!easy_ || !multi_) return fail("failed to create the HTTPS client");
  const std::string& trust_file = trust_file_;
  CURL* e = easy_.get();
  bool set = curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text_) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CAINFO, trust_file.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust_file.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr) == CURLE_OK &&
             // The proxy's own answer to CONNECT is no part of the response head.
             curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(settings_.connect_timeout.count())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlClient::on_header) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlClient::on_body) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlClient::on_progress) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &CurlClient::on_lookup) ==
                 CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, this) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &CurlClient::on_socket) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this) == CURLE_OK;
  if (!set) {
    easy_.reset();
    multi_.reset();
    return fail("failed to configure the HTTPS client");
  }
  return ok();
}

// A transfer handed to the closer has no client: whatever it calls back ends it.
int CurlClient::on_lookup(void*, void*, void* self) {
  if (self == nullptr) return 1;
  static_cast<CurlClient*>(self)->looking_up_ = true;
  return 0;
}

int CurlClient::on_socket(void* self, curl_socket_t, curlsocktype) {
  if (self == nullptr) return CURL_SOCKOPT_ERROR;
  auto& client = *static_cast<CurlClient*>(self);
  client.looking_up_ = false;
  client.free_place();
  return CURL_SOCKOPT_OK;
}

std::size_t CurlClient::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  if (self == nullptr) return 0;
  auto& client = *static_cast<CurlClient*>(self);
  const std::size_t bytes = size * count;
  client.head_bytes_ += bytes;
  if (client.head_bytes_ > client.settings_.max_head_bytes) {
    client.head_too_large_ = true;
    return 0;  // ends the transfer
  }
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one) starts afresh.
    client.content_length_.reset();
  } else if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(client.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) client.head_ended_ = Clock::now();
  } else if (auto colon = line.find(':');
             colon != std::string_view::npos && iequals(line.substr(0, colon), "content-length")) {
    client.content_length_ = std::string(trim(line.substr(colon + 1)));
  }
  return bytes;
}

std::size_t CurlClient::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  if (self == nullptr) return 0;
  auto& client = *static_cast<CurlClient*>(self);
  if (client.pending_.size() - client.pending_offset_ >= kHttpsChunkBytes) {
    client.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // delivered again once the transfer goes on
  }
  client.pending_.append(data, size * count);
  return size * count;
}

int CurlClient::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (self == nullptr) return 1;
  auto& client = *static_cast<CurlClient*>(self);
  const auto now = Clock::now();
  // Once the request could be sent the transfer has its connection and looks
  // up no name: one on a reused connection opened no socket, which would have
  // given its place back, and would keep it to its body's end.
  curl_off_t sent_after_us = 0;
  curl_easy_getinfo(client.easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &sent_after_us);
  if (client.holds_place_ && !client.looking_up_ && (sent_after_us > 0 || client.head_ended_))
    client.free_place();
  if (client.head_ended_) {
    if (now - *client.head_ended_ > client.settings_.body_timeout) {
      client.body_timed_out_ = true;
      return 1;
    }
    return 0;
  }
  // The head's time starts once the request could be sent.
  if (sent_after_us > 0 &&
      now - (client.started_ + std::chrono::microseconds(sent_after_us)) > client.settings_.head_timeout) {
    client.head_timed_out_ = true;
    return 1;
  }
  return 0;
}

Result<void, HttpsError> CurlClient::drive(const auto& done, const std::atomic<bool>& cancelled) {
  for (;;) {
    if (cancelled.load()) {
      stop();
      return fail(HttpsError{true, "HTTPS transfer cancelled"});
    }
    if (looking_up_ && !finished_ && Clock::now() >= lookup_deadline_) {
      stop();
      return fail(failure(fmt::format(
          "HTTPS request failed: Resolving timed out after {} milliseconds",
          settings_.connect_timeout.count())));
    }
    int running = 0;
    CURLMcode code = curl_multi_perform(multi_.get(), &running);
    if (code != CURLM_OK) return fail(failure(fmt::format("HTTPS request failed: {}", curl_multi_strerror(code))));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
    if (finished_ || done()) return {};
    code = curl_multi_poll(multi_.get(), nullptr, 0, kCancellationPollMs, nullptr);
    if (code != CURLM_OK) return fail(failure(fmt::format("HTTPS request failed: {}", curl_multi_strerror(code))));
  }
}

HttpsError CurlClient::transfer_error() const {
  if (head_too_large_)
    return failure(fmt::format("HTTPS response head exceeds {} bytes", settings_.max_head_bytes));
  if (head_timed_out_) return failure("HTTPS response head timed out");
  if (body_timed_out_) return failure("HTTPS response body timed out");
  return failure(fmt::format("HTTPS request failed: {}",
                             error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(result_)));
}

Result<std::unique_ptr<HttpsResponse>, HttpsError> CurlClient::get(
    std::string_view url, const std::atomic<bool>& cancelled) {
  stop();
  if (!url.starts_with("https://")) return fail(failure("HTTPS request failed: not an https URL"));
  const auto asked = Clock::now();
  switch (Closer::instance().take_place(cancelled, asked + settings_.connect_timeout)) {
    case Closer::Room::kMade:
      holds_place_ = true;
      break;
    case Closer::Room::kCancelled:
      return fail(HttpsError{true, "HTTPS transfer cancelled"});
    case Closer::Room::kTimedOut:
      return fail(failure("HTTPS request failed: earlier name look-ups still under way"));
  }
  if (!easy_ || !multi_) {
    if (auto opened = open(); !opened) {
      free_place();
      return fail(failure(opened.error()));
    }
  }
  // The time spent waiting for room counts against the connection set-up.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  const long set_up_ms =
      std::max<long>(1, static_cast<long>((settings_.connect_timeout - waited).count()));
  lookup_deadline_ = asked + settings_.connect_timeout -
                     std::min<std::chrono::milliseconds>(kLookupMargin, settings_.connect_timeout / 4);
  if (curl_easy_setopt(easy_.get(), CURLOPT_CONNECTTIMEOUT_MS, set_up_ms) != CURLE_OK ||
      curl_easy_setopt(easy_.get(), CURLOPT_URL, std::string(url).c_str()) != CURLE_OK) {
    free_place();
    return fail(failure("HTTPS request failed: invalid URL"));
  }

  ++transfer_;
  finished_ = false;
  result_ = CURLE_OK;
  head_ended_.reset();
  head_bytes_ = 0;
  head_too_large_ = head_timed_out_ = body_timed_out_ = false;
  content_length_.reset();
  pending_.clear();
  pending_offset_ = 0;
  paused_ = false;
  looking_up_ = false;
  error_text_[0] = '\0';
  started_ = Clock::now();
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
    free_place();
    return fail(failure("HTTPS request failed: the transfer could not start"));
  }
  active_ = true;

  TRY(drive([&] { return head_ended_.has_value(); }, cancelled));
  if (!head_ended_) {
    HttpsError error = finished_ && result_ != CURLE_OK
                           ? transfer_error()
                           : failure("HTTPS request failed: no response head");
    stop();
    return fail(std::move(error));
  }
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    stop();
    return fail(failure(fmt::format("HTTPS request failed: HTTP status {}", status)));
  }
  return std::make_unique<CurlResponse>(*this, transfer_, static_cast<int>(status), content_length_);
}

Result<std::size_t, HttpsError> CurlClient::read(std::uint64_t id, std::span<std::byte> buffer,
                                                 const std::atomic<bool>& cancelled) {
  if (id != transfer_) return fail(failure("HTTPS response is no longer readable"));
  if (cancelled.load()) {
    stop();
    return fail(HttpsError{true, "HTTPS transfer cancelled"});
  }
  if (pending_offset_ == pending_.size() && active_) {
    pending_.clear();
    pending_offset_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    TRY(drive([&] { return !pending_.empty(); }, cancelled));
  }
  const std::size_t size =
      std::min({buffer.size(), kHttpsChunkBytes, pending_.size() - pending_offset_});
  if (size > 0) {
    std::memcpy(buffer.data(), pending_.data() + pending_offset_, size);
    pending_offset_ += size;
    return size;
  }
  if (!active_) return fail(failure("HTTPS response is no longer readable"));
  if (finished_ && result_ != CURLE_OK) {
    HttpsError error = transfer_error();
    stop();
    return fail(std::move(error));
  }
  return std::size_t{0};
}

}  // namespace

Result<void> initialize_https() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK)
    return fail(fmt::format("failed to initialise the HTTPS library: {}", curl_easy_strerror(result)));
  return ok();
}

Result<std::unique_ptr<HttpsClient>> make_https_client(const HttpsSettings& settings) {
  TRY(initialize_https());
  std::filesystem::path trust_file = TRY(machine_trust_file());
  auto client = std::make_unique<CurlClient>(settings, trust_file.string());
  TRY(client->open());
  return std::unique_ptr<HttpsClient>(std::move(client));
}

}  // namespace tessaryn::platform
