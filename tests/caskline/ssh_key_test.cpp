/*
 * Loads private keys freshly generated by ssh-keygen and openssl, and checks which ones the client
 * accepts. The fixture runs a generator in a temporary folder and wraps the key text and
 * passphrase in a key-mode config, which the tests hand to load_ssh_private_key and
 * preflight_ssh_private_key. A load answers on two levels: an outer error for a refused key, and
 * an inner optional that stays empty when the config does not ask for key authentication.
 */
#include "caskline/ssh_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config_fixture.h"
#include "test_files.h"
#include "wipe_observer.h"

namespace tessaryn::caskline {
namespace {

namespace fs = std::filesystem;

class SshKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "ssh-keygen is not installed";
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/caskline-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // TearDown runs after a skipped or failed SetUp too, when dir_ is still empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs a key generator in the test folder and returns the private key text.
  std::string make_key(const std::string& name, const std::string& command) {
    // The name must match the output file named in the command, because the key is read back from
    // there.
    const std::string path = (dir_ / name).string();
    const std::string line = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return tessaryn::testing::read_file(path);
  }

  static CasklineClientConfig key_config(const std::string& key, const std::string& passphrase) {
    CasklineClientConfig c = testing::valid_config();
    c.ssh.auth.mode = SshAuthMode::kKey;
    c.ssh.auth.private_key = SecretString(key);
    c.ssh.auth.private_key_passphrase = SecretString(passphrase);
    return c;
  }

  fs::path dir_;
};

TEST_F(SshKeyTest, SupportedKeysDecode) {
  struct KeyCase {
    const char* name;
    const char* command;
    const char* passphrase;
  };
  const KeyCase cases[] = {
      {"ed25519_pw", "ssh-keygen -q -t ed25519 -N pw -f ed25519_pw", "pw"},
      {"ed25519_plain", "ssh-keygen -q -t ed25519 -N '' -f ed25519_plain", ""},
      {"ecdsa_plain", "ssh-keygen -q -t ecdsa -N '' -f ecdsa_plain", ""},
      {"ecdsa384_pw", "ssh-keygen -q -t ecdsa -b 384 -N secret -f ecdsa384_pw", "secret"},
      {"ecdsa_pem", "ssh-keygen -q -t ecdsa -m PEM -N '' -f ecdsa_pem", ""},
      {"ecdsa_pkcs8", "ssh-keygen -q -t ecdsa -m PKCS8 -N '' -f ecdsa_pkcs8", ""},
      {"ed25519_pkcs8", "openssl genpkey -algorithm ed25519 -out ed25519_pkcs8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = make_key(c.name, c.command);
    ASSERT_FALSE(key.empty());
    auto loaded = load_ssh_private_key(key_config(key, c.passphrase));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The outer value alone would also be there in password mode; the inner one shows that a key
    // was decoded.
    EXPECT_TRUE(loaded->has_value());
    EXPECT_TRUE(preflight_ssh_private_key(key_config(key, c.passphrase)).has_value());
  }
}

TEST_F(SshKeyTest, EveryFailureGivesTheOneMessage) {
  const std::string protected_key = make_key("p", "ssh-keygen -q -t ed25519 -N pw -f p");
  const std::string plain_key = make_key("q", "ssh-keygen -q -t ecdsa -N '' -f q");
  const std::string rsa_key = make_key("r", "ssh-keygen -q -t rsa -b 2048 -N '' -f r");
  std::string damaged = plain_key;
  // Flipping the lowest bit of one byte keeps the text's length, so only its content can give the
  // damage away.
  damaged[damaged.size() / 2] ^= 0x01;
  struct FailCase {
    const char* name;
    std::string key, passphrase;
  };
  // The last passphrase needs its explicit length of 4 (p, w, NUL, x): cut at the NUL it would be
  // "pw", which does open the protected key.
  const FailCase cases[] = {
      {"missing passphrase", protected_key, ""},
      {"wrong passphrase", protected_key, "wrong"},
      {"garbage", "garbage", ""},
      {"damaged", damaged, ""},
      {"truncated", plain_key.substr(0, plain_key.size() / 2), ""},
      {"rsa is not offered", rsa_key, ""},
      // libssh reads C texts: cut at the NUL, each would decode as another
      // key or passphrase than configured.
      {"NUL in the key text", plain_key + std::string(1, '\0') + "x", ""},
      {"NUL in the passphrase", protected_key, std::string("pw\0x", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_ssh_private_key(key_config(c.key, c.passphrase));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), kUnsupportedPrivateKey);
    EXPECT_EQ(preflight_ssh_private_key(key_config(c.key, c.passphrase)).error(),
              kUnsupportedPrivateKey);
  }
}

TEST_F(SshKeyTest, PasswordModeNeverDecodes) {
  // The same text is refused in key mode by the test above, so success here shows that the mode
  // decides before the key is looked at.
  CasklineClientConfig c = key_config("garbage", "");
  c.ssh.auth.mode = SshAuthMode::kPassword;
  auto loaded = load_ssh_private_key(c);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SshKeyTest, KeyTextCopiesAreWiped) {
  const std::string key = make_key("w", "ssh-keygen -q -t ed25519 -N pw -f w");
  tessaryn::testing::WipeObserver observer;
  {
    // The config lives in an inner scope so that its copies are freed before the counts are read,
    // while the test's own plain `key` is still alive and not counted.
    CasklineClientConfig c = key_config(key, "pw");
    ASSERT_TRUE(load_ssh_private_key(c).has_value());
  }
  // Without any freed block seen, the zero below would prove nothing.
  EXPECT_GT(observer.freed_blocks(), 0u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

}  // namespace
}  // namespace tessaryn::caskline
