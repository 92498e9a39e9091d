/*
 * Answers questions about the local process behind a client connection: its user, login session,
 * user namespace and executable. open_process pins the process with a pidfd, open_token then opens
 * its /proc folder, and image_path and open_image read through that folder, so they give ESRCH
 * until open_token has succeeded. is_the_client settles whether a process found by id is really
 * the connection's peer. Session questions go to sd-login by process id.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/os_error.h"
#include "platform/process_inspector.h"
#include "platform/socket_diag.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {
namespace {

// Takes both sign conventions: errno holds ENODATA where sd-login returns -ENODATA, and both give
// the same text.
std::string errno_text(int error) { return os_error_text(error < 0 ? -error : error); }

// A pidfd turns readable once its process has ended; unlike a signal 0 this
// needs no permission over the process.
bool process_alive(int pidfd) {
  pollfd wait{pidfd, POLLIN, 0};
  // A timeout of 0 makes this a look without waiting. A poll error is not 0 either, so it reads as
  // not alive.
  return ::poll(&wait, 1, 0) == 0;
}

// The free()-owned strings of sd-login.
struct SdText {
  char* text = nullptr;
  // free() accepts null, so a lookup that failed before setting text needs no special case.
  ~SdText() { std::free(text); }
};

// Borrows proc_ from the LinuxCallerProcess that made it and does not close it, so a token must
// not be used after that object is gone.
class LinuxCallerToken final : public CallerToken {
 public:
  LinuxCallerToken(ClientIdentity client, int proc_folder) : client_(client), proc_(proc_folder) {}

  Result<CallerUser> user() override {
    return CallerUser{client_.user_id, caller_account(client_).is_service_account};
  }

  Result<bool> is_app_container() override {
    struct stat theirs {
    }, ours{};
    // Flags of 0 follow the ns/user link to the namespace itself; device and inode together
    // identify it. A caller whose pair differs from ours lives in another user namespace.
    if (::fstatat(proc_, "ns/user", &theirs, 0) != 0) return fail(errno_text(errno));
    if (::stat("/proc/self/ns/user", &ours) != 0) return fail(errno_text(errno));
    return theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino;
  }

  Result<bool> has_interactive_group() override {
    SdText session;
    int r = ::sd_pid_get_session(pid(), &session.text);
    // Being outside a login session is an answer, not a failure; other errors are passed on.
    if (r == -ENODATA || r == -ENXIO) return false;
    if (r < 0) return fail(errno_text(r));
    SdText session_class;
    r = ::sd_session_get_class(session.text, &session_class.text);
    if (r < 0) return fail(errno_text(r));
    return std::string_view(session_class.text) == "user";
  }

  bool lacks_single_logon_session() override {
    SdText session;
    // Unlike has_interactive_group, this has no way to report an error, so a failed lookup counts
    // as having no session.
    return ::sd_pid_get_session(pid(), &session.text) < 0 || session.text == nullptr;
  }

  Result<std::string> session_id() override {
    SdText session;
    int r = ::sd_pid_get_session(pid(), &session.text);
    if (r < 0) return fail(errno_text(r));
    return std::string(session.text);
  }

 private:
  pid_t pid() const { return pid_t(client_.process_id); }

  ClientIdentity client_;
  int proc_;
};

class LinuxCallerProcess final : public CallerProcess {
 public:
  LinuxCallerProcess(ClientIdentity client, UniqueFd pidfd)
      : client_(client), pidfd_(std::move(pidfd)) {}

  Result<std::unique_ptr<CallerToken>> open_token() override {
    // The folder is opened once and kept, so later tokens share the descriptor.
    if (!proc_.valid()) {
      std::string path = fmt::format("/proc/{}", client_.process_id);
      UniqueFd folder{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (!folder.valid()) return fail(errno_text(errno));
      // Opened while the pidfd's process still lives, so the folder is its.
      if (!process_alive(pidfd_.get())) return fail(errno_text(ESRCH));
      // Stored only after the liveness check; a failed attempt leaves proc_ empty and the next
      // call starts afresh.
      proc_ = std::move(folder);
    }
    return std::make_unique<LinuxCallerToken>(client_, proc_.get());
  }

  Result<std::string> image_path() override {
    if (!proc_.valid()) return fail(errno_text(ESRCH));
    std::string buffer(4096, '\0');
    ssize_t length = ::readlinkat(proc_.get(), "exe", buffer.data(), buffer.size());
    if (length < 0) return fail(errno_text(errno));
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete. With 4096 bytes, 4095 is the longest length accepted.
    if (std::size_t(length) >= buffer.size()) return fail(errno_text(ENAMETOOLONG));
    buffer.resize(std::size_t(length));
    // An image that was deleted or replaced since the start is no installed file.
    constexpr std::string_view kDeleted = " (deleted)";
    if (buffer.ends_with(kDeleted)) return fail(errno_text(ENOENT));
    return buffer;
  }

  Result<UniqueFd> open_image() override {
    if (!proc_.valid()) return fail(errno_text(ESRCH));
    // The exe link leads to the image being run, not to whatever its path names now, so this can
    // open an image that image_path refuses as deleted.
    UniqueFd image(::openat(proc_.get(), "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!image.valid()) return fail(errno_text(errno));
    return image;
  }

  // A process opened by id is the client only if it holds the connection's
  // client end, and only if it still lives after the look (so the /proc
  // entry read was the pidfd's process).
  bool is_the_client(std::chrono::steady_clock::time_point deadline) override {
    // A client that came with a process handle skips the socket search and needs just the liveness
    // look below.
    if (!proven_ && client_.process_handle < 0) {
      if (client_.connection < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      auto client_end = detail::unix_peer_socket_inode(client_.connection);
      if (!client_end) return false;
      auto held = detail::holds_socket(pid_t(client_.process_id), *client_end, deadline);
      // A failed or negative search leaves proven_ false, so a later call with time left searches
      // again.
      if (!held || !*held) return false;
    }
    // The search result is remembered, while liveness is asked anew on each call.
    proven_ = true;
    return process_alive(pidfd_.get());
  }

 private:
  ClientIdentity client_;
  UniqueFd pidfd_;
  UniqueFd proc_;
  bool proven_ = false;
};

class LinuxProcessInspector final : public ProcessInspector {
 public:
  Result<std::unique_ptr<CallerProcess>> open_process(const ClientIdentity& client) override {
    if (client.process_id <= 0) return fail(errno_text(ESRCH));
    UniqueFd pidfd;
    if (client.process_handle >= 0) {
      // Duplicated so that this object owns a descriptor of its own and the caller's handle stays
      // open.
      pidfd.reset(::fcntl(client.process_handle, F_DUPFD_CLOEXEC, 0));
    } else {
      // Opened by id only: the id may have passed to another process since
      // the connect, which is_the_client tells.
      pidfd.reset(int(::syscall(SYS_pidfd_open, pid_t(client.process_id), 0)));
      if (pidfd.valid()) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    }
    if (!pidfd.valid()) return fail(errno_text(errno));
    // A pidfd can be had for a process that has ended but is not yet reaped, so opening one does
    // not prove that it runs.
    if (!process_alive(pidfd.get())) return fail(errno_text(ESRCH));
    return std::make_unique<LinuxCallerProcess>(client, std::move(pidfd));
  }

  bool is_session_active(const std::string& session_id) override {
    SdText state;
    // A failed lookup counts as not active, and the && keeps a null text from reaching
    // string_view.
    return ::sd_session_get_state(session_id.c_str(), &state.text) >= 0 &&
           std::string_view(state.text) == "active";
  }
};

}  // namespace

std::uint64_t client_end_lookups() { return detail::unix_peer_socket_lookups(); }

std::unique_ptr<ProcessInspector> make_process_inspector() {
  return std::make_unique<LinuxProcessInspector>();
}

}  // namespace tessaryn::platform
