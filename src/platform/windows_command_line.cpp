/*
 * Splits a command line into arguments and writes arguments back into one line. The parser reads
 * the program name by a rule of its own, then walks the rest with two pieces of state: backslashes
 * not yet written, and the quote count. The appender escapes for the rules of that second part,
 * and the builder joins its output with single spaces.
 */
#include "platform/windows_command_line.h"

namespace tessaryn::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> parse_windows_command_line(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  const std::size_t end = line.size();

  std::string program;
  if (i < end && line[i] == '"') {
    ++i;
    while (i < end && line[i] != '"') program += line[i++];
    if (i < end) ++i;
  } else {
    while (i < end && !is_blank(line[i])) program += line[i++];
  }
  arguments.push_back(std::move(program));

  while (i < end && is_blank(line[i])) ++i;
  if (i == end) return arguments;

  std::string current;
  std::size_t backslashes = 0;
  // 0 outside quotes, 1 inside; the run of quotes may briefly count to 3.
  int quotes = 0;
  while (i < end) {
    char c = line[i];
    if (is_blank(c) && quotes == 0) {
      // These backslashes precede a blank, not a quote, so all of them are literal.
      current.append(backslashes, '\\');
      backslashes = 0;
      arguments.push_back(std::move(current));
      current.clear();
      while (i < end && is_blank(line[i])) ++i;
      // Trailing blanks end the list here without adding an empty argument.
      if (i == end) return arguments;
      continue;
    }
    if (c == '\\') {
      ++backslashes;
      ++i;
      continue;
    }
    if (c == '"') {
      // Three backslashes and a quote give 3 / 2 = 1 backslash and, as 3 is odd, a literal quote.
      current.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        current += '"';
      } else {
        ++quotes;
      }
      backslashes = 0;
      ++i;
      for (; i < end && line[i] == '"'; ++i) {
        // In "a""b" the second quote counts to 2 and the third to 3, which gives a"b.
        if (++quotes == 3) {
          current += '"';
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    current.append(backslashes, '\\');
    backslashes = 0;
    current += c;
    ++i;
  }
  current.append(backslashes, '\\');
  arguments.push_back(std::move(current));
  return arguments;
}

void append_windows_argument(std::string& line, std::string_view argument) {
  const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  if (quoted) line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The run itself is already written: n more and one extra make the 2n+1 that keep the quote
      // literal.
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line += c;
  }
  if (quoted) {
    line.append(backslashes, '\\');
    line += '"';
  }
}

std::string build_windows_command_line(std::string_view program,
                                       std::span<const std::string> arguments) {
  std::string line;
  append_windows_argument(line, program);
  for (const std::string& argument : arguments) {
    line += ' ';
    append_windows_argument(line, argument);
  }
  return line;
}

}  // namespace tessaryn::platform
