/*
 * Builds the path, command line and environment block for a Windows process as UTF-8 text, while
 * measuring them in UTF-16 units against the limits. One decoder, valid_sequence, serves both the
 * counting and the repair of text, so an invalid byte counts as one unit and becomes one
 * replacement character. The environment builder filters the inherited entries, applies the
 * overrides, sorts and joins them; environment_block_entries splits such a block again.
 */
#include "launcher/windows_text.h"

#include <algorithm>

namespace tessaryn::launcher {
namespace {

// The length of the valid UTF-8 sequence at `i` and its code point, or 0.
std::size_t valid_sequence(std::string_view text, std::size_t i, char32_t& code) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the range
  // tests below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // From here on `code` may be left half built when 0 is returned, so callers use it only with a
  // non-zero width.
  std::size_t width;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + width > text.size()) return 0;
  for (std::size_t k = 1; k < width; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects what the byte patterns let through: E0 80 80 decodes to 0, below the 0x800 minimum for
  // three bytes, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return width;
}

bool needs_quotes(std::string_view argument) {
  // Without quotes an empty argument would vanish from the command line and shift the ones after
  // it.
  if (argument.empty()) return true;
  return std::ranges::any_of(argument, [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == '"';
  });
}

// Folds ASCII letters only. Upper case rather than lower affects the order: "_" (0x5F) sorts after
// "A" (0x41) but would sort before "a" (0x61).
std::string sort_key(std::string_view name) {
  std::string key = as_text(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

}  // namespace

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code;
    std::size_t width = valid_sequence(text, i, code);
    if (width == 0) {
      units += 1;
      i += 1;
    } else {
      // Code points from 0x10000 up take a surrogate pair: "a" followed by U+1F600 is 5 bytes but
      // 3 units.
      units += code >= 0x10000 ? 2 : 1;
      i += width;
    }
  }
  return units;
}

std::string as_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code;
    std::size_t width = valid_sequence(bytes, i, code);
    if (width == 0) {
      // Each invalid byte is replaced on its own, so a cut-off E2 82 at the end gives two
      // replacement characters.
      text += "\xEF\xBF\xBD";
      i += 1;
    } else {
      text.append(bytes.substr(i, width));
      i += width;
    }
  }
  return text;
}

Result<std::string> encode_windows_path(std::string_view path) {
  // The extra unit is room for the terminating NUL, so the longest accepted path has kMaxPathUnits
  // - 1 units.
  if (path.find('\0') != std::string_view::npos || utf16_units(path) + 1 > kMaxPathUnits) {
    return fail("Windows path contains an invalid character");
  }
  return std::string(path);
}

Result<void> append_command_argument(std::string& line, std::string_view argument) {
  if (argument.find('\0') != std::string_view::npos) {
    return fail("Windows command argument contains NUL");
  }
  if (!needs_quotes(argument)) {
    line.append(argument);
    return ok();
  }
  line.push_back('"');
  // Backslashes are special only in front of a quote, so a run is counted and held back until the
  // next character shows how to write it.
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Doubles the run and adds one more to escape the quote itself: a\"b comes out as "a\\\"b",
      // with three backslashes before the inner quote.
      line.append(2 * backslashes + 1, '\\');
      line.push_back('"');
      backslashes = 0;
    } else {
      line.append(backslashes, '\\');
      line.push_back(c);
      backslashes = 0;
    }
  }
  line.append(2 * backslashes, '\\');
  line.push_back('"');
  return ok();
}

Result<std::string> build_desktop_command_line(std::string_view program,
                                               std::span<const std::string> arguments) {
  std::string line;
  TRY(append_command_argument(line, program));
  for (const std::string& argument : arguments) {
    line.push_back(' ');
    TRY(append_command_argument(line, argument));
  }
  // Measured on the finished line, because quotes and doubled backslashes make it longer than its
  // arguments.
  if (utf16_units(line) > kMaxCommandLineUnits) return fail("Windows command line is too long");
  return line;
}

bool environment_names_equal(std::string_view a, std::string_view b) {
  return sort_key(a) == sort_key(b);
}

int compare_environment_names(std::string_view a, std::string_view b) {
  return sort_key(a).compare(sort_key(b));
}

std::vector<EnvironmentEntry> collect_inherited_environment(
    std::span<const std::string> system_entries, std::span<const std::string_view> removals) {
  std::vector<EnvironmentEntry> entries;
  for (std::string_view entry : system_entries) {
    // A name may begin with "=", as the per-drive entries of Windows do.
    std::size_t equals = entry.empty() ? std::string_view::npos : entry.find('=', 1);
    if (equals == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, equals);
    if (std::ranges::any_of(removals,
                            [&](std::string_view r) { return environment_names_equal(name, r); })) {
      continue;
    }
    entries.push_back({std::string(name), std::string(entry.substr(equals + 1))});
  }
  return entries;
}

Result<std::string> build_desktop_environment_block(
    std::span<const std::string> system_entries, std::span<const EnvironmentEntry> overrides,
    std::span<const std::string_view> removals) {
  std::vector<EnvironmentEntry> entries = collect_inherited_environment(system_entries, removals);
  for (const EnvironmentEntry& override_entry : overrides) {
    // Drops every entry of that name whatever its ASCII case, earlier overrides included, so the
    // last override wins and brings its own spelling. Removals touch only inherited entries, so an
    // override may set a removed name again.
    std::erase_if(entries, [&](const EnvironmentEntry& e) {
      return environment_names_equal(e.name, override_entry.name);
    });
    entries.push_back(override_entry);
  }
  // Windows expects the block sorted by name without regard to case; the stable sort keeps
  // inherited duplicates in their given order.
  std::ranges::stable_sort(entries, [](const EnvironmentEntry& a, const EnvironmentEntry& b) {
    return compare_environment_names(a.name, b.name) < 0;
  });
  std::string block;
  for (const EnvironmentEntry& entry : entries) {
    // A NUL inside a name or value would end the entry early and make the rest look like another
    // one.
    if (entry.name.empty() || entry.name.find('\0') != std::string::npos ||
        entry.value.find('\0') != std::string::npos) {
      return fail("Windows environment contains an invalid value");
    }
    block += entry.name;
    block += '=';
    block += entry.value;
    block += '\0';
  }
  // An empty environment still needs two NULs. With one entry, "A=1" gets its own NUL above and
  // the closing one below.
  if (block.empty()) block += '\0';
  block += '\0';
  if (utf16_units(block) > kMaxEnvironmentUnits) {
    return fail("Windows environment block is too large");
  }
  return block;
}

std::vector<std::string> environment_block_entries(std::string_view block) {
  std::vector<std::string> entries;
  while (!block.empty()) {
    std::size_t end = block.find('\0');
    // An empty entry marks the end of the block; a last piece without its NUL is left out.
    if (end == 0 || end == std::string_view::npos) break;
    entries.emplace_back(block.substr(0, end));
    block.remove_prefix(end + 1);
  }
  return entries;
}

}  // namespace tessaryn::launcher
