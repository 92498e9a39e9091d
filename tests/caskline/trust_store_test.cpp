/*
 * Runs the trust-on-first-use store against real files. check_or_record_trust answers true for a
 * fingerprint that is new or matches its record, false for one that differs, and an error when the
 * store cannot be used. The fixture gives each test a temporary root and a store path below it,
 * and the tests compare the file's exact text, modes and owner after each check. The path tests
 * set the environment variables that choose the store's place. The last two tests need root,
 * wholly or in part, because they act as a second account.
 */
#include "caskline/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "another_account.h"
#include "scoped_variable.h"
#include "test_files.h"
#include "trust_store_plants.h"

namespace tessaryn::caskline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaryn::testing::ScopedVariable;

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/caskline-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Neither `a` nor `b` exists yet, so a first check has to create both folders.
    path_ = root_ / "a" / "b" / "caskline-tofu-v1.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string file_text() const { return tessaryn::testing::read_file(path_); }
  // Replaces the whole store. The mode is set explicitly because a new file's mode depends on the
  // umask, and a store that others can write is refused whatever it holds.
  void write_file(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), 0600);
  }
  // The deadline is a point in time, taken anew for each call; ten seconds leave room for the
  // concurrent recorders to wait for one another.
  Result<bool> check(TrustRecordKind kind, const std::string& key, const std::string& print) {
    return check_or_record_trust(path_, kind, key, print, std::chrono::steady_clock::now() + 10s);
  }

  fs::path root_, path_;
};

TEST_F(TrustStoreTest, FirstUseCreatesFoldersAndFile) {
  // The comparison holds only for a result that has a value and whose value is true, so an error
  // fails here as well.
  ASSERT_EQ(check(TrustRecordKind::kSshHostKeys, "gw1:22", "SHA256:abc"), true);
  EXPECT_EQ(file_text(),
            "{\n  \"schema_version\": 1,\n  \"ssh_host_keys\": {\n    \"gw1:22\": \"SHA256:abc\"\n  },\n"
            "  \"tls_certificates\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "caskline-tofu-v1.json");  // no temporary file left
  }
}

TEST_F(TrustStoreTest, RecordedFingerprintsAreComparedNeverReplaced) {
  ASSERT_EQ(check(TrustRecordKind::kSshHostKeys, "k", "SHA256:one"), true);
  // The time is compared besides the text, since a rewrite with identical content would leave the
  // text equal.
  const auto before = fs::last_write_time(path_);
  const std::string text = file_text();
  EXPECT_EQ(check(TrustRecordKind::kSshHostKeys, "k", "SHA256:one"), true);
  EXPECT_EQ(check(TrustRecordKind::kSshHostKeys, "k", "SHA256:two"), false);
  EXPECT_EQ(file_text(), text);
  EXPECT_EQ(fs::last_write_time(path_), before);
  // The maps are independent.
  EXPECT_EQ(check(TrustRecordKind::kTlsCertificates, "k", "SHA256:two"), true);
  // Recording "two" as a TLS certificate must not change the SSH record for the same key, which is
  // still "one".
  EXPECT_EQ(check(TrustRecordKind::kSshHostKeys, "k", "SHA256:two"), false);
}

TEST_F(TrustStoreTest, NewKeysAreWrittenInKeyOrder) {
  // The keys are out of order, the version comes last and one map is absent: adding "m" rewrites
  // the whole file in its fixed form, with a, m, z sorted and the absent map written as empty.
  write_file(R"({"ssh_host_keys":{"z":"1","a":"2"},"schema_version":1})");
  ASSERT_EQ(check(TrustRecordKind::kSshHostKeys, "m", "3"), true);
  EXPECT_EQ(file_text(),
            "{\n  \"schema_version\": 1,\n  \"ssh_host_keys\": {\n    \"a\": \"2\",\n    \"m\": \"3\",\n"
            "    \"z\": \"1\"\n  },\n  \"tls_certificates\": {}\n}");
}

TEST_F(TrustStoreTest, InvalidStoresFailAndStayUnchanged) {
  // Only the start of each error is compared; what follows it may carry the parser's details.
  struct Case {
    const char* text;
    const char* error_start;
  };
  const Case cases[] = {
      {R"({"schema_version":1,"other":{}})", "invalid Caskline trust store: unknown field `other`"},
      {R"({"schema_version":1,"schema_version":1})", "invalid Caskline trust store: duplicate field"},
      {R"({"ssh_host_keys":{}})", "invalid Caskline trust store: missing field `schema_version`"},
      {R"({"schema_version":1,"ssh_host_keys":{"a":1}})", "invalid Caskline trust store: invalid type"},
      {"", "invalid Caskline trust store: "},
      {R"({"schema_version":2})", "unsupported Caskline trust store schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(c.text);
    auto result = check(TrustRecordKind::kSshHostKeys, "k", "f");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    // A store that cannot be read must not be replaced by a fresh one: its pins would be lost, and
    // a changed key would then pass as a first use.
    EXPECT_EQ(file_text(), c.text);
  }
}

TEST_F(TrustStoreTest, ArrayFormAndRepeatedMapKeys) {
  // In the array form the fields go by position, so [1] is the version alone and both maps stay
  // empty. The four elements at the end of this test are one more than there are fields, and are
  // refused.
  auto records = read_trust_records("[1]");
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->schema_version, 1u);
  EXPECT_TRUE(records->ssh_host_keys.empty());
  records = read_trust_records(R"( {"schema_version":1,"tls_certificates":{"k":"a","k":"b"}} )");
  ASSERT_TRUE(records.has_value());
  // Inside a map the last of two equal keys wins, whereas a repeated top-level field is an error,
  // as the invalid stores above show.
  EXPECT_EQ(records->tls_certificates.at("k"), "b");
  EXPECT_FALSE(read_trust_records("[1,{},{},{}]").has_value());
}

TEST_F(TrustStoreTest, StoreOthersCanWriteIsRefused) {
  write_file(R"({"schema_version":1})");
  ::chmod(path_.c_str(), 0666);
  auto result = check(TrustRecordKind::kSshHostKeys, "k", "f");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Caskline trust store " + path_.string() + " is writable by other users");
}

// Each thread reads the store, adds its own key and writes it back. If two of them could overlap
// between reading and writing, the later write would drop the other's key and fewer than 8 would
// remain. The folders do not exist at the start, so their creation is contended too.
TEST_F(TrustStoreTest, ConcurrentRecordersLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] {
      EXPECT_EQ(check(TrustRecordKind::kSshHostKeys, "key" + std::to_string(i), "f"), true);
    });
  }
  for (auto& t : threads) t.join();
  auto records = read_trust_records(file_text());
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->ssh_host_keys.size(), 8u);
}

// A client run from a shell (no ProgramData) keeps its pins in its account's
// own folder, never in the temporary folder every account shares.
TEST(TrustStorePath, Resolution) {
  struct Case {
    const char* store;
    const char* program_data;
    const char* local_app_data;
    const char* state_home;
    const char* expected;
  };
  const Case cases[] = {
      {"/x/store.json", "/pd", nullptr, "/s", "/x/store.json"},
      {"", "/pd", nullptr, "/s", "/pd/Tessaryn/trust/caskline-tofu-v1.json"},
      {nullptr, nullptr, nullptr, "/s", "/s/Tessaryn/trust/caskline-tofu-v1.json"},
      {nullptr, nullptr, nullptr, nullptr, "/h/.local/state/Tessaryn/trust/caskline-tofu-v1.json"},
      {nullptr, nullptr, "/l", "/s", "/l/Tessaryn/trust/caskline-tofu-v1.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedVariable store("TESSARYN_CASKLINE_TRUST_STORE", c.store);
    ScopedVariable program_data("ProgramData", c.program_data);
    ScopedVariable local("LOCALAPPDATA", c.local_app_data);
    ScopedVariable state("XDG_STATE_HOME", c.state_home);
    ScopedVariable home("HOME", "/h");
    // No expected path begins with /t, so a fall back to the temporary folder would show up as a
    // wrong path.
    ScopedVariable temporary("TMPDIR", "/t");
    const auto resolved = resolve_trust_store_path();
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(*resolved, fs::path(c.expected));
  }
  EXPECT_EQ(check_or_record_trust("", TrustRecordKind::kSshHostKeys, "k", "f",
                                  std::chrono::steady_clock::now())
                .error(),
            "trust store path has no parent");
}

// Every other test runs as root, for whom "this account" and root are one. A
// client run from a shell by any other account takes the folders it made and
// the store it wrote for its own, and finds its pins again.
TEST_F(TrustStoreTest, AnotherAccountKeepsAndFindsItsOwnPins) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can check the store as another account";
  // mkdtemp makes the root with mode 0700, which would stop the other account from passing
  // through.
  fs::permissions(root_, fs::perms(0755));  // for nobody to reach its home
  const fs::path home = root_ / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  // These four outrank HOME, so they are cleared for the path to end up below the home folder made
  // above.
  ScopedVariable store("TESSARYN_CASKLINE_TRUST_STORE", nullptr);
  ScopedVariable program_data("ProgramData", nullptr);
  ScopedVariable local("LOCALAPPDATA", nullptr);
  ScopedVariable state("XDG_STATE_HOME", nullptr);
  ScopedVariable home_variable("HOME", home.c_str());
  // The callback returns only a number, so what its checks answered comes back as text through
  // this pipe.
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const int status = tessaryn::testing::as_another_account([&] {
    std::string text;
    if (auto path = resolve_trust_store_path(); !path) {
      text = path.error();
    } else {
      // The first print is recorded, the second finds its own record and the third differs from
      // it, which gives "match;match;mismatch;".
      for (const char* print : {"SHA256:one", "SHA256:one", "SHA256:two"}) {
        auto checked = check_or_record_trust(*path, TrustRecordKind::kSshHostKeys, "gw1:22", print,
                                             std::chrono::steady_clock::now() + 10s);
        text += checked ? (*checked ? "match;" : "mismatch;") : checked.error() + ";";
      }
    }
    // Reading starts only after the callback has returned, so the text has to fit into the pipe's
    // buffer; a few short words do.
    const bool written =
        ::write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return written ? 0 : 1;
  });
  ::close(said[1]);
  std::string text;
  char buffer[512];
  // The read reports the end only when no write end is open any more, which is why said[1] is
  // closed before this loop.
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(said[0]);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(text, "match;match;mismatch;");
  struct stat st {};
  ASSERT_EQ(::stat((home / ".local/state/Tessaryn/trust/caskline-tofu-v1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A client run from a shell meets, on each road to its store, what another
// account or a stray process put there first: each plant is refused within
// the time limit, the error naming the file and what is wrong with it, and
// the pin is written nowhere.
TEST_F(TrustStoreTest, PlantsAreRefusedAndNamedOnEveryRoad) {
  // With both flags false the path comes from XDG_STATE_HOME, which is set to the base on each
  // road and is outranked by the other two.
  struct Road {
    const char* name;
    bool by_variable;
    bool by_program_data;
  };
  const Road roads[] = {{"TESSARYN_CASKLINE_TRUST_STORE", true, false},
                        {"ProgramData", false, true},
                        {"the account's own folder", false, false}};
  // Kept short because the plant that holds the lock uses up the whole limit on every road.
  constexpr auto kLimit = 300ms;
  const bool another_account = ::geteuid() == 0;
  fs::permissions(root_, fs::perms(0755));  // for nobody to reach its plants
  int number = 0;
  for (const Road& road : roads) {
    for (const testing::TrustStorePlant& plant : testing::trust_store_plants()) {
      SCOPED_TRACE(std::string(road.name) + ": " + plant.name);
      if (plant.needs_another_account && !another_account) continue;
      // A fresh number for each case keeps one plant's leftovers out of the next one's folder.
      const fs::path case_folder = root_ / std::to_string(number++);
      const fs::path base = testing::make_shared_base(case_folder);
      const fs::path store = testing::store_below(base);
      ScopedVariable variable("TESSARYN_CASKLINE_TRUST_STORE",
                              road.by_variable ? store.c_str() : nullptr);
      ScopedVariable program_data("ProgramData", road.by_program_data ? base.c_str() : nullptr);
      ScopedVariable local("LOCALAPPDATA", nullptr);
      ScopedVariable state("XDG_STATE_HOME", base.c_str());
      // Where the shared temporary folder led a run from a shell.
      ScopedVariable temporary("TMPDIR", base.c_str());
      const auto resolved = resolve_trust_store_path();
      EXPECT_EQ(resolved.value_or(fs::path()), store);

      // Has to outlive the check: for the lock plant this descriptor is the lock, and closing it
      // early would let the pin be recorded.
      const platform::UniqueFd held = plant.plant(store, case_folder);
      const auto started = std::chrono::steady_clock::now();
      // The check runs on a thread of its own so that a hang is noticed after 5.3 seconds instead
      // of stopping the test. `checking.get()` still waits for it, hence the release of a reader
      // stuck on the FIFO.
      auto checking = std::async(std::launch::async, [&] {
        return check_or_record_trust(store, TrustRecordKind::kSshHostKeys, "gw1:22",
                                     "SHA256:planted", started + kLimit);
      });
      if (checking.wait_for(kLimit + 5s) != std::future_status::ready) {
        ADD_FAILURE() << "the check hangs";
        testing::release_fifo(store);
      }
      const Result<bool> result = checking.get();
      // The limit of 300 ms plus one second of slack: a refusal has to come within 1.3 seconds,
      // even where the lock is waited for.
      EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 1s);
      EXPECT_EQ(result.has_value() ? "(checked)" : result.error(),
                "Caskline trust store " + store.string() + plant.fault(store));
      // The search covers the case folder and not just the base, because the decoys that links
      // lead to lie beside the base.
      EXPECT_FALSE(testing::pin_written_below(case_folder, "SHA256:planted"));
    }
  }
  // Skipping only after the loops lets the plants that need no second account run first on every
  // road.
  if (!another_account)
    GTEST_SKIP() << "only root can plant as another account; the other plants passed";
}

}  // namespace
}  // namespace tessaryn::caskline
