#pragma once

// What another account (nobody), or a stray process, could have put where
// the tunnel client keeps its pins, and the refusal each must meet: the
// store's own tests and the session's run the same table.
//
// Every plant is made for a store at <base>/Tessaryn/trust/caskline-tofu-v1.json
// whose base is a folder like /tmp: any account may add to it (nobody
// included), none may rename or remove what is not its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "another_account.h"
#include "caskline/trust_store.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace tessaryn::caskline::testing {

namespace fs = std::filesystem;

// A folder of its own for one case: <case>/shared is the base, and <case>
// holds the decoys that links lead to. Nobody reaches it when the folders
// above <case> let others pass.
inline fs::path make_shared_base(const fs::path& case_folder) {
  fs::create_directories(case_folder);
  fs::permissions(case_folder, fs::perms(0755));
  const fs::path base = case_folder / "shared";
  fs::create_directory(base);
  fs::permissions(base, fs::perms(01777));
  return base;
}

inline fs::path store_below(const fs::path& base) {
  return base / "Tessaryn" / "trust" / "caskline-tofu-v1.json";
}

// Tessaryn/trust made as the client would make them.
inline void make_own_folders(const fs::path& store) {
  for (const fs::path& folder : {store.parent_path().parent_path(), store.parent_path()}) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0700));
  }
}

struct TrustStorePlant {
  const char* name;
  bool needs_another_account;
  // Puts the plant in place; what it answers stays held while the store is
  // checked (a lock). `case_folder` is the base's parent.
  std::function<platform::UniqueFd(const fs::path& store, const fs::path& case_folder)> plant;
  // What the refusal says after "Caskline trust store <store>".
  std::function<std::string(const fs::path& store)> fault;
};

inline std::vector<TrustStorePlant> trust_store_plants() {
  using platform::UniqueFd;
  const auto tessaryn = [](const fs::path& store) { return store.parent_path().parent_path(); };
  return {
      {"a folder another account made first, open to all", true,
       [tessaryn](const fs::path& store, const fs::path&) {
         const std::string made = tessaryn(store).string();
         const std::string inner = (tessaryn(store) / "trust").string();
         EXPECT_EQ(
             tessaryn::testing::as_another_account([&] {
               ::umask(0);
               return ::mkdir(made.c_str(), 0777) == 0 && ::mkdir(inner.c_str(), 0777) == 0 ? 0 : 1;
             }),
             0);
         return UniqueFd();
       },
       [tessaryn](const fs::path& store) {
         return ": folder " + tessaryn(store).string() + " belongs to another account (uid 65534)";
       }},
      {"a link another account put on the way, to a folder of ours", true,
       [tessaryn](const fs::path& store, const fs::path& case_folder) {
         const fs::path decoy = case_folder / "decoy";
         fs::create_directories(decoy / "trust");
         const std::string target = decoy.string();
         const std::string link = tessaryn(store).string();
         EXPECT_EQ(tessaryn::testing::as_another_account(
                       [&] { return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }),
                   0);
         return UniqueFd();
       },
       [tessaryn](const fs::path& store) {
         return ": link " + tessaryn(store).string() + " belongs to another account (uid 65534)";
       }},
      {"a folder of ours that other accounts may write", false,
       [tessaryn](const fs::path& store, const fs::path&) {
         make_own_folders(store);
         fs::permissions(tessaryn(store), fs::perms(0777));
         return UniqueFd();
       },
       [tessaryn](const fs::path& store) {
         return ": folder " + tessaryn(store).string() +
                " may be written by other accounts (mode 0777)";
       }},
      {"a FIFO at the store's name", false,
       [](const fs::path& store, const fs::path&) {
         make_own_folders(store);
         EXPECT_EQ(::mkfifo(store.c_str(), 0600), 0);
         return UniqueFd();
       },
       [](const fs::path&) { return std::string(" is not a regular file"); }},
      {"a link at the store's name, to an empty store", false,
       [](const fs::path& store, const fs::path& case_folder) {
         make_own_folders(store);
         const fs::path decoy = case_folder / "decoy.json";
         std::ofstream(decoy) << R"({"schema_version":1})";
         fs::permissions(decoy, fs::perms(0600));
         fs::create_symlink(decoy, store);
         return UniqueFd();
       },
       [](const fs::path&) { return std::string(" is a link, which is not followed"); }},
      {"a lock on the store's folder held past the time limit", false,
       [](const fs::path& store, const fs::path&) {
         make_own_folders(store);
         auto lock = platform::lock_folder(store.parent_path());
         EXPECT_TRUE(lock.has_value());
         return lock ? std::move(*lock) : UniqueFd();
       },
       [](const fs::path&) {
         return std::string(" was locked by another process for the whole time limit");
       }},
      {"a store larger than its limit", false,
       [](const fs::path& store, const fs::path&) {
         make_own_folders(store);
         // Valid records, padded: only the size is wrong with it.
         std::string text = R"({"schema_version":1})";
         text.resize(kTrustStoreSizeLimit + 1, ' ');
         std::ofstream(store) << text;
         fs::permissions(store, fs::perms(0600));
         return UniqueFd();
       },
       [](const fs::path&) {
         return " is larger than " + std::to_string(kTrustStoreSizeLimit) + " bytes";
       }},
  };
}

// Lets a reader held in the open of a FIFO at the store's name go on (it
// then reads an empty file), so a check that hangs there can end.
inline void release_fifo(const fs::path& store) {
  struct stat status {};
  if (::lstat(store.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  const int writer = ::open(store.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
}

// Whether `fingerprint` was written into any regular file below `folder`.
inline bool pin_written_below(const fs::path& folder, std::string_view fingerprint) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    std::ifstream file(it->path());
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (text.find(fingerprint) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tessaryn::caskline::testing
