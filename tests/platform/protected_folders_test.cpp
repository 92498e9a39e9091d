/*
 * Checks how the service's folders and files are created, repaired and verified, on a temporary
 * machine root where a script plays icacls.exe. A test prepares paths, calls one of the functions
 * and then compares either the mode, owner and ACL that result or the error text, which is empty
 * on success. The fixture installs the tool before each test; a test that needs a failure or a
 * record of the calls replaces it with a fake that logs its arguments and exits with chosen codes.
 * The log and run folders are repaired on each call, while an existing state folder is only
 * verified, and the tests keep the two apart.
 */
#include "platform/protected_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "error_text.h"
#include "scoped_variable.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using testing::error_text;

// What the tests compare about a path, gathered in one value so that a single check covers the
// mode, the owner and the presence of an ACL.
struct Protection {
  mode_t mode;
  uid_t owner;
  bool acl;
  friend bool operator==(const Protection&, const Protection&) = default;
};
std::ostream& operator<<(std::ostream& out, const Protection& p) {
  // The mode is printed in octal and the owner in decimal, as in "600 owner 0 +acl". std::oct
  // stays in force until std::dec, so without the switch the owner would come out in octal too.
  return out << std::oct << p.mode << std::dec << " owner " << p.owner << (p.acl ? " +acl" : "");
}

Protection protection_of(const fs::path& path) {
  // lstat and lgetxattr do not follow links, so a symlink is described itself and not its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // With a null buffer the call only returns the size of the attribute, or -1 when there is none
  // or the file system has no such attributes. The default ACL belongs to folders and is passed on
  // to what is created in them.
  bool acl = ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 ||
             ::lgetxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: a folder's 040700
  // becomes 0700, while an extra setgid bit would still show as a difference.
  return {st.st_mode & 07777, st.st_uid, acl};
}

// The expected owner is whichever account runs the tests, so they work with or without root.
Protection protected_folder() { return {0700, ::geteuid(), false}; }
Protection protected_file() { return {0600, ::geteuid(), false}; }

using testing::read_file;

// False when the file system has no POSIX ACLs.
bool add_acl_entry(const fs::path& path) {
  // A named user entry makes the mask entry m compulsory. The mask then appears as the group bits
  // of the mode, so a path with this ACL shows 0740.
  acl_t acl = ::acl_from_text("u::rwx,u:4242:r--,g::---,m::r--,o::---");
  int rc = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  ::acl_free(acl);
  return rc == 0;
}

// Presents chosen paths as reparse points that are no links (cloud
// placeholders and the like), which Linux cannot produce.
class PlaceholderMetadata final : public PathMetadataReader {
 public:
  explicit PlaceholderMetadata(std::set<fs::path> placeholders)
      : placeholders_(std::move(placeholders)) {}
  // The real metadata is read first and only the one flag is changed, so every other field stays
  // true and a failed read is passed on as it is. Paths are matched exactly as they were given.
  Result<platform::PathMetadata, std::error_code> read(const fs::path& path) const override {
    auto metadata = platform::system_path_metadata().read(path);
    if (metadata && placeholders_.contains(path)) metadata->plain_reparse_point = true;
    return metadata;
  }

 private:
  std::set<fs::path> placeholders_;
};

// Each test gets a new object of this class and with it a machine of its own, so paths and
// recorded calls do not carry over from one test to the next.
class ProtectedFolders : public ::testing::Test {
 protected:
  void SetUp() override { machine_.install_icacls(); }
  fs::path product() const { return machine_.root() / "var/lib/Tessaryn"; }
  fs::path calls() const { return machine_.root() / "icacls-calls"; }
  // An icacls.exe that notes each call and exits with the code given per step.
  void install_fake_icacls(int owner, int reset, int grant) const {
    // The path is $1, so $2 tells the step. The grant call has /inheritance:r in that place and
    // falls to the last branch. The call is noted before the exit, so failing steps are recorded
    // as well, and nothing is done to the path itself.
    machine_.install_script("icacls.exe", "echo \"$*\" >> '" + calls().string() +
                                              "'\ncase \"$2\" in\n" + "  /setowner) exit " +
                                              std::to_string(owner) + ";;\n" + "  /reset) exit " +
                                              std::to_string(reset) + ";;\n" + "  *) exit " +
                                              std::to_string(grant) + ";;\nesac");
  }
  testing::TemporaryMachine machine_;
};

TEST_F(ProtectedFolders, LogPathIsCreatedProtected) {
  fs::path log = prepare_service_log_path().value();
  EXPECT_EQ(log, product() / "logs/vpn-service.log");
  EXPECT_EQ(protection_of(product()), protected_folder());
  EXPECT_EQ(protection_of(product() / "logs"), protected_folder());
  EXPECT_EQ(protection_of(log), protected_file());
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST_F(ProtectedFolders, LooseFoldersAndFilesAreRepairedOnEveryCall) {
  fs::create_directories(product() / "logs");
  fs::path log = product() / "logs/vpn-service.log";
  std::ofstream(log) << "kept\n";
  ::chmod(product().c_str(), 0777);
  ::chmod((product() / "logs").c_str(), 0755);
  ::chmod(log.c_str(), 0666);
  // The results are not needed: where ACLs are not supported, the test still checks that the modes
  // are repaired.
  add_acl_entry(log);
  add_acl_entry(product());
  ASSERT_TRUE(prepare_service_log_path().has_value());
  EXPECT_EQ(protection_of(product()), protected_folder());
  EXPECT_EQ(protection_of(product() / "logs"), protected_folder());
  EXPECT_EQ(protection_of(log), protected_file());
  EXPECT_EQ(read_file(log), "kept\n");  // appended to, never truncated

  // The first call creates the folder. It is then loosened to 0755 and the second call has to
  // bring it back to 0700.
  fs::path run = prepare_run_directory().value();
  EXPECT_EQ(run, product() / "run");
  ::chmod(run.c_str(), 0755);
  ASSERT_TRUE(prepare_run_directory().has_value());
  EXPECT_EQ(protection_of(run), protected_folder());
}

TEST_F(ProtectedFolders, LinkedProductFolderIsRejectedAfterCreation) {
  // The target has mode 0755, which protecting it would turn into 0700. That it keeps this mode
  // and stays empty shows that nothing was done through the link.
  fs::path elsewhere = machine_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_directories(product().parent_path());
  fs::create_directory_symlink(elsewhere, product());
  EXPECT_EQ(error_text(prepare_service_log_path()), "protected directory link rejected");
  EXPECT_EQ(error_text(prepare_state_directory()), "protected directory link rejected");
  EXPECT_EQ(protection_of(elsewhere).mode, 0755u);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ProtectedFolders, MountPointIsALink) {
  // /proc is no symlink but a folder with another file system mounted on it, and it is refused
  // with the same text as a link.
  EXPECT_EQ(error_text(reject_link_or_reparse_point("/proc")), "protected directory link rejected");
  EXPECT_EQ(error_text(reject_link_or_reparse_point(machine_.root() / "missing")),
            "protected directory metadata is unavailable");
}

TEST_F(ProtectedFolders, EachFailingToolStepHasItsText) {
  struct Case {
    int owner, reset, grant;
    const char* folder_error;
    const char* file_error;
  };
  // One step fails in each of the first three rows, and the error must name that step. The last
  // row lets all of them succeed, which gives an empty text.
  const Case cases[] = {
      {5, 0, 0, "protected directory owner update failed", "protected file owner update failed"},
      {0, 5, 0, "protected directory ACL reset failed", "protected file ACL reset failed"},
      {0, 0, 5, "protected directory ACL update failed", "protected file ACL update failed"},
      {0, 0, 0, "", ""},
  };
  fs::path folder = machine_.root() / "folder", file = machine_.root() / "file";
  std::ofstream(file) << "x";
  for (const Case& c : cases) {
    install_fake_icacls(c.owner, c.reset, c.grant);
    EXPECT_EQ(error_text(ensure_protected_directory_acl(folder)), c.folder_error);
    EXPECT_EQ(error_text(protect_file_acl(file)), c.file_error);
  }
  // The system's exact command lines, in order.
  std::string expected;
  // Only the last row gets through all three steps, for the folder and then for the file, which
  // makes six lines. (OI)(CI) passes a grant on to the files and folders below, so it appears for
  // the folder only.
  for (const char* path : {"folder", "file"}) {
    bool is_folder = std::string(path) == "folder";
    std::string p = (machine_.root() / path).string();
    expected += p + " /setowner *S-1-5-18\n" + p + " /reset\n" + p + " /inheritance:r /grant:r " +
                (is_folder ? "*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F\n"
                           : "*S-1-5-18:F *S-1-5-32-544:F\n");
  }
  std::string all = read_file(calls());
  // The fake appends to one record, so the calls of the earlier rows come first and only the end
  // is compared.
  EXPECT_TRUE(all.ends_with(expected)) << all;
  // The fake of the last row is still installed and succeeds. This call comes after the record was
  // read, so its own line does not disturb the comparison.
  EXPECT_EQ(error_text(reset_path_acl(file, "protected file")), "");
}

TEST_F(ProtectedFolders, MissingOrUntrustedToolFailsLikeAFailingOne) {
  // A tool that cannot be started is reported like a failure of the first step, the owner update.
  fs::remove(machine_.system32() / "icacls.exe");
  EXPECT_EQ(error_text(ensure_protected_directory_acl(machine_.root() / "d")),
            "protected directory owner update failed");
  install_fake_icacls(0, 0, 0);
  ::chmod((machine_.system32() / "icacls.exe").c_str(), 0777);
  EXPECT_EQ(error_text(ensure_protected_directory_acl(machine_.root() / "d")),
            "protected directory owner update failed");
  // The fake would have succeeded and noted its call, so the absent record shows that a tool
  // anyone may write to was not run at all.
  EXPECT_FALSE(fs::exists(calls()));
}

TEST_F(ProtectedFolders, StateFolderIsCreatedOnceThenOnlyVerified) {
  fs::path state = prepare_state_directory().value();
  EXPECT_EQ(state, product() / "state");
  EXPECT_EQ(protection_of(state), protected_folder());

  // A correct existing state folder is left alone: icacls only sees the product folder.
  install_fake_icacls(0, 0, 0);
  ASSERT_TRUE(prepare_state_directory().has_value());
  // The fake notes every path it is given, so this would find the state folder if any step had
  // been applied to it.
  EXPECT_EQ(read_file(calls()).find(state.string()), std::string::npos);

  // Anything else is reported and not repaired.
  ::chmod(state.c_str(), 0750);
  EXPECT_EQ(error_text(prepare_state_directory()), "protected path DACL mismatch");
  EXPECT_EQ(protection_of(state).mode, 0750u);
  ::chmod(state.c_str(), 0700);
  // Skipped on a file system without ACLs, where there would be nothing to find.
  if (add_acl_entry(state)) {
    EXPECT_EQ(error_text(prepare_state_directory()), "protected path DACL mismatch");
    EXPECT_TRUE(protection_of(state).acl);
  }
}

TEST_F(ProtectedFolders, StateFolderOfTheWrongKind) {
  fs::path file = machine_.root() / "state-file", link = machine_.root() / "state-link";
  std::ofstream(file) << "x";
  fs::create_directory_symlink(machine_.root(), link);
  EXPECT_EQ(error_text(ensure_protected_state_directory(file)),
            "protected directory type rejected");
  // The link leads to a real folder, but the link itself is judged and not what it points at.
  EXPECT_EQ(error_text(ensure_protected_state_directory(link)),
            "protected directory type rejected");
  // Below a plain file the lookup fails with ENOTDIR, not ENOENT, so this is reported and not
  // taken for a folder that has yet to be created.
  EXPECT_EQ(error_text(ensure_protected_state_directory(file / "below")),
            "protected directory metadata is unavailable");
  // Only root may give a folder to another account. Its mode is the right 0700, so the owner alone
  // makes it fail.
  if (::geteuid() == 0) {
    fs::path foreign = machine_.root() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_EQ(error_text(verify_protected_state_directory(foreign)),
              "protected path DACL is unavailable");
  }
}

TEST_F(ProtectedFolders, StateFiles) {
  fs::path state = prepare_state_directory().value();
  fs::path slot = state / "slot-a.json";
  std::ofstream(slot) << "{}";
  ::chmod(slot.c_str(), 0644);
  // Verifying reports the 0644 and leaves it; protecting then sets 0600, after which the same
  // check passes.
  EXPECT_EQ(error_text(verify_protected_state_file(slot)), "protected path DACL mismatch");
  ASSERT_EQ(error_text(protect_state_file(slot)), "");
  EXPECT_EQ(protection_of(slot), protected_file());
  EXPECT_EQ(error_text(verify_protected_state_file(slot)), "");

  fs::path link = state / "slot-b.json";
  fs::create_symlink(slot, link);
  // A FIFO, socket or device is no file of the service, whoever owns it.
  fs::path fifo = state / "slot-a.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    const char* error;
  };
  // The link's target was protected just above and would pass, so the link is refused for its own
  // type. Verifying and protecting must give the same text for each row.
  const Case cases[] = {
      {link, "protected file type rejected"},
      {state, "protected file type rejected"},
      {fifo, "protected file type rejected"},
      {state / "missing.json", "protected file metadata is unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(verify_protected_state_file(c.path)), c.error) << c.path;
    EXPECT_EQ(error_text(protect_state_file(c.path)), c.error) << c.path;
  }
  // Both paths pass without this reader, so the flag alone causes the refusals below. The text
  // speaks of a directory even when the path is a file.
  PlaceholderMetadata placeholders({slot, state});
  EXPECT_EQ(error_text(verify_protected_state_file(slot, placeholders)),
            "protected directory reparse point rejected");
  EXPECT_EQ(error_text(protect_state_file(slot, placeholders)),
            "protected directory reparse point rejected");
  EXPECT_EQ(error_text(verify_protected_state_directory(state, placeholders)),
            "protected directory reparse point rejected");
}

TEST_F(ProtectedFolders, RuntimeFiles) {
  fs::path run = prepare_run_directory().value();
  fs::path log = run / "engine.log";
  std::ofstream(log) << "previous run";
  ::chmod(log.c_str(), 0644);
  {
    // Existing content has to go: writing "new" over "previous run" without truncating would leave
    // "newvious run". The descriptor must also be write-only and blocking, since a child does not
    // expect its output to fail with EAGAIN.
    platform::UniqueFd fd = create_protected_runtime_file(log).value();
    // What a child writes to through the descriptor is an ordinary one.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_WRONLY);
    ASSERT_EQ(::write(fd.get(), "new", 3), 3);
  }
  EXPECT_EQ(read_file(log), "new");
  EXPECT_EQ(protection_of(log), protected_file());

  // A failed protection takes the file away again.
  install_fake_icacls(0, 0, 5);
  // Only the third step fails here, so the file already exists by then and has to be removed
  // again.
  EXPECT_EQ(error_text(create_protected_runtime_file(run / "other.log")),
            "protected file ACL update failed");
  EXPECT_FALSE(fs::exists(run / "other.log"));

  // A planted link is not followed, and what it points at is untouched.
  fs::path victim = machine_.root() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, run / "planted.log");
  EXPECT_EQ(error_text(create_protected_runtime_file(run / "planted.log")),
            "protected runtime file creation failed");
  EXPECT_EQ(read_file(victim), "precious");
  // A missing parent folder gives the same text as the planted link, and the caller cannot tell
  // the two apart by it.
  EXPECT_EQ(error_text(create_protected_runtime_file(machine_.root() / "no/such/folder/x")),
            "protected runtime file creation failed");

  // A planted FIFO with a reader waiting is refused, not written to.
  const fs::path fifo = run / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return although nobody writes yet. With a reader present, opening
  // the FIFO for writing would succeed, so the refusal has to come from looking at the kind of
  // file.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(error_text(create_protected_runtime_file(fifo)),
            "protected runtime file creation failed");
  ::close(reader);
}

TEST_F(ProtectedFolders, LogFileThatIsAFolderOrALink) {
  // The folder takes the log file's own name, so it cannot be opened for writing. It is empty,
  // which is why the plain remove below is enough before the link takes its place.
  fs::create_directories(product() / "logs/vpn-service.log");
  EXPECT_EQ(error_text(prepare_service_log_path()), "protected log file creation failed");
  fs::remove(product() / "logs/vpn-service.log");
  fs::path victim = machine_.root() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, product() / "logs/vpn-service.log");
  EXPECT_EQ(error_text(prepare_service_log_path()), "protected log file creation failed");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST(ProtectedFoldersWithoutMachine, UnavailableProgramData) {
  // A relative path is not accepted as the root. This test does without the fixture, so no
  // temporary machine stands behind the variable, and all three functions must report the same
  // missing base folder.
  testing::ScopedVariable root("TESSARYN_PLATFORM_ROOT", "relative");
  EXPECT_EQ(error_text(prepare_service_log_path()), "Windows ProgramData directory is unavailable");
  EXPECT_EQ(error_text(prepare_run_directory()), "Windows ProgramData directory is unavailable");
  EXPECT_EQ(error_text(prepare_state_directory()), "Windows ProgramData directory is unavailable");
}

}  // namespace
}  // namespace tessaryn::platform
