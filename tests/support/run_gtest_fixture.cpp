// A GoogleTest program whose tests are chosen by its first argument, for the
// checks of run-gtest: programs that end early, or late, with status 0 after
// a failing test, that run no test or skip every one, that are killed as
// CTest kills one at its time limit, that fill their working folder's file
// system, and plain passing ones. Without an
// argument it holds the tests CTest registers alone through run-gtest, which
// must fail their CTest tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

template <typename Body>
void add(const char* suite, const char* name, Body body) {
  class Case : public ::testing::Test {
   public:
    explicit Case(Body body) : body_(body) {}
    void TestBody() override { body_(); }

   private:
    Body body_;
  };
  ::testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new Case(body); });
}

void add(const char* name, void (*body)()) { add("RunGtestFixture", name, body); }

void passes() { SUCCEED(); }
void fails() { FAIL() << "a failing test"; }
void skips() { GTEST_SKIP() << "a skipping test"; }

// Ends the process with status 0 as static objects are destroyed, once
// RUN_ALL_TESTS has written its report and returned its failure.
template <bool kRunsExitHandlers>
struct EndsWithStatusZero {
  ~EndsWithStatusZero() {
    if constexpr (kRunsExitHandlers) std::exit(0);
    ::_exit(0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) {
    add("OneByOne", "EndsInItsBody", [] { std::exit(0); });
    add("OneByOne", "SkipsThenTheProgramFails", [] {
      std::atexit([] { std::_Exit(1); });
      GTEST_SKIP() << "skipped, and the program then fails";
    });
    // Fails with GoogleTest's skip mark where a rewording of the starts of
    // its output's lines misses it: twice within a line of a failure's
    // message (a test of a runner's output quoting it), and on standard
    // error (a child GoogleTest program's).
    add("OneByOne", "FailsWithTheSkipMarkInItsOutput", [] {
      std::fputs("[  SKIPPED ] Child.Skips (0 ms)\n", stderr);
      FAIL() << "the output held [  SKIPPED ] A.Skips (0 ms) [  SKIPPED ] B.Skips (0 ms)";
    });
  } else if (mode == "early-exit") {
    add("EndsTheProcess", [] { std::exit(0); });
    add("Fails", fails);
  } else if (mode == "destructor-exit" || mode == "destructor-_exit") {
    add("Fails", fails);
    if (mode == "destructor-exit") {
      static EndsWithStatusZero<true> ends;
    } else {
      static EndsWithStatusZero<false> ends;
    }
  } else if (mode == "fork") {
    // The child returns from the test and runs the rest, the failing one
    // among them, then writes the report and removes the premature-exit
    // file; the parent waits for it and leaves with status 0.
    add("Forks", [] {
      const pid_t child = ::fork();
      ASSERT_NE(child, -1);
      if (child == 0) return;
      ::waitpid(child, nullptr, 0);
      ::_exit(0);
    });
    add("Fails", fails);
  } else if (mode == "two-suites") {
    add("Kept", "Passes", passes);
    add("Kept", "AlsoPasses", passes);
    add("Left", "Fails", fails);
  } else if (mode == "skip-then-77") {
    // A test run alone that skipped, in a program that then fails with the
    // very status run-gtest gives such a test.
    add("SkipsThenTheProgramFails", [] {
      std::atexit([] { std::_Exit(77); });
      GTEST_SKIP() << "skipped, and the program then fails";
    });
  } else if (mode == "skips") {
    add("Skips", skips);
    add("AlsoSkips", skips);
  } else if (mode == "some-skip") {
    add("Passes", passes);
    add("Skips", skips);
  } else if (mode == "killed") {
    // CTest ends a test at its time limit by killing the runner (and its
    // children) with SIGKILL, which no trap sees.
    add("KillsItsRunner", [] {
      const pid_t runner = ::getppid();
      // Never the shell of whoever started this program by hand.
      std::ifstream command_line("/proc/" + std::to_string(runner) + "/cmdline");
      const std::string words((std::istreambuf_iterator<char>(command_line)),
                              std::istreambuf_iterator<char>());
      ASSERT_NE(words.find("run-gtest"), std::string::npos) << "not started by run-gtest";
      ::kill(runner, SIGKILL);
      ::_exit(0);
    });
  } else if (mode == "one-test") {
    add("Passes", passes);
  } else if (mode == "fills-its-folder" || mode == "fills-its-folder-but-a-block") {
    // Fills the file system of its working folder, which must be a small
    // one of the caller's making, and passes: the report then finds no room,
    // or room for its first block only (its many tests make it longer).
    static const bool but_a_block = mode == "fills-its-folder-but-a-block";
    add("FillsItsFolder", [] {
      struct statvfs folder {};
      ASSERT_EQ(::statvfs(".", &folder), 0);
      ASSERT_LE(folder.f_blocks * folder.f_frsize, 1u << 20) << "not a small file system";
      std::FILE* filler = std::fopen("filler", "wb");
      ASSERT_NE(filler, nullptr);
      const std::string block(folder.f_bsize, 'x');
      while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
      }
      std::fclose(filler);
      if (but_a_block) {
        ASSERT_EQ(::truncate("filler", static_cast<off_t>(std::filesystem::file_size("filler") -
                                                          block.size())),
                  0);
      }
    });
    for (int i = 0; but_a_block && i < 40; ++i) add(("Passes" + std::to_string(i)).c_str(), passes);
  } else if (mode != "no-test") {
    return 2;
  }
  return RUN_ALL_TESTS();
}
