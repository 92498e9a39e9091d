/*
 * Decodes the configured private key with libssh and accepts only Ed25519 and ECDSA keys.
 * load_ssh_private_key silences libssh before using it, copies the texts into terminated buffers,
 * imports the key and checks its type. Each rejection gives the same message, so a caller cannot
 * tell a wrong passphrase from an unsupported type.
 */
#include "caskline/ssh_key.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <mutex>

namespace tessaryn::caskline {

namespace {

void discard_log(int, const char*, const char*, void*) {}

}  // namespace

void SshKeyDeleter::operator()(ssh_key_struct* key) const noexcept { ssh_key_free(key); }

void silence_ssh_library() noexcept {
  // Concurrent callers wait here until the first has finished the setup, so none goes on with
  // logging still enabled.
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_level(SSH_LOG_NONE);
    ssh_set_log_callback(&discard_log);
  });
}

Result<std::optional<SshPrivateKey>> load_ssh_private_key(const CasklineClientConfig& config) {
  const SshAuthConfig& auth = config.ssh.auth;
  if (auth.mode == SshAuthMode::kPassword) return std::optional<SshPrivateKey>{};
  silence_ssh_library();
  // libssh takes C texts: one holding a NUL would be read cut short, as
  // another key or passphrase than configured.
  const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (has_nul(auth.private_key.view()) || has_nul(auth.private_key_passphrase.view())) {
    return fail(std::string(kUnsupportedPrivateKey));
  }

  // libssh wants terminated texts; the copies live in wiping buffers too.
  SecretString key_text(auth.private_key.view());
  key_text.push_back('\0');
  SecretString passphrase(auth.private_key_passphrase.view());
  passphrase.push_back('\0');

  ssh_key raw = nullptr;
  // An empty passphrase goes in as null, which libssh takes as none given.
  const int rc = ssh_pki_import_privkey_base64(
      key_text.data(), auth.private_key_passphrase.empty() ? nullptr : passphrase.data(),
      /*auth_fn=*/nullptr, /*auth_data=*/nullptr, &raw);
  // Owned before any check, so each return below frees whatever was imported.
  SshPrivateKey key(raw);
  if (rc != SSH_OK || !key || ssh_key_is_private(key.get()) != 1) {
    return fail(std::string(kUnsupportedPrivateKey));
  }
  switch (ssh_key_type(key.get())) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
      return std::optional<SshPrivateKey>(std::move(key));
    // An RSA key, for instance, may decode without error and is still turned down here.
    default:
      return fail(std::string(kUnsupportedPrivateKey));
  }
}

Result<void> preflight_ssh_private_key(const CasklineClientConfig& config) {
  TRY(load_ssh_private_key(config));
  return ok();
}

}  // namespace tessaryn::caskline
