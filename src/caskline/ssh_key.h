#pragma once

// Turns the configured private key text into a key the SSH layer can sign
// with. Only the tunnel client decodes keys; the service never does.

#include <memory>
#include <optional>

#include "base/result.h"
#include "caskline/config.h"

struct ssh_key_struct;

namespace tessaryn::caskline {

struct SshKeyDeleter {
  void operator()(ssh_key_struct* key) const noexcept;
};
using SshPrivateKey = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

inline constexpr std::string_view kUnsupportedPrivateKey =
    "SSH private key must be a supported Ed25519 or ECDSA key with a valid passphrase";

// Mode password: no key, never fails. Mode key: the decoded Ed25519 or ECDSA
// key, or the one message above whatever the decoder found wrong.
Result<std::optional<SshPrivateKey>> load_ssh_private_key(const CasklineClientConfig& config);

// load_ssh_private_key with the key released at once.
Result<void> preflight_ssh_private_key(const CasklineClientConfig& config);

// Keeps libssh from writing anything anywhere; every program that uses the
// SSH layer calls it before the first libssh call.
void silence_ssh_library() noexcept;

}  // namespace tessaryn::caskline
