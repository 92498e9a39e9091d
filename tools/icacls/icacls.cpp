// icacls.exe: the access-list tool the service runs on its protected folders
// and files. It accepts exactly the command lines the service passes:
//
//   icacls.exe PATH /setowner *S-1-5-18
//   icacls.exe PATH /setowner *S-1-5-32-544
//   icacls.exe PATH /reset
//   icacls.exe PATH /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F
//   icacls.exe PATH /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F
//
// and acts on PATH through a descriptor opened without following a link (a
// link is refused). On Linux, "owner LocalSystem" is the account the tool runs
// as (the service's), "owner Administrators" is root (uid 0, gid 0), which
// only root may give, resetting drops every POSIX ACL entry (nothing is
// inherited here), and granting full access to LocalSystem and Administrators
// only is mode 0700 (folder form) or 0600 (file form) without ACL entries.
// Exit codes as the real tool's: 0 done, 2 not found, 5 access denied,
// 87 a command line it does not accept, 1 anything else.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file_security.h"
#include "platform/security_descriptor.h"

namespace {

using namespace tessaryn::platform;

constexpr int kInvalidParameter = 87;

enum class Step { kSetOwner, kSetOwnerAdministrators, kReset, kGrantFolder, kGrantFile };

bool parse(const std::vector<std::string_view>& args, Step& step) {
  using List = std::vector<std::string_view>;
  if (args.size() < 2 || args[0].empty()) return false;
  List rest(args.begin() + 1, args.end());
  if (rest == List{"/setowner", "*S-1-5-18"}) {
    step = Step::kSetOwner;
  } else if (rest == List{"/setowner", "*S-1-5-32-544"}) {
    step = Step::kSetOwnerAdministrators;
  } else if (rest == List{"/reset"}) {
    step = Step::kReset;
  } else if (rest ==
             List{"/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}) {
    step = Step::kGrantFolder;
  } else if (rest == List{"/inheritance:r", "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F"}) {
    step = Step::kGrantFile;
  } else {
    return false;
  }
  return true;
}

int exit_code_of(std::error_code error) {
  switch (error.value()) {
    case ENOENT:
    case ENOTDIR:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    default:
      return 1;
  }
}

int report(std::string_view path, std::error_code error) {
  fmt::print(stderr, "{}: {}\nSuccessfully processed 0 files; Failed processing 1 files\n", path,
             error.message());
  return exit_code_of(error);
}

tessaryn::Result<void, std::error_code> run(Step step, int fd) {
  switch (step) {
    case Step::kSetOwner:
      return set_owner_to_service_account(fd);
    case Step::kSetOwnerAdministrators:
      return set_owner_to_administrators(fd);
    case Step::kReset:
      return remove_acl_entries(fd);
    case Step::kGrantFolder:
    case Step::kGrantFile: {
      auto dacl =
          parse_sddl(step == Step::kGrantFolder ? kProtectedFolderSddl : kProtectedFileSddl);
      if (!dacl) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
      return apply_protected_dacl(fd, *dacl);
    }
  }
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Step step{};
  if (!parse(args, step)) {
    fmt::print(stderr,
               "Invalid parameter: this icacls.exe accepts only the service's command lines\n");
    return kInvalidParameter;
  }
  std::string_view path = args[0];
  auto fd = open_path_no_follow(std::string(path));
  if (!fd) return report(path, fd.error());
  struct stat st {};
  if (::fstatat(fd->get(), "", &st, AT_EMPTY_PATH) != 0)
    return report(path, std::error_code(errno, std::generic_category()));
  if (S_ISLNK(st.st_mode))
    return report(path, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if (auto done = run(step, fd->get()); !done) return report(path, done.error());
  fmt::print("processed file: {}\nSuccessfully processed 1 files; Failed processing 0 files\n",
             path);
  return 0;
}
