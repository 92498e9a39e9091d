// A GoogleTest program whose tests are chosen by its first argument, for the
// checks of run-gtest: one that ends the process early with status 0, before
// a failing test; none at all; and one passing test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

template <typename Body>
void add(const char* name, Body body) {
  class Case : public ::testing::Test {
   public:
    explicit Case(Body body) : body_(body) {}
    void TestBody() override { body_(); }

   private:
    Body body_;
  };
  ::testing::RegisterTest("RunGtestFixture", name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new Case(body); });
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "early-exit") {
    add("EndsTheProcess", [] { std::exit(0); });
    add("Fails", [] { FAIL() << "a failing test after the early exit"; });
  } else if (mode == "one-test") {
    add("Passes", [] { SUCCEED(); });
  } else if (mode != "no-test") {
    return 2;
  }
  return RUN_ALL_TESTS();
}
