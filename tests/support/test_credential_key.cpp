#include "test_credential_key.h"

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "built_program.h"

namespace tessaryn::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// One key per build folder rather than per test process: RSA-3072 key
// generation took a good part of each process's time. The first process to
// need it writes it whole under another name and renames it into place; two
// that start together each make one and the last rename wins, so both open
// one whole key. Its name holds the digest of this file
// (tests/support/CMakeLists.txt): a key made another way is not taken.
std::unique_ptr<EVP_PKEY, PkeyFree> load_or_make_key() {
  const std::filesystem::path path =
      build_folder() / "tests" /
      (std::string("test-credential-key-") + TESSARYN_TEST_CREDENTIAL_KEY_RECIPE + ".pem");
  if (File in{std::fopen(path.c_str(), "rb")}) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (key) return key;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(3072));
  if (!key) return nullptr;
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path part = path.string() + "." + std::to_string(::getpid());
  File out{std::fopen(part.c_str(), "wb")};
  const bool written = out && PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) == 1;
  if (out && std::fclose(out.release()) == 0 && written) {
    std::filesystem::rename(part, path);
  } else {
    std::filesystem::remove(part);
  }
  return key;
}

EVP_PKEY* test_key() {
  static std::unique_ptr<EVP_PKEY, PkeyFree> key = load_or_make_key();
  if (!key) throw std::runtime_error("test credential key: no RSA key");
  return key.get();
}

}  // namespace

const std::vector<std::uint8_t>& TestCredentialKey::public_key() {
  static const std::vector<std::uint8_t> der = [] {
    unsigned char* out = nullptr;
    const int size = i2d_PUBKEY(test_key(), &out);
    if (size <= 0) throw std::runtime_error("test credential key: no public key");
    std::vector<std::uint8_t> bytes(out, out + size);
    OPENSSL_free(out);
    return bytes;
  }();
  return der;
}

journal::JournalResult<std::vector<std::uint8_t>> TestCredentialKey::open_or_create_credential_key(
    std::string_view) {
  return public_key();
}

journal::JournalResult<std::optional<std::vector<std::uint8_t>>>
TestCredentialKey::export_credential_public_key(std::string_view name) {
  if (name != kName) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(public_key());
}

journal::JournalResult<crypto::SecretBytes> TestCredentialKey::decrypt_with_credential_key(
    std::string_view name, std::span<const std::uint8_t> ciphertext) {
  ++decryptions_;
  if (forced_) {
    if (!answer_) return journal::unavailable();
    return crypto::SecretBytes(*answer_);
  }
  if (name != kName) return journal::unavailable();
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(test_key(), nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, ciphertext.data(), ciphertext.size()) != 1)
    return journal::unavailable();
  crypto::SecretBytes out(size);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, ciphertext.data(), ciphertext.size()) != 1)
    return journal::unavailable();
  out.resize(size);
  return out;
}

journal::JournalResult<void> TestCredentialKey::delete_credential_key(std::string_view) {
  return {};
}

}  // namespace tessaryn::testing
