/*
 * Checks Linux error texts, for a given number and for errno, including an unknown number.
 */
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessaryn {
namespace {

TEST(SystemError, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
  // Set directly before the call, since other library calls may change errno.
  errno = EEXIST;
  EXPECT_EQ(last_os_error_text(), "File exists (os error 17)");
}

}  // namespace
}  // namespace tessaryn
