/*
 * Converts between SDDL text and a SecurityDescriptor, and checks whether an access list has one
 * of the exact shapes accepted for keys, files and folders. Parsing consumes its input: the take_
 * functions cut their piece off the front of a shared string_view, and parse_sddl succeeds once
 * nothing is left. Formatting reads the same code tables the other way round. check_key_dacl works
 * on the parsed structure alone, so it does not matter how the descriptor was obtained.
 */
#include "platform/security_descriptor.h"

#include <array>
#include <charconv>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

namespace tessaryn::platform {
namespace {

struct Alias {
  std::string_view code;
  std::string_view sid;
};
// Read in both directions, by take_sid and sid_text. No code begins like "S-1-", so trying the
// aliases first cannot swallow a numeric SID.
constexpr std::array<Alias, 4> kSidAliases{{
    {"SY", kLocalSystemSid},
    {"BA", kAdministratorsSid},
    {"IU", kInteractiveSid},
    {"WD", kEveryoneSid},
}};

struct Right {
  std::string_view code;
  std::uint32_t mask;
};
// Generic rights first: format_sddl spells a mask of generic bits in this order.
constexpr std::array<Right, 8> kRights{{
    {"GA", kGenericAll},
    {"GR", kGenericRead},
    {"GW", kGenericWrite},
    {"GX", kGenericExecute},
    {"FA", kFileAllAccess},
    {"FR", kFileGenericRead},
    {"FW", kFileGenericWrite},
    {"FX", kFileGenericExecute},
}};
constexpr std::uint32_t kAllGenericBits =
    kGenericAll | kGenericRead | kGenericWrite | kGenericExecute;

struct Flag {
  std::string_view code;
  std::uint8_t bit;
};
// The order here is the order of output: "CIOI" is accepted and written back as "OICI".
constexpr std::array<Flag, 5> kEntryFlags{{
    {"OI", kObjectInherit},
    {"CI", kContainerInherit},
    {"NP", kNoPropagateInherit},
    {"IO", kInheritOnly},
    {"ID", kInherited},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number of at most `max` from the front of text.
std::optional<std::uint64_t> take_number(std::string_view& text, std::uint64_t max) {
  std::size_t length = 0;
  while (length < text.size() && is_digit(text[length])) ++length;
  if (length == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + length, value);
  // from_chars reports values beyond 64 bits, and the comparison catches the rest: 4294967296 is
  // refused as a sub-authority. On failure text is left as it was.
  if (error != std::errc() || value > max) return std::nullopt;
  text.remove_prefix(length);
  return value;
}

// A SID at the front of text: a two-letter alias or "S-1-<authority>(-<sub>){1,15}".
Result<std::string> take_sid(std::string_view& text) {
  for (const Alias& alias : kSidAliases) {
    if (text.starts_with(alias.code)) {
      // Parts follow one another without a separator, so the remainder matters: "SYG:BA" gives the
      // SID for SY and leaves "G:BA".
      text.remove_prefix(alias.code.size());
      return std::string(alias.sid);
    }
  }
  if (!text.starts_with("S-1-")) return fail("unknown SID");
  text.remove_prefix(4);
  // The authority is a 48-bit number, so the largest accepted is 281474976710655.
  auto authority = take_number(text, (std::uint64_t{1} << 48) - 1);
  if (!authority) return fail("invalid SID authority");
  // Rebuilt from the number rather than copied, so leading zeros vanish and "S-1-05-018" becomes
  // "S-1-5-18". Comparisons of SIDs as strings rely on this one spelling.
  std::string sid = fmt::format("S-1-{}", *authority);
  int count = 0;
  while (text.starts_with('-')) {
    text.remove_prefix(1);
    auto part = take_number(text, 0xFFFFFFFFu);
    if (!part) return fail("invalid SID sub-authority");
    // The fifteenth sub-authority passes and the sixteenth fails.
    if (++count > 15) return fail("too many SID sub-authorities");
    sid += fmt::format("-{}", *part);
  }
  if (count == 0) return fail("SID without sub-authority");
  return sid;
}

std::string sid_text(const std::string& sid) {
  for (const Alias& alias : kSidAliases)
    if (sid == alias.sid) return std::string(alias.code);
  return sid;
}

// The field is either one hexadecimal number or a run of two-letter codes, not a mix: "0x1F01FF"
// or "GRGX".
Result<std::uint32_t> parse_rights(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    std::uint32_t mask = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mask, 16);
    // The end check refuses leftovers, as in "0x12G", where from_chars stops before the G; a
    // number over 32 bits gives an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      return fail("invalid access mask");
    return mask;
  }
  if (text.empty()) return fail("empty access rights");
  std::uint32_t mask = 0;
  while (!text.empty()) {
    bool known = false;
    for (const Right& right : kRights) {
      if (text.starts_with(right.code)) {
        // Codes add up, and a repeated one changes nothing, whereas parse_entry_flags refuses
        // repeats.
        mask |= right.mask;
        text.remove_prefix(right.code.size());
        known = true;
        break;
      }
    }
    if (!known) return fail("unknown access right");
  }
  return mask;
}

std::string rights_text(std::uint32_t mask) {
  // A whole-mask match comes first, because a file right such as FA has a code only as a complete
  // value.
  for (const Right& right : kRights)
    if (mask == right.mask) return std::string(right.code);
  // Generic read plus generic execute becomes "GRGX". Zero is kept out, as it would give an empty
  // field that parse_rights refuses; it is written as "0x0".
  if (mask != 0 && (mask & ~kAllGenericBits) == 0) {
    std::string text;
    for (const Right& right : kRights)
      if ((right.mask & kAllGenericBits) != 0 && (mask & right.mask) != 0) text += right.code;
    return text;
  }
  return fmt::format("0x{:X}", mask);
}

Result<std::uint8_t> parse_entry_flags(std::string_view text) {
  std::uint8_t flags = 0;
  while (!text.empty()) {
    bool known = false;
    for (const Flag& flag : kEntryFlags) {
      // A flag already set does not match again, so "OIOI" ends as an unknown flag.
      if (text.starts_with(flag.code) && (flags & flag.bit) == 0) {
        flags |= flag.bit;
        text.remove_prefix(flag.code.size());
        known = true;
        break;
      }
    }
    if (!known) return fail("unknown entry flag");
  }
  return flags;
}

// One entry "(type;flags;rights;object;inherited object;sid)" at the front of text.
Result<AccessEntry> take_entry(std::string_view& text) {
  std::size_t close = text.find(')');
  if (!text.starts_with('(') || close == std::string_view::npos) return fail("malformed entry");
  std::string_view body = text.substr(1, close - 1);
  text.remove_prefix(close + 1);

  std::array<std::string_view, 6> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::size_t semicolon = body.find(';');
    // The first five fields must be followed by a semicolon and the sixth must not, so five fields
    // fail and so do seven.
    if ((semicolon == std::string_view::npos) != (i == fields.size() - 1))
      return fail("entry has not six fields");
    fields[i] = body.substr(0, semicolon);
    body = semicolon == std::string_view::npos ? std::string_view() : body.substr(semicolon + 1);
  }
  AccessEntry entry;
  if (fields[0] == "A")
    entry.type = AceType::kAccessAllowed;
  else if (fields[0] == "D")
    entry.type = AceType::kAccessDenied;
  else
    return fail("unsupported entry type");
  entry.flags = TRY(parse_entry_flags(fields[1]));
  entry.mask = TRY(parse_rights(fields[2]));
  if (!fields[3].empty() || !fields[4].empty()) return fail("object entries are not supported");
  std::string_view sid = fields[5];
  entry.sid = TRY(take_sid(sid));
  // take_sid stops where the SID ends, so "SYX" leaves "X" and is refused here.
  if (!sid.empty()) return fail("trailing text after SID");
  return entry;
}

Result<void> take_dacl(std::string_view& text, SecurityDescriptor& descriptor) {
  // Set before any entry is read: "D:P" without entries is an empty list, which grants nothing,
  // while a null DACL restricts nothing.
  descriptor.dacl_state = DaclState::kPresent;
  constexpr std::string_view kNullDacl = "NO_ACCESS_CONTROL";
  for (;;) {
    if (text.starts_with(kNullDacl) && descriptor.dacl_state != DaclState::kNull) {
      descriptor.dacl_state = DaclState::kNull;
      text.remove_prefix(kNullDacl.size());
    } else if (text.starts_with('P') && !descriptor.dacl_protected) {
      descriptor.dacl_protected = true;
      text.remove_prefix(1);
    } else if (text.starts_with("AI") && !descriptor.dacl_auto_inherited) {
      descriptor.dacl_auto_inherited = true;
      text.remove_prefix(2);
    } else if (text.starts_with("AR")) {  // "inheritance required": no state of its own here
      text.remove_prefix(2);
    } else {
      // A repeated flag also ends up here. In "D:PP(A;;FA;;;SY)" the second P stays in text, and
      // parse_sddl then refuses it because no colon follows.
      break;
    }
  }
  while (text.starts_with('(')) {
    if (descriptor.dacl_state == DaclState::kNull) return fail("entries in a null DACL");
    descriptor.dacl.push_back(TRY(take_entry(text)));
  }
  return ok();
}

}  // namespace

// Owner, group and DACL may come in any order, each at most once. Other parts, such as "S:", are
// refused rather than skipped.
Result<SecurityDescriptor> parse_sddl(std::string_view text) {
  SecurityDescriptor descriptor;
  bool seen_owner = false, seen_group = false, seen_dacl = false;
  if (text.empty()) return fail("empty security descriptor");
  while (!text.empty()) {
    if (text.size() < 2 || text[1] != ':') return fail("malformed security descriptor part");
    char part = text[0];
    text.remove_prefix(2);
    if (part == 'O' && !seen_owner) {
      seen_owner = true;
      descriptor.owner = TRY(take_sid(text));
    } else if (part == 'G' && !seen_group) {
      seen_group = true;
      descriptor.group = TRY(take_sid(text));
    } else if (part == 'D' && !seen_dacl) {
      seen_dacl = true;
      TRY(take_dacl(text, descriptor));
    } else {
      return fail("unsupported or repeated security descriptor part");
    }
  }
  return descriptor;
}

// Writes one fixed order whatever the input had: "D:AIP(A;;FA;;;SY)" comes back as
// "D:PAI(A;;FA;;;SY)".
std::string format_sddl(const SecurityDescriptor& descriptor) {
  std::string text;
  if (descriptor.owner) text += "O:" + sid_text(*descriptor.owner);
  if (descriptor.group) text += "G:" + sid_text(*descriptor.group);
  // Without this return an absent DACL would be written as "D:", which parses as an empty one.
  if (descriptor.dacl_state == DaclState::kAbsent) return text;
  text += "D:";
  if (descriptor.dacl_state == DaclState::kNull) text += "NO_ACCESS_CONTROL";
  if (descriptor.dacl_protected) text += 'P';
  if (descriptor.dacl_auto_inherited) text += "AI";
  if (descriptor.dacl_state == DaclState::kNull) return text;
  for (const AccessEntry& entry : descriptor.dacl) {
    text += entry.type == AceType::kAccessAllowed ? "(A;" : "(D;";
    for (const Flag& flag : kEntryFlags)
      if ((entry.flags & flag.bit) != 0) text += flag.code;
    text += ';';
    text += rights_text(entry.mask);
    // Closes the rights field and leaves both object fields empty, as take_entry requires.
    text += ";;;";
    text += sid_text(entry.sid);
    text += ')';
  }
  return text;
}

// Accepts a protected, explicitly set list that allows LocalSystem and Administrators and nobody
// else. The order of entries does not matter.
bool check_key_dacl(const SecurityDescriptor* descriptor, DaclForm form) {
  if (descriptor == nullptr || !descriptor->dacl_protected) return false;
  if (descriptor->dacl_state != DaclState::kPresent || descriptor->dacl_defaulted) return false;
  const std::vector<AccessEntry>& entries = descriptor->dacl;
  if (entries.empty()) return false;
  for (const AccessEntry& entry : entries) {
    if (entry.type != AceType::kAccessAllowed) return false;
    if (entry.sid != kLocalSystemSid && entry.sid != kAdministratorsSid) return false;
  }

  // A shape is a list of patterns, each of which exactly one entry must match
  // for each of the two principals; with as many entries as matched patterns
  // nothing else can be present.
  struct Pattern {
    std::uint8_t flags;
    std::initializer_list<std::uint32_t> masks;
  };
  auto matches_shape = [&](std::initializer_list<Pattern> shape) {
    // One pattern needs two entries, two patterns need four. This total is what rules out an extra
    // entry that matches no pattern.
    if (entries.size() != 2 * shape.size()) return false;
    for (std::string_view sid : {kLocalSystemSid, kAdministratorsSid}) {
      for (const Pattern& pattern : shape) {
        int count = 0;
        for (const AccessEntry& entry : entries) {
          bool mask_ok = false;
          for (std::uint32_t mask : pattern.masks) mask_ok = mask_ok || entry.mask == mask;
          if (entry.sid == sid && entry.flags == pattern.flags && mask_ok) ++count;
        }
        // Two entries for LocalSystem and none for Administrators have the right total for one
        // pattern, but count is 2 for the first, so the shape fails.
        if (count != 1) return false;
      }
    }
    return true;
  };
  constexpr std::uint8_t kInheritBoth = kObjectInherit | kContainerInherit;
  switch (form) {
    case DaclForm::kKey:
      // Either mask will do, and the two principals need not use the same one.
      return matches_shape({{0, {kGenericAll, 0xD01F01FF}}});
    case DaclForm::kFile:
      return matches_shape({{0, {kFileAllAccess}}});
    case DaclForm::kFolder:
      // Full access is either one inheritable entry per principal, or a pair: an entry without
      // flags for the folder itself and an inherit-only one for what it holds. A mixture, with one
      // principal in each style, makes three entries and matches neither.
      return matches_shape({{kInheritBoth, {kGenericAll}}}) ||
             matches_shape({{0, {kFileAllAccess}}, {kInheritBoth | kInheritOnly, {kGenericAll}}});
  }
  return false;
}

}  // namespace tessaryn::platform
