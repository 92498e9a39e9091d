#pragma once

// A Windows process receives one command-line text and splits it itself, by
// the rules of CommandLineToArgvW. Process starts here split the text the
// same way, so an argument the caller quoted wrongly arrives as wrongly as it
// would on Windows.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::platform {

// The argument list of a command line, program name first (always present,
// empty for an empty line):
// - the program name ends at the next space or tab, or, when it begins with a
//   double quote, at the next double quote, with no escapes;
// - after it, space and tab outside quotes separate arguments;
// - 2n backslashes before a double quote give n backslashes and the quote
//   opens or closes a quoted part; 2n+1 give n backslashes and a literal quote;
//   backslashes before anything else are literal;
// - inside a quoted part, two double quotes give one literal quote and end the
//   quoted part, and a run of three quotes anywhere gives one literal quote.
// Only ASCII bytes are special, so UTF-8 text splits as its UTF-16 form would.
std::vector<std::string> parse_windows_command_line(std::string_view line);

// Appends one argument as Windows process starts quote each argument they are
// given: between double quotes when it is empty or holds a space or tab;
// backslashes doubled only before a double quote (escaped as \") and before
// the closing quote. Parsing the line gives the argument back.
void append_windows_argument(std::string& line, std::string_view argument);

// The program followed by its arguments, each appended as above and separated
// by one space.
std::string build_windows_command_line(std::string_view program,
                                       std::span<const std::string> arguments);

}  // namespace tessaryn::platform
