#pragma once

// A small model of a Windows security descriptor: owner, group and the
// discretionary access list (DACL) with its control flags. It is what the
// system's SDDL texts parse into, what is derived from a file's real owner and
// permissions, and what the access-list checks judge. Pure code: no OS calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaryn::platform {

// SIDs are kept in their "S-1-..." text form.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kInteractiveSid = "S-1-5-4";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";

enum class AceType : std::uint8_t { kAccessAllowed, kAccessDenied };

// Entry flags, with their Windows values.
inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kNoPropagateInherit = 0x04;
inline constexpr std::uint8_t kInheritOnly = 0x08;
inline constexpr std::uint8_t kInherited = 0x10;

// Access masks, with their Windows values.
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x001200A0;

struct AccessEntry {
  AceType type = AceType::kAccessAllowed;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

enum class DaclState : std::uint8_t {
  kAbsent,   // no DACL in the descriptor
  kNull,     // a present but null DACL: everyone has full access
  kPresent,  // a DACL with the entries below (possibly none)
};

struct SecurityDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  DaclState dacl_state = DaclState::kAbsent;
  bool dacl_defaulted = false;
  bool dacl_protected = false;       // SE_DACL_PROTECTED: nothing inherited from the parent
  bool dacl_auto_inherited = false;  // SE_DACL_AUTO_INHERITED
  std::vector<AccessEntry> dacl;
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// The protected access lists of the system: full access for LocalSystem and
// the Administrators group only, nothing inherited.
inline constexpr std::string_view kProtectedFileSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::string_view kProtectedFolderSddl = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";
// A CNG key's descriptor has the file form's text.
inline constexpr std::string_view kProtectedKeySddl = kProtectedFileSddl;

// Parses the SDDL subset the system uses: optional "O:" and "G:" parts, and a
// "D:" part with the flags P, AI and AR (or "NO_ACCESS_CONTROL" for a null
// DACL) followed by entries "(type;flags;rights;;;sid)". Types A and D;
// flags OI, CI, NP, IO, ID; rights as GA/GR/GW/GX/FA/FR/FW/FX codes or one
// 0x hexadecimal number; SIDs as SY, BA, IU, WD or "S-1-..." text. No SACL,
// no object entries. Fails with a short description of the first fault.
Result<SecurityDescriptor> parse_sddl(std::string_view text);

// The descriptor as SDDL, in the canonical spelling of the parser above: for
// every descriptor d that parse_sddl produced, parse_sddl(format_sddl(d)) == d.
// (SDDL cannot say "defaulted", nor DACL flags without a DACL.)
std::string format_sddl(const SecurityDescriptor& descriptor);

// Which protected access list a descriptor must hold.
enum class DaclForm : std::uint8_t { kKey, kFolder, kFile };

// The pure check of a protected access list: the DACL is protected, present,
// not defaulted, not null and non-empty; every entry allows access to
// LocalSystem or Administrators; and the entries match the form exactly
// (folders accept the two-entry and the four-entry shape). A missing
// descriptor fails.
bool check_key_dacl(const SecurityDescriptor* descriptor, DaclForm form);

}  // namespace tessaryn::platform
