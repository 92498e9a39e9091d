#include "caskline/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "test_files.h"

namespace tessaryn::caskline {
namespace {

namespace fs = std::filesystem;

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/caskline-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ / "a" / "b" / "caskline-tofu-v1.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string file_text() const { return tessaryn::testing::read_file(path_); }
  void write_file(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), 0600);
  }
  Result<bool> check(TrustRecordKind kind, const std::string& key, const std::string& print) {
    return check_or_record_trust(path_, kind, key, print);
  }

  fs::path root_, path_;
};

TEST_F(TrustStoreTest, FirstUseCreatesFoldersAndFile) {
  ASSERT_EQ(check(TrustRecordKind::kSshHostKeys, "gw1:22", "SHA256:abc"), true);
  EXPECT_EQ(file_text(),
            "{\n  \"schema_version\": 1,\n  \"ssh_host_keys\": {\n    \"gw1:22\": \"SHA256:abc\"\n  },\n"
            "  \"tls_certificates\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "caskline-tofu-v1.json");  // no temporary file left
  }
}

TEST_F(TrustStoreTest, RecordedFingerprintsAreComparedNeverReplaced) {
  ASSERT_EQ(check(TrustRecordKind::kSshHostKeys, "k", "SHA256:one"), true);
  const auto before = fs::last_write_time(path_);
  const std::string text = file_text();
  EXPECT_EQ(check(TrustRecordKind::kSshHostKeys, "k", "SHA256:one"), true);
  EXPECT_EQ(check(TrustRecordKind::kSshHostKeys, "k", "SHA256:two"), false);
  EXPECT_EQ(file_text(), text);
  EXPECT_EQ(fs::last_write_time(path_), before);
  // The maps are independent.
  EXPECT_EQ(check(TrustRecordKind::kTlsCertificates, "k", "SHA256:two"), true);
  EXPECT_EQ(check(TrustRecordKind::kSshHostKeys, "k", "SHA256:two"), false);
}

TEST_F(TrustStoreTest, NewKeysAreWrittenInKeyOrder) {
  write_file(R"({"ssh_host_keys":{"z":"1","a":"2"},"schema_version":1})");
  ASSERT_EQ(check(TrustRecordKind::kSshHostKeys, "m", "3"), true);
  EXPECT_EQ(file_text(),
            "{\n  \"schema_version\": 1,\n  \"ssh_host_keys\": {\n    \"a\": \"2\",\n    \"m\": \"3\",\n"
            "    \"z\": \"1\"\n  },\n  \"tls_certificates\": {}\n}");
}

TEST_F(TrustStoreTest, InvalidStoresFailAndStayUnchanged) {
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
    EXPECT_EQ(file_text(), c.text);
  }
}

TEST_F(TrustStoreTest, ArrayFormAndRepeatedMapKeys) {
  auto records = read_trust_records("[1]");
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->schema_version, 1u);
  EXPECT_TRUE(records->ssh_host_keys.empty());
  records = read_trust_records(R"( {"schema_version":1,"tls_certificates":{"k":"a","k":"b"}} )");
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->tls_certificates.at("k"), "b");
  EXPECT_FALSE(read_trust_records("[1,{},{},{}]").has_value());
}

TEST_F(TrustStoreTest, StoreOthersCanWriteIsRefused) {
  write_file(R"({"schema_version":1})");
  ::chmod(path_.c_str(), 0666);
  auto result = check(TrustRecordKind::kSshHostKeys, "k", "f");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Caskline trust store is writable by other users");
}

TEST_F(TrustStoreTest, ConcurrentRecordersLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      EXPECT_EQ(check(TrustRecordKind::kSshHostKeys, "key" + std::to_string(i), "f"), true);
    });
  }
  for (auto& t : threads) t.join();
  auto records = read_trust_records(file_text());
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->ssh_host_keys.size(), 8u);
}

TEST(TrustStorePath, Resolution) {
  ::setenv("TESSARYN_CASKLINE_TRUST_STORE", "/x/store.json", 1);
  EXPECT_EQ(resolve_trust_store_path(), fs::path("/x/store.json"));
  ::setenv("TESSARYN_CASKLINE_TRUST_STORE", "", 1);
  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(resolve_trust_store_path(), fs::path("/pd/Tessaryn/trust/caskline-tofu-v1.json"));
  ::unsetenv("ProgramData");
  ::unsetenv("TESSARYN_CASKLINE_TRUST_STORE");
  EXPECT_EQ(resolve_trust_store_path().filename(), "caskline-tofu-v1.json");
  EXPECT_EQ(check_or_record_trust("", TrustRecordKind::kSshHostKeys, "k", "f").error(),
            "trust store path has no parent");
}

}  // namespace
}  // namespace tessaryn::caskline
