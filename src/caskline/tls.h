#pragma once

// TLS over an underlay with the system's checks, and trust on first use for
// servers the system does not accept: a second connection without checks,
// whose leaf certificate is pinned under "host:port|server name".

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>

#include "base/result.h"
#include "caskline/asio.h"
#include "caskline/underlay.h"

namespace tessaryn::caskline {

// The TLS client stream together with the context its checks live in.
struct TlsConnection {
  explicit TlsConnection(tcp::socket socket, asio::ssl::context context_in)
      : context(std::move(context_in)), stream(std::move(socket), context) {}
  asio::ssl::context context;
  asio::ssl::stream<tcp::socket> stream;
};

// "{format_host_port(host, port)}|{server_name}".
std::string format_tls_trust_key(std::string_view host, std::uint16_t port,
                                 std::string_view server_name);

// "SHA256:" and the unpadded base64url of the SHA-256 of the DER bytes.
std::string tls_certificate_fingerprint(std::span<const std::uint8_t> der);

// The certificate's fingerprint checked against, or recorded under, the
// TLS trust key; the store's lock is given up at `deadline`.
Result<bool> check_tls_certificate_trust(const std::filesystem::path& path,
                                         std::string_view trust_key,
                                         std::span<const std::uint8_t> der,
                                         Clock::time_point deadline);

// One handshake over `socket` with SNI, TLS 1.2 or later, bounded by
// `timeout`; with `insecure` the chain and host-name checks are off.
Awaitable<Result<std::unique_ptr<TlsConnection>>> connect_tls_underlay(
    tcp::socket socket, std::string server_name, bool insecure, Clock::duration timeout);

// The TLS step over an opened underlay: the system's checks first; on any
// failure a second connection from `reconnect`, an insecure handshake, and
// the pin check of its leaf certificate under `trust_key`.
using Reconnect = std::function<Awaitable<Result<tcp::socket>>()>;
Awaitable<Result<std::unique_ptr<TlsConnection>>> run_tls_step(tcp::socket socket,
                                                               std::string server_name,
                                                               std::string trust_key,
                                                               Reconnect reconnect,
                                                               Clock::duration timeout);

// A TLS connection as an underlay stream.
class TlsUnderlay final : public UnderlayStream {
 public:
  explicit TlsUnderlay(std::unique_ptr<TlsConnection> connection)
      : connection_(std::move(connection)) {}
  Awaitable<std::size_t> read_some(asio::mutable_buffer buffer, error_code& ec) override;
  Awaitable<std::size_t> write_some(asio::const_buffer buffer, error_code& ec) override;
  Awaitable<void> shutdown_write(error_code& ec) override;
  void close() noexcept override {
    error_code ignored;
    connection_->stream.lowest_layer().close(ignored);
  }
  Executor executor() override { return connection_->stream.get_executor(); }

 private:
  std::unique_ptr<TlsConnection> connection_;
};

}  // namespace tessaryn::caskline
