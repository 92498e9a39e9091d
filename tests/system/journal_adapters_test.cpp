// The journal's adapters through journal_probe: the key file against OpenSSL's
// own tools, the target-material store's edge cases, and key creation killed
// at random points.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/sha.h"
#include "journal_probe_support.h"
#include "platform/known_folders.h"
#include "temporary_machine.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared with the probe's whole standard output, so the newline is part of the text and an extra
// line printed before or after it fails the test.
constexpr std::string_view kUnavailable = "failed PROTECTED_STATE_UNAVAILABLE\n";
constexpr std::string_view kMaterialUnavailable = "failed MANAGED_TARGET_MATERIAL_UNAVAILABLE\n";
const std::string kSuffix = "Zz9_-Zz9_-Zz9_-Zz9_-Zz";

// Checks that the output begins with `label`, then returns what follows without one trailing
// newline. A wrong label is only recorded as a failure and the function still returns, so the
// start position is clamped to the output's length: `substr` throws when it starts past the end,
// as it would for empty output.
std::string value_after(const std::string& out, std::string_view label) {
  EXPECT_TRUE(out.starts_with(label)) << out;
  std::string value = out.substr(std::min(out.size(), label.size()));
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// The folder helpers ask the platform layer inside the test process, while the probe resolves them
// in its own. Both see the same tree because the probe inherits the machine's root through the
// environment.
class JournalAdaptersTest : public ::testing::Test {
 protected:
  JournalAdaptersTest() { machine.install_icacls(); }
  fs::path scratch(std::string_view name) const { return machine.root() / name; }
  fs::path key_folder() const { return platform::key_storage_folder().value(); }
  fs::path material_folder() const {
    return platform::program_data_folder().value() / "Tessaryn/state/target-material";
  }

  TemporaryMachine machine;
};

// Creates a key through the probe, then lets OpenSSL read and use it, so that the file format, the
// public key and the padding are checked by a second implementation. The steps build on each
// other: the exported DER file gives `pub.der`, which `encrypt` needs, and the deletion comes
// last.
TEST_F(JournalAdaptersTest, CredentialKeyFileAgreesWithOpenSsl) {
  auto created = run_probe("credential-key create " + kSuffix);
  ASSERT_EQ(created.exit_code, 0) << created.out;
  const std::string spki = value_after(created.out, "spki=");
  // A separate process answers the export, so equal output shows that the key was stored and not
  // merely held by the creating run.
  EXPECT_EQ(run_probe("credential-key export " + kSuffix).out, created.out);

  const fs::path file = key_folder() / ("Tessaryn.Phase9.Credential." + kSuffix + ".key");
  struct stat st {};
  // `lstat` looks at the entry itself, so a symbolic link to a file with the right mode would not
  // pass. The mask 07777 also covers the setuid, setgid and sticky bits.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(key_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // The private key as an outside tool reads it from the file.
  const fs::path der = scratch("key.der");
  ASSERT_EQ(run_command("python3 -c 'import base64,json,sys; d=json.load(open(sys.argv[1])); "
                        "open(sys.argv[2],\"wb\").write(base64.b64decode(d[\"private_key\"]))' " +
                        file.string() + " " + der.string()).exit_code, 0);
  auto text = run_command("openssl pkey -inform DER -in " + der.string() + " -noout -text");
  EXPECT_NE(text.out.find("Private-Key: (3072 bit"), std::string::npos);
  ASSERT_EQ(run_command("openssl pkey -inform DER -in " + der.string() +
                        " -pubout -outform DER -out " + scratch("pub.der").string()).exit_code, 0);
  // The probe's `spki` value is the base64url form of the same DER public key that OpenSSL derives
  // from the private key, so this ties the printed key to the stored one.
  EXPECT_EQ(crypto::encode_base64url(crypto::as_bytes(read_file(scratch("pub.der")))), spki);

  // Encrypts a patterned plaintext of `size` bytes for the exported public key, leaves the result
  // in the scratch file `cipher`, and returns the plaintext's digest. Each call overwrites
  // `cipher`, so a decrypt check must follow its own call directly. SHA-256 is named for both OAEP
  // and MGF1 because OpenSSL would otherwise use SHA-1.
  auto encrypt = [&](std::size_t size) {
    std::string plaintext(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 7 + 1);
    write_file(scratch("plain"), plaintext);
    EXPECT_EQ(run_command("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " +
                          scratch("pub.der").string() + " -in " + scratch("plain").string() +
                          " -out " + scratch("cipher").string() +
                          " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256"
                          " -pkeyopt rsa_mgf1_md:sha256").exit_code, 0);
    return crypto::sha256_base64url(plaintext);
  };
  const std::string digest = encrypt(32);
  EXPECT_EQ(run_probe("credential-key decrypt " + kSuffix + " " + scratch("cipher").string()).out,
            "plaintext-sha256=" + digest + "\n");
  // These ciphertexts are sound: OAEP with SHA-256 under a 3072-bit key takes up to 384 - 2*32 - 2
  // = 318 bytes. The refusal therefore comes from the plaintext being one byte off 32, not from a
  // failed decryption.
  for (std::size_t size : {31u, 33u}) {
    encrypt(size);
    auto refused = run_probe("credential-key decrypt " + kSuffix + " " + scratch("cipher").string());
    EXPECT_EQ(refused.out, kUnavailable);
    EXPECT_EQ(refused.exit_code, 1);
  }
  // A 3072-bit key gives ciphertexts of exactly 3072 / 8 = 384 bytes; these are one byte short and
  // one byte long.
  for (std::size_t size : {383u, 385u}) {
    write_file(scratch("cipher"), std::string(size, 'c'));
    EXPECT_EQ(run_probe("credential-key decrypt " + kSuffix + " " + scratch("cipher").string()).out,
              kUnavailable);
  }
  // Deleting is idempotent: the second call finds no key and still answers `committed`. Only the
  // export tells that the key is gone.
  EXPECT_EQ(run_probe("credential-key delete " + kSuffix).out, "committed\n");
  EXPECT_EQ(run_probe("credential-key delete " + kSuffix).out, "committed\n");
  EXPECT_EQ(run_probe("credential-key export " + kSuffix).out, "absent\n");
}

// A container of exactly `size` bytes (at least 123).
std::string container(std::size_t size, char fill = 'k') {
  // The filler goes into `scope_key`, and the 2 subtracted below stands for the closing quote and
  // brace. The subtraction is unsigned, so a size smaller than the fixed text would wrap to a huge
  // filler length.
  const std::string head =
      R"({"credential_target_envelope":{},"schema":"tessaryn.windows-target-material-container","schema_version":1,"scope_key":")";
  return head + std::string(size - head.size() - 2, fill) + "\"}";
}

// A set makes the comparison independent of directory order. The iterator throws if the folder
// does not exist, so call this only after something was stored.
std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Walks one store through its life, each step starting from the files the step before left behind.
// Files are named after the SHA-256 of their content, which is why writing the same bytes twice
// gives one file and one digest.
TEST_F(JournalAdaptersTest, TargetMaterialStoreThroughTheProbe) {
  const std::string bytes = container(200);
  write_file(scratch("c.json"), bytes);
  const std::string digest = crypto::sha256_base64url(bytes);
  EXPECT_EQ(run_probe("material write " + scratch("c.json").string()).out, "digest=" + digest + "\n");
  EXPECT_EQ(run_probe("material write " + scratch("c.json").string()).out, "digest=" + digest + "\n");
  EXPECT_EQ(files_in(material_folder()), std::set<std::string>{digest + ".json"});
  EXPECT_EQ(run_probe("material read " + digest).out, "sha256=" + digest + " bytes=200\n");

  // One changed byte: unreadable, and the same content cannot be written
  // again until a prune removes the file.
  const fs::path stored = material_folder() / (digest + ".json");
  std::string changed = bytes;
  // Offset 150 lies in the `scope_key` filler, so the file keeps its 200 bytes and is still valid
  // JSON; only its digest no longer matches its name.
  changed[150] = 'j';
  write_file(stored, changed);
  EXPECT_EQ(run_probe("material read " + digest).out, kMaterialUnavailable);
  EXPECT_EQ(run_probe("material write " + scratch("c.json").string()).out, kMaterialUnavailable);
  // With no digest to keep, the prune removes every stored file, here the changed one, which
  // clears the way for the write below.
  EXPECT_EQ(run_probe("material retain").out, "retained\n");
  EXPECT_TRUE(files_in(material_folder()).empty());
  EXPECT_EQ(run_probe("material write " + scratch("c.json").string()).out, "digest=" + digest + "\n");

  // Size limits of stored files, planted as a crash or another writer might.
  for (auto [size, readable] : {std::pair{786432u, true}, std::pair{786433u, false}}) {
    // The limit is 768 * 1024 = 786432 bytes, inclusive. Each file is named by its true digest, so
    // in the second round the one byte too many is the only thing wrong with it.
    const std::string large = container(size);
    const std::string name = crypto::sha256_base64url(large);
    write_file(material_folder() / (name + ".json"), large);
    ::chmod((material_folder() / (name + ".json")).c_str(), 0600);
    EXPECT_EQ(run_probe("material read " + name).out,
              readable ? "sha256=" + name + " bytes=786432\n" : std::string(kMaterialUnavailable));
  }

  // A malformed digest is refused before anything in the folder is touched.
  for (const std::string& malformed : {digest.substr(0, 42), digest.substr(0, 42) + "=", std::string("../") + digest.substr(3)}) {
    // A SHA-256 digest has 43 base64url characters. The three inputs are one character short, 43
    // long but ending in padding, and 43 long with a path that climbs out of the folder, so a
    // check of the length alone would let two of them through.
    SCOPED_TRACE(malformed);
    // LeakSanitizer refuses to run under ptrace.
    auto traced = run_command("ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=%file -o " + scratch("trace").string() + " " +
                              TESSARYN_JOURNAL_PROBE + " material read '" + malformed + "'");
    EXPECT_EQ(traced.out, kMaterialUnavailable);
    const std::string trace = read_file(scratch("trace"));
    // The trace lists the calls that take a file name, in child processes too. A path below the
    // material folder would show that the digest was used before it was checked.
    EXPECT_EQ(trace.find("target-material/"), std::string::npos) << trace;
  }

  // Pruning keeps what it is told to and removes every other ".json" file.
  EXPECT_EQ(run_probe("material retain " + digest).out, "retained\n");
  EXPECT_EQ(files_in(material_folder()), std::set<std::string>{digest + ".json"});
  EXPECT_EQ(run_probe("material retain").out, "retained\n");
  EXPECT_TRUE(files_in(material_folder()).empty());
  // A directory whose name ends in ".json" makes the prune fail instead of being skipped or
  // removed. It is taken away again so that the next check fails on `notes.txt` alone.
  fs::create_directory(material_folder() / "folder.json");
  EXPECT_EQ(run_probe("material retain").out, kMaterialUnavailable);
  fs::remove(material_folder() / "folder.json");
  write_file(material_folder() / "notes.txt", "x");
  ::chmod((material_folder() / "notes.txt").c_str(), 0600);
  EXPECT_EQ(run_probe("material retain").out, kMaterialUnavailable);
}

// The journal key: its creation is almost all file work (an ECDSA key is
// made in microseconds, an RSA key takes most of a second), so the kill
// points fall on the writing of the key file.
TEST_F(JournalAdaptersTest, KeyCreationKilledAtRandomPointsLeavesNoOrAWholeKey) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Kills prove durability, not memory safety; the release variant runs them.
  GTEST_SKIP() << "crash kills run in the release variant";
#endif
  // Durations of five undisturbed creations in microseconds, including the start and end of the
  // process. The key folder is removed after each one so that every run creates from nothing.
  std::vector<long> wholes;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_probe("journal-key create").out.starts_with("spki="));
    wholes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start).count());
    fs::remove_all(key_folder());
  }
  std::sort(wholes.begin(), wholes.end());
  std::mt19937 random(20261214);
  // The delays run from 0 to the median of the five durations, which one slow run cannot stretch.
  // The seed is fixed, yet the delays still differ between machines because this bound is
  // measured.
  std::uniform_int_distribution<long> point(0, wholes[2]);
  int killed = 0;
  int whole_keys = 0;
  for (int i = 0; i < 100; ++i) {
    // Adds 1 if the probe was still running when killed. Such a round can also count as a whole
    // key, when the kill lands after the file is complete but before the process ends, so the two
    // counters may overlap.
    killed += kill_probe_after({"journal-key", "create"}, std::chrono::microseconds(point(random)));
    // Absent, or a key that opens, passes every check and exports.
    auto export_run = run_probe("journal-key export");
    ASSERT_TRUE(export_run.out == "absent\n" || export_run.out.starts_with("spki=")) << export_run.out;
    if (export_run.out.starts_with("spki=")) {
      ++whole_keys;
      // Only the finished key file is removed, so that the next round creates one again. Whatever
      // else a killed run left in the folder stays, and later rounds must cope with it.
      fs::remove(key_folder() / "Tessaryn.Phase9.JournalSigning.v1.key");
    }
  }
  // Guards against an empty proof: if every creation had ended before its kill, the checks above
  // would have shown nothing about interruption.
  EXPECT_GT(killed, 0);
  std::printf("killed %d creations of 100; %d keys whole\n", killed, whole_keys);
}

}  // namespace
}  // namespace tessaryn::testing
