#include "caskline/client.h"

#include <future>

#include <fmt/format.h>

#include "caskline/ssh_key.h"
#include "caskline/trust_store.h"
#include "caskline/validation.h"
#include "crypto/secret.h"

namespace tessaryn::caskline {

namespace {

// More than the deepest stack the key's decoding and the SSH login use.
constexpr std::size_t kLoginStackDepth = 256 * 1024;

// Runs one coroutine on a fresh strand of the runtime and waits for it.
template <class T>
T block_on(asio::io_context& runtime, Awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(asio::make_strand(runtime), std::move(work),
                 [&promise](std::exception_ptr error, T value) {
                   if (error) {
                     promise.set_exception(error);
                   } else {
                     promise.set_value(std::move(value));
                   }
                 });
  return future.get();
}

}  // namespace

std::string ssh_trust_key(const SshConfig& ssh) {
  return fmt::format("{}:{}", ssh.host.view(), ssh.port);
}

std::string run_caskline_client(CasklineClientConfig config, asio::io_context& runtime,
                                ClientSettings settings) {
  if (auto valid = validate_caskline_client_config(config); !valid) return valid.error();
  auto key = load_ssh_private_key(config);
  if (!key) return key.error();

  std::unique_ptr<UnderlayStream> underlay;
  try {
    auto opened = block_on(runtime, open_underlay(config.transport, settings.underlay));
    if (!opened) return opened.error();
    underlay = std::move(*opened);
  } catch (const std::exception& e) {
    return fmt::format("transport TCP connect failed: {}", e.what());
  }
  // A plain socket goes to the SSH layer as it is; TLS is pumped through a
  // socket pair.
  int fd = underlay->release_socket();
  if (fd < 0) {
    const Executor executor = underlay->executor();
    auto pumped = start_underlay_pump(std::move(underlay), executor);
    if (!pumped) return pumped.error();
    fd = *pumped;
  }
  underlay.reset();

  const std::string trust_key = ssh_trust_key(config.ssh);
  const auto trust_path = resolve_trust_store_path();
  const HostKeyTrustHandler check = [&](const std::string& fingerprint,
                                        Clock::time_point deadline) -> Result<bool> {
    if (!trust_path) return fail(trust_path.error());
    return check_ssh_host_key_trust(*trust_path, trust_key, fingerprint, deadline);
  };
  settings.ssh.keep_alive_seconds = config.ssh.keep_alive_seconds;
  auto tunnel = SshTunnel::handshake(fd, config.ssh, check, settings.ssh);
  if (!tunnel) return tunnel.error();
  if (auto authenticated = (*tunnel)->authenticate(config.ssh, std::move(*key)); !authenticated) {
    return authenticated.error();
  }
  // From here on the flows need only the digest of the SOCKS credentials.
  SocksListenerSettings socks = make_socks_listener_settings(config.socks);
  config.socks.username.wipe();
  config.socks.password.wipe();
  // The key's decoding, the login and the digest ran on this thread, in
  // calls below this frame; the SSH owner thread starts with its registers.
  crypto::wipe_thread_residue(kLoginStackDepth);

  std::string end_text;
  if (auto started = (*tunnel)->start(runtime.get_executor()); !started) {
    end_text = std::move(started).error();
  } else {
    try {
      end_text = block_on(runtime, serve_socks_listener(*tunnel, std::move(socks),
                                                        settings.supervision, settings.output));
    } catch (const std::exception& e) {
      end_text = fmt::format("failed to accept SOCKS connection: {}", e.what());
    }
  }
  (*tunnel)->disconnect(settings.disconnect_wait);
  return end_text;
}

}  // namespace tessaryn::caskline
