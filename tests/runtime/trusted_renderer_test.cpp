/*
 * Runs the renderer launcher against a test double in place of Java, and checks the helpers around
 * it: command line, environment block, frames and the clearing of the work folder. A test writes a
 * script that tells the double how to behave, then launches it and compares either the reply or
 * the kind of failure. The process tests cover confinement, size limits, the time limit and
 * recovery after a failed render. The folder tests need no process and build hostile folder trees
 * by hand.
 */
#include "runtime/trusted_renderer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/job.h"
#include "platform/unique_fd.h"
#include "temporary_folder.h"
#include "test_processes.h"

namespace tessaryn::runtime {
namespace {

using ::tessaryn::testing::process_alive;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses the stored length rather than a terminator, so zero bytes in a frame survive the
// conversion.
std::string text_of(const crypto::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

crypto::SecretBytes bytes_of(std::string_view text) {
  return crypto::SecretBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The renderer double in the place of the renderer's java.exe, with a script
// in the place of the jar. Each test writes the script it needs.
class RendererProcess : public ::testing::Test {
 protected:
  RendererProcess() {
    ::signal(SIGPIPE, SIG_IGN);  // as the service has it
    // Links in the temporary path are resolved first, because the report test compares this path
    // with the working folder the process itself sees.
    const fs::path root = fs::canonical(folder_.path());
    fs::create_directories(root / "work");
    ::chmod((root / "work").c_str(), 0700);
    renderer_.java_executable = TESSARYN_RENDERER_DOUBLE;
    renderer_.renderer_jar = root / "tessaryn-renderer.jar";
    renderer_.work_folder = root / "work";
    // Enough for the double to answer; the tests that wait for the limit to pass lower it to 500
    // ms.
    renderer_.timeout = 2s;
    renderer_.environment = {{"SystemRoot", "/windows"}, {"WINDIR", "/windows"}};
  }

  // The stream is a temporary, closed at the end of the statement, so the script is on disk before
  // a launch. Writing again replaces the earlier script.
  void script(std::string_view lines) { std::ofstream(renderer_.renderer_jar) << lines; }

  // Gives the reply text on success and a word for the failure otherwise, so that one table can
  // expect either. Failure kinds not named here come back as "other failure" and cannot pass for
  // an expected one.
  std::string outcome(std::string_view request = "{}") {
    auto reply = launch_renderer_process(renderer_, bytes_of(request));
    if (reply) return text_of(*reply);
    switch (reply.error()) {
      case RenderFailure::kRenderFailed:
        return "render_failed";
      case RenderFailure::kUnavailable:
        return "unavailable";
      case RenderFailure::kOutputRejected:
        return "output_rejected";
      default:
        return "other failure";
    }
  }

  testing::TemporaryFolder folder_;
  TrustedRenderer renderer_;
};

TEST_F(RendererProcess, RunsConfinedWithTheRealCommandLine) {
  script("mode=report\n");
  // The double reports on itself one line at a time. The searches below include the line ends, so
  // an extra argument, variable or descriptor makes them fail.
  const std::string report = outcome();
  EXPECT_NE(report.find("args=-Xms16m|-Xmx128m|-XX:-UsePerfData|-Djava.awt.headless=true|"
                        "-Dfile.encoding=UTF-8|-jar|" +
                        renderer_.renderer_jar.string() + "\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nenv=SystemRoot=/windows|WINDIR=/windows\n"), std::string::npos)
      << report;
  // Only the three standard streams are open, so nothing the host had open leaked into the
  // renderer.
  EXPECT_NE(report.find("\nfds=0 1 2\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\ncwd=" + renderer_.work_folder.string() + "\n"), std::string::npos)
      << report;
  // Not one capability, and none to regain, even when the service is root.
  EXPECT_NE(report.find("\ncaps=CapInh=0000000000000000 CapPrm=0000000000000000 "
                        "CapEff=0000000000000000 CapBnd=0000000000000000 "
                        "CapAmb=0000000000000000\n"),
            std::string::npos)
      << report;
}

TEST_F(RendererProcess, RequestArrivesAsOneFrame) {
  script("mode=echo\n");
  // 200 KiB is more than a Linux pipe holds by default, so the host has to go on writing while the
  // double reads.
  std::string request(200 * 1024, 'r');
  request.front() = '{';
  request.back() = '}';
  EXPECT_EQ(outcome(request), request);
}

// A reply of 1048576 bytes is the largest that passes; a larger, empty or incomplete one is
// rejected, as is a flood on standard error. For "fork" and "raise_limit" the reply itself tells
// that the attempt was refused.
TEST_F(RendererProcess, OutputRules) {
  struct Case {
    const char* script;
    std::string expected;
  };
  const Case cases[] = {
      {"mode=empty\n", "output_rejected"},
      {"mode=short_frame\n", "output_rejected"},
      {"mode=full_frame\n", std::string(1048576, 'x')},
      {"mode=over_frame\n", "output_rejected"},
      {"mode=stderr_flood\n", "output_rejected"},
      {"mode=exit1\n", "render_failed"},
      {"mode=fork\n", "fork=refused"},
      {"mode=raise_limit\n", "raise=refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    const std::string got = outcome();
    // Compares inside EXPECT_TRUE and prints 80 characters at most, because a failed EXPECT_EQ
    // would print a reply of a mebibyte.
    EXPECT_TRUE(got == c.expected) << got.substr(0, 80);
  }
}

TEST_F(RendererProcess, NeverExitingIsKilledAndUnavailable) {
  const fs::path pid_file = folder_.path() / "renderer.pid";
  script("mode=hang\npid_file=" + pid_file.string() + "\n");
  renderer_.timeout = 500ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(), "unavailable");
  // The lower bound shows that the render was ended by its limit and not by an earlier failure.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  // Stays 0 when the file is missing or empty, which the assertion below turns into a clear
  // failure instead of a check on a wrong process.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Checked at once, without waiting: the process must be gone by the time the launch returns.
  EXPECT_FALSE(process_alive(pid));
}

// Something that outlives the kill with the renderer's output pipes open
// (here: the test itself, handed them) holds the render no longer than its
// limit plus the kill wait.
TEST_F(RendererProcess, PipesKeptOpenPastTheKillEndTheRenderAtItsDeadline) {
  const fs::path socket_path = folder_.path() / "hand.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which comes from the zeroed address because copy()
  // writes none.
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  socket_path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Filled by the taker thread and read here only after that thread is joined, so it needs no
  // lock.
  std::vector<int> held;
  std::thread taker([&] {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    char byte;
    // Room for two descriptors, aligned because the buffer is read through cmsghdr pointers.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // One ordinary byte travels with the descriptors, hence the expected result of 1. The flag
    // marks the received descriptors close-on-exec.
    if (::recvmsg(peer, &message, MSG_CMSG_CLOEXEC) == 1) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        // The payload length divided by the size of an int: two descriptors give 8 bytes and so a
        // count of 2.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          // Copied byte by byte because the payload need not be aligned for an int.
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          held.push_back(fd);
        }
      }
    }
    ::close(peer);
  });

  script("mode=hand_out\nhand_out=" + socket_path.string() + "\n");
  renderer_.timeout = 500ms;
  const auto started = std::chrono::steady_clock::now();
  // Runs on a thread of its own so that the wait can be bounded. The future's destructor and get()
  // both block until the render ends, which is why the pipes are closed before either is reached.
  auto render = std::async(std::launch::async, [&] { return outcome(); });
  // The render's limit, the wait after the kill, and five seconds of slack for a slow machine.
  const auto bound = renderer_.timeout + platform::Job::kCloseWait + 5s;
  const bool ended = render.wait_for(bound) == std::future_status::ready;
  taker.join();
  // Let go of the pipes, so that a render still blocked comes back.
  for (int fd : held) ::close(fd);
  ::close(listener);
  EXPECT_TRUE(ended) << "the render outlived its limit plus the kill wait";
  EXPECT_EQ(render.get(), "unavailable");
  // Shows that the test really held both output pipes; without them the render would end in time
  // for another reason.
  EXPECT_EQ(held.size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
}

TEST_F(RendererProcess, ExitingWithoutReadingALargeRequestFails) {
  // The request is too large for the pipe, so the host is still writing when the double exits.
  // With SIGPIPE ignored this is a write error and not the end of the test process.
  script("mode=no_read\n");
  EXPECT_EQ(outcome(std::string(200 * 1024, 'r')), "render_failed");
  // And the host lives on to render again.
  script("mode=echo\n");
  EXPECT_EQ(outcome("{\"again\":1}"), "{\"again\":1}");
}

// The script in place would echo the request, so a process that did start would answer "{}"
// instead of "render_failed".
TEST_F(RendererProcess, NothingStartsWithoutARunnableCommandLine) {
  struct Case {
    const char* name;
    std::function<void(TrustedRenderer&)> spoil;
  };
  const Case cases[] = {
      {"quote in the java path", [](TrustedRenderer& r) { r.java_executable = "/opt/a\"b/java"; }},
      {"quote in the jar path", [](TrustedRenderer& r) { r.renderer_jar = "/opt/a\"b.jar"; }},
      {"relative java path", [](TrustedRenderer& r) { r.java_executable = "java.exe"; }},
      {"missing java", [](TrustedRenderer& r) { r.java_executable = "/nonexistent/java.exe"; }},
      {"'=' in a variable name",
       [](TrustedRenderer& r) {
         r.environment = {{"A=B", "c"}};
       }},
      {"empty variable name",
       [](TrustedRenderer& r) {
         r.environment = {{"", "c"}};
       }},
      {"variable block too long",
       [](TrustedRenderer& r) {
         // "A=", the value, its zero and the final zero make 2 + 32765 + 2 = 32769 units, two more
         // than the largest block that RendererEnvironmentBlock accepts.
         r.environment = {{"A", std::string(32765, 'v')}};
       }},
      {"work folder too long",
       [](TrustedRenderer& r) { r.work_folder = std::string("/").append(32767, 'w'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row spoils one setting, and the copy restores it for the next row.
    const TrustedRenderer saved = renderer_;
    script("mode=echo\n");
    c.spoil(renderer_);
    EXPECT_EQ(outcome(), "render_failed");
    renderer_ = saved;
  }
}

// Only the text is built here, so none of the paths has to exist. The two paths are quoted, the
// options are not.
TEST(RendererCommandLine, IsTheJavaLineOfTheRenderer) {
  TrustedRenderer renderer;
  renderer.java_executable = "/p/runtime/renderer/jre/bin/java.exe";
  renderer.renderer_jar = "/p/runtime/renderer/tessaryn-renderer.jar";
  EXPECT_EQ(renderer_command_line(renderer).value(),
            "\"/p/runtime/renderer/jre/bin/java.exe\" -Xms16m -Xmx128m -XX:-UsePerfData "
            "-Djava.awt.headless=true -Dfile.encoding=UTF-8 -jar "
            "\"/p/runtime/renderer/tessaryn-renderer.jar\"");
}

TEST(RendererEnvironmentBlock, NamesAndLengthsFollowTheWindowsRules) {
  // Given as WINDIR first, the variables come back sorted by name.
  EXPECT_EQ(renderer_environment_block({{"WINDIR", "/w"}, {"SystemRoot", "/w"}}).value(),
            (std::vector<std::string>{"SystemRoot=/w", "WINDIR=/w"}));
  EXPECT_TRUE(renderer_environment_block({}));
  // 256 characters is the longest name accepted, 257 is refused.
  EXPECT_TRUE(renderer_environment_block({{std::string(256, 'N'), "v"}}));
  EXPECT_FALSE(renderer_environment_block({{std::string(257, 'N'), "v"}}));
  // The explicit length keeps the zero inside the value, where it would end the entry early. The
  // literal alone would stop at "x".
  EXPECT_FALSE(renderer_environment_block({{"A", std::string("x\0y", 3)}}));
  // Name, "=", value and its zero, then the final zero at index 32766: the
  // largest block.
  EXPECT_TRUE(renderer_environment_block({{"A", std::string(32763, 'v')}}));
  EXPECT_FALSE(renderer_environment_block({{"A", std::string(32764, 'v')}}));
  // A character outside the basic plane counts two units, not four bytes.
  EXPECT_TRUE(renderer_environment_block({{"A", std::string(32761, 'v') + "\xF0\x9F\x98\x80"}}));
  // The character takes two units, so 32762 + 2 = 32764 is one above the longest value. The line
  // before reaches exactly 32763; counted in bytes it would come to 32765 and be refused.
  EXPECT_FALSE(renderer_environment_block({{"A", std::string(32762, 'v') + "\xF0\x9F\x98\x80"}}));
}

// A frame is a length of four bytes, lowest byte first, followed by exactly that many bytes. The
// strings are given with explicit lengths because they contain zeros.
TEST(RendererFrames, FramingRules) {
  EXPECT_EQ(text_of(frame_render_request(bytes_of("ab").span())), std::string("\x02\0\0\0ab", 6));
  auto unframe = [](std::string_view output) {
    auto got = unframe_render_reply(bytes_of(output).span());
    return got ? text_of(*got) : std::string("rejected");
  };
  EXPECT_EQ(unframe(std::string("\x02\0\0\0ab", 6)), "ab");
  // Refused in turn: a header cut short, a length of zero, a byte too many and a byte too few.
  EXPECT_EQ(unframe(std::string("\x02\0\0", 3)), "rejected");
  EXPECT_EQ(unframe(std::string("\0\0\0\0", 4)), "rejected");
  EXPECT_EQ(unframe(std::string("\x02\0\0\0abc", 7)), "rejected");
  EXPECT_EQ(unframe(std::string("\x02\0\0\0a", 5)), "rejected");
  // The length reads 0x00100001, one above 1048576, and the body has just that many bytes, so only
  // the size limit can reject it.
  EXPECT_EQ(unframe(std::string("\x01\0\x10\0", 4) + std::string(0x100001, 'x')), "rejected");
}

TEST(RendererWorkFolder, ClearingRemovesEntriesButFollowsNoLink) {
  testing::TemporaryFolder folder;
  const fs::path work = folder.path() / "work";
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(work / "deep/er");
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  std::ofstream(work / "deep/er/file") << "x";
  fs::create_directory_symlink(outside, work / "link-to-outside");
  fs::create_directory_symlink(outside, work / "deep/er/link-to-outside");
  fs::create_symlink(outside / "keep", work / "deep/link-to-keep");
  // The folder is not empty, and asking does not change it.
  EXPECT_FALSE(is_empty_work_folder(work));

  // The result says whether anything was removed: true here, false when the folder was already
  // empty, and an error when it could not be cleared at all.
  auto cleared = clear_work_folder(work);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(*cleared);
  EXPECT_TRUE(is_empty_work_folder(work));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_EQ(clear_work_folder(work).value(), false);

  const fs::path link = folder.path() / "work-link";
  fs::create_directory_symlink(work, link);
  // A link does not count as an empty work folder even when it leads to one, and neither does a
  // missing path.
  EXPECT_FALSE(is_empty_work_folder(link));
  EXPECT_FALSE(is_empty_work_folder(folder.path() / "missing"));
  EXPECT_FALSE(clear_work_folder(folder.path() / "missing"));
}

// The renderer chooses how deep its folder goes (a folder, a chdir into it,
// and again): a chain deeper than the descriptors the service may hold is
// cleared all the same, its links removed and not followed, and an entry of
// the renderer's named like a folder moved up from below is not replaced.
TEST(RendererWorkFolder, AChainDeeperThanTheDescriptorLimitIsCleared) {
  testing::TemporaryFolder folder;
  const fs::path work = folder.path() / "work";
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(work / ".deep-0");
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  std::ofstream(work / ".deep-0/file") << "x";
  // The chain is 192 folders deep, three times the limit, so clearing that kept one descriptor
  // open for each level would run out.
  constexpr rlim_t kDescriptors = 64;
  {
    platform::UniqueFd at(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (rlim_t depth = 0; depth < 3 * kDescriptors; ++depth) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
      ASSERT_EQ(::symlinkat(outside.c_str(), at.get(), "link"), 0);
      // Each level is opened relative to the one above, and reset() then closes the old
      // descriptor, so building the chain needs neither long paths nor many descriptors.
      at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
    }
    platform::UniqueFd file(::openat(at.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
  }

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Lowers only the soft limit; the hard one stays, so the old value can be set again without
  // privileges.
  lowered.rlim_cur = kDescriptors;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto cleared = clear_work_folder(work);
  // Restored before the result is looked at, because a failed assertion leaves the function and
  // would leave the tests after it with 64 descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(*cleared);
  EXPECT_TRUE(is_empty_work_folder(work));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// The renderer may rename its folder away and put a link in its place, to a
// folder it could not open itself: clearing then removes nothing through the
// link, fails, and leaves the link for an administrator to see.
TEST(RendererWorkFolder, AFolderSwappedForALinkIsRefusedAndLeft) {
  testing::TemporaryFolder folder;
  const fs::path work = folder.path() / "renderer";
  const fs::path other_account = folder.path() / "other-account";
  fs::create_directories(other_account / "documents");
  std::ofstream(other_account / "documents/letter") << "private";
  std::ofstream(other_account / "notes") << "private";
  // The test owns this folder and could open it, so the refusal below has to come from the link
  // and not from missing rights.
  fs::permissions(other_account, fs::perms::owner_all);
  fs::create_directory_symlink(other_account, work);

  // False here means that the result is an error, unlike the value false that an empty folder
  // gives.
  EXPECT_FALSE(clear_work_folder(work));
  EXPECT_TRUE(fs::is_symlink(work));
  EXPECT_TRUE(fs::exists(other_account / "documents/letter"));
  EXPECT_TRUE(fs::exists(other_account / "notes"));

  // A file, or a link to a file, in the folder's place is refused alike.
  fs::remove(work);
  // Removing a link takes away the link and not its target, so "notes" is still there for the new
  // one to point at.
  fs::create_symlink(other_account / "notes", work);
  EXPECT_FALSE(clear_work_folder(work));
  EXPECT_TRUE(fs::exists(other_account / "notes"));
  fs::remove(work);
  std::ofstream(work) << "file";
  EXPECT_FALSE(clear_work_folder(work));
  EXPECT_TRUE(fs::exists(work));
}

}  // namespace
}  // namespace tessaryn::runtime
