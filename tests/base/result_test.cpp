/*
 * Checks that TRY yields a successful Result's value and otherwise returns its error from the
 * enclosing function.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace tessaryn {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit");
  return c - '0';
}

Result<int> sum_two(char a, char b) {
  int x = TRY(parse_digit(a));
  int y = TRY(parse_digit(b));
  return x + y;
}

Result<void> check_digit(char c) {
  // The value is dropped here; the error still passes from a Result<int> to a Result<void>.
  TRY(parse_digit(c));
  return ok();
}

TEST(Try, PropagatesTheFirstErrorUnchanged) {
  EXPECT_EQ(sum_two('2', '3'), 5);
  EXPECT_EQ(sum_two('x', '3').error(), "not a digit");
  EXPECT_EQ(sum_two('2', 'y').error(), "not a digit");
  EXPECT_TRUE(check_digit('7').has_value());
  EXPECT_FALSE(check_digit('q').has_value());
}

}  // namespace
}  // namespace tessaryn
