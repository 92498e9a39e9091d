/*
 * Words an I/O error: end of stream first, then system codes, then the text of the error's own
 * category.
 */
#include "caskline/io_text.h"

#include <boost/asio/error.hpp>

#include "base/system_error.h"

namespace tessaryn::caskline {

std::string io_error_text(const error_code& ec) {
  if (ec == asio::error::eof) return "unexpected end of file";
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace tessaryn::caskline
