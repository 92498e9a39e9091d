#pragma once

// Blocking HTTPS GET requests, as the update check makes them: HTTP/1.1 only,
// https only, no redirects followed (a 3xx answer fails like any status outside
// 200..299), no Accept-Encoding (bodies arrive exactly as stored), proxies
// from the environment (https_proxy, no_proxy ...), TLS 1.2 at least, server
// certificates verified against the machine's trust file alone. Separate
// bounds for the connection set-up, the response head (time and size) and the
// whole body; no overall time-out. One client is one connection cache: a check
// makes its GETs (the manifest, then the MSI) through the same client.
// Every wait (name look-up, connection set-up, TLS handshake, head, body)
// looks at the caller's flag at least every 100 ms: a raised flag ends the
// transfer and closes its connection, even while the peer stays silent. The
// name look-up (of the host, or of a proxy) is part of the connection set-up
// and its time; a look-up the system resolver cannot cut short is left to
// end on its own, a few of them at most in the process (a new request waits
// for one of them to end, watching its flag).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaryn::platform {

struct HttpsSettings {
  std::chrono::milliseconds connect_timeout{15000};
  // From the sent request to the end of the response head.
  std::chrono::milliseconds head_timeout{30000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout{60000};
  std::size_t max_head_bytes = 32768;
};

// The most one read of the body gives.
inline constexpr std::size_t kHttpsChunkBytes = 65536;

struct HttpsError {
  bool cancelled = false;  // the caller's flag stopped the transfer
  std::string text;
};

class HttpsResponse {
 public:
  virtual ~HttpsResponse() = default;
  virtual int status() const = 0;
  // The Content-Length field's value as it arrived (surrounding blanks
  // removed); none when the field is absent.
  virtual const std::optional<std::string>& content_length() const = 0;
  // The next bytes of the body, at most kHttpsChunkBytes of them; 0 at its
  // end. A raised flag, looked at before anything is read and while waiting
  // for bytes, ends the transfer.
  virtual Result<std::size_t, HttpsError> read(std::span<std::byte> buffer,
                                               const std::atomic<bool>& cancelled) = 0;
};

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Sends the request and returns once the response head has arrived with a
  // status of 200..299; any other status fails. The response uses this
  // client: one request at a time, and the response ends before the next.
  // A raised flag ends the request with a cancelled error.
  virtual Result<std::unique_ptr<HttpsResponse>, HttpsError> get(
      std::string_view url, const std::atomic<bool>& cancelled) = 0;
};

// Initialises the HTTPS library for the whole process. Programs call it at
// start-up, before any thread; make_https_client calls it too.
Result<void> initialize_https();

// A client trusting exactly the machine's trust file.
Result<std::unique_ptr<HttpsClient>> make_https_client(const HttpsSettings& settings = {});

}  // namespace tessaryn::platform
