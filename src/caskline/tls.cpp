/*
 * Runs TLS client handshakes over connected TCP sockets and decides whether the server's
 * certificate is accepted. run_tls_step first asks connect_tls_underlay for a handshake with the
 * system's checks; if that fails, it takes a new socket from its callback, since the first was
 * consumed, and compares the leaf certificate with the trust store instead. Each attempt builds
 * its own context, and failures travel as Result texts. TlsUnderlay then carries the tunnel's
 * bytes over the finished connection.
 */
#include "caskline/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/host_name_verification.hpp>

#include <fmt/format.h>

#include "caskline/io_text.h"
#include "caskline/trust_store.h"
#include "crypto/base64.h"
#include "crypto/sha.h"

namespace tessaryn::caskline {

namespace {

// OpenSSL's own call reports through its return value while Asio's setters throw; both end as a
// failed Result here.
Result<asio::ssl::context> make_context(const std::string& server_name, bool insecure) {
  try {
    asio::ssl::context context(asio::ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
      return fail("failed to build TLS connector: minimum protocol version refused");
    }
    if (insecure) {
      context.set_verify_mode(asio::ssl::verify_none);
    } else {
      context.set_default_verify_paths();
      context.set_verify_mode(asio::ssl::verify_peer);
      // verify_peer alone tests the chain, so a valid certificate for another host would pass;
      // this callback also ties the leaf to server_name.
      context.set_verify_callback(asio::ssl::host_name_verification(server_name));
    }
    return context;
  } catch (const boost::system::system_error& e) {
    return fail(fmt::format("failed to build TLS connector: {}", e.code().message()));
  }
}

// The handshake error as OpenSSL words it, with the verification result
// when the certificate was refused.
std::string handshake_error_text(const error_code& ec, SSL* ssl) {
  // The error code alone does not say why a certificate was refused; the verification result adds
  // the reason in brackets, such as an expired certificate.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify));
  }
  return io_error_text(ec);
}

}  // namespace

std::string format_tls_trust_key(std::string_view host, std::uint16_t port,
                                 std::string_view server_name) {
  // Host "::1", port 443 and name "a.test" give "[::1]:443|a.test"; another server name therefore
  // gets a record of its own.
  return fmt::format("{}|{}", format_host_port(host, port), server_name);
}

std::string tls_certificate_fingerprint(std::span<const std::uint8_t> der) {
  // The hash covers the whole certificate, so a renewed one differs even when its key is kept. The
  // 32 digest bytes become 43 characters after the prefix.
  const auto digest = crypto::compute_sha256(der);
  return "SHA256:" + crypto::encode_base64url(digest);
}

Result<bool> check_tls_certificate_trust(const std::filesystem::path& path,
                                         std::string_view trust_key,
                                         std::span<const std::uint8_t> der,
                                         Clock::time_point deadline) {
  return check_or_record_trust(path, TrustRecordKind::kTlsCertificates, trust_key,
                               tls_certificate_fingerprint(der), deadline);
}

Awaitable<Result<std::unique_ptr<TlsConnection>>> connect_tls_underlay(
    tcp::socket socket, std::string server_name, bool insecure, Clock::duration timeout) {
  auto context = make_context(server_name, insecure);
  if (!context) co_return fail(std::move(context).error());
  auto connection = std::make_unique<TlsConnection>(std::move(socket), std::move(*context));
  // Server name indication carries the configured name as it is.
  if (SSL_set_tlsext_host_name(connection->stream.native_handle(), server_name.c_str()) != 1) {
    co_return fail("failed to build TLS connector: server name refused");
  }
  // Closing the socket makes a pending handshake complete with an error, which resumes the
  // coroutine below.
  const Deadline deadline(co_await asio::this_coro::executor, Clock::now() + timeout, [&] {
    error_code ignored;
    connection->stream.lowest_layer().close(ignored);
  });
  error_code ec;
  co_await connection->stream.async_handshake(asio::ssl::stream_base::client,
                                              CASKLINE_AWAIT_EC(ec));
  // Tested before ec, because the close at expiry shows up there as an ordinary error.
  if (deadline.expired()) co_return fail("TLS handshake timed out");
  if (ec) {
    co_return fail(fmt::format("TLS handshake failed: {}",
                               handshake_error_text(ec, connection->stream.native_handle())));
  }
  co_return connection;
}

Awaitable<Result<std::unique_ptr<TlsConnection>>> run_tls_step(tcp::socket socket,
                                                               std::string server_name,
                                                               std::string trust_key,
                                                               Reconnect reconnect,
                                                               Clock::duration timeout) {
  if (server_name.empty()) co_return fail("TLS server name is required");
  auto checked = co_await connect_tls_underlay(std::move(socket), server_name, false, timeout);
  // A refused first handshake is dropped without a word (its connection is
  // already closed) and the server is met again without checks.
  if (checked) co_return checked;

  auto second = co_await reconnect();
  if (!second) co_return fail(std::move(second).error());
  // The pinned handshake and its pin's check share one time limit: the
  // store's lock is waited for no longer.
  const Clock::time_point pin_deadline = Clock::now() + timeout;
  // With a timeout of 10 s, a handshake that takes 4 s leaves about 6 s for the store's lock.
  auto pinned = co_await connect_tls_underlay(std::move(*second), server_name, true, timeout);
  if (!pinned) co_return pinned;

  // This call returns a reference of its own, which must be freed once the DER copy exists.
  X509* certificate = SSL_get1_peer_certificate((*pinned)->stream.native_handle());
  if (certificate == nullptr) co_return fail("TLS peer did not provide a certificate");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer; it must live until the trust check is
  // done and then go to OPENSSL_free.
  const int der_length = i2d_X509(certificate, &der);
  X509_free(certificate);
  if (der_length <= 0) co_return fail("failed to encode peer TLS certificate: DER encoding failed");
  const auto store = resolve_trust_store_path();
  // A failed path lookup is carried in `matched` rather than returned at once, so that the buffer
  // is freed on that path too.
  auto matched =
      store ? check_tls_certificate_trust(*store, trust_key,
                                          {der, static_cast<std::size_t>(der_length)}, pin_deadline)
            : Result<bool>(fail(store.error()));
  OPENSSL_free(der);
  if (!matched) co_return fail(fmt::format("failed to verify TLS TOFU record: {}", matched.error()));
  // A first use has just been recorded and counts as a match, so false means that a different
  // fingerprint is stored under this key.
  if (!*matched) co_return fail("TLS certificate pin mismatch");
  co_return pinned;
}

Awaitable<std::size_t> TlsUnderlay::read_some(asio::mutable_buffer buffer, error_code& ec) {
  co_return co_await connection_->stream.async_read_some(buffer, CASKLINE_AWAIT_EC(ec));
}

Awaitable<std::size_t> TlsUnderlay::write_some(asio::const_buffer buffer, error_code& ec) {
  co_return co_await connection_->stream.async_write_some(buffer, CASKLINE_AWAIT_EC(ec));
}

Awaitable<void> TlsUnderlay::shutdown_write(error_code& ec) {
  // Acts on the TCP socket beneath the TLS stream and ends the sending direction; the receiving
  // one stays open.
  connection_->stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

}  // namespace tessaryn::caskline
