/*
 * Tests that read security descriptor texts in SDDL, write them back, and judge whether a DACL has
 * the form wanted for a key, a file or a folder. Nearly every test gets its descriptor from
 * parse_sddl and calls value() on the result directly, so the refusals have a test of their own.
 * The output of format_sddl is compared with one canonical text and then parsed again, and
 * check_key_dacl is asked about all three forms for each row of its table. The tests share no
 * state.
 */
#include "platform/security_descriptor.h"

#include <gtest/gtest.h>

namespace tessaryn::platform {
namespace {

TEST(Sddl, ParsesTheSystemsTexts) {
  SecurityDescriptor file = parse_sddl(kProtectedFileSddl).value();
  // The text has no O: part, and the owner then stays empty instead of taking a default.
  EXPECT_FALSE(file.owner.has_value());
  EXPECT_EQ(file.dacl_state, DaclState::kPresent);
  EXPECT_TRUE(file.dacl_protected);
  ASSERT_EQ(file.dacl.size(), 2u);
  // Entries are compared whole. The parser has already turned the aliases into SIDs: SY is
  // S-1-5-18 and BA is S-1-5-32-544.
  EXPECT_EQ(file.dacl[0], (AccessEntry{AceType::kAccessAllowed, 0, kGenericAll, "S-1-5-18"}));
  EXPECT_EQ(file.dacl[1], (AccessEntry{AceType::kAccessAllowed, 0, kGenericAll, "S-1-5-32-544"}));

  SecurityDescriptor folder = parse_sddl(kProtectedFolderSddl).value();
  ASSERT_EQ(folder.dacl.size(), 2u);
  EXPECT_EQ(folder.dacl[0].flags, kObjectInherit | kContainerInherit);

  SecurityDescriptor pipe = parse_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)").value();
  ASSERT_EQ(pipe.dacl.size(), 3u);
  // GRGW is two right names run together, and the mask is their union.
  EXPECT_EQ(pipe.dacl[2],
            (AccessEntry{AceType::kAccessAllowed, 0, kGenericRead | kGenericWrite, "S-1-5-4"}));
}

TEST(Sddl, ParsesOwnerGroupAndLiteralForms) {
  // The parts follow each other without a separator, so the parser has to find each end itself:
  // the owner stops before G:, and BAD:AI is the alias BA followed by a D: part with the flag AI.
  SecurityDescriptor d =
      parse_sddl("O:S-1-5-21-1-2-3-1001G:BAD:AI(D;OICIIOID;0x1F01FF;;;WD)").value();
  EXPECT_EQ(d.owner, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(d.group, "S-1-5-32-544");
  EXPECT_FALSE(d.dacl_protected);
  EXPECT_TRUE(d.dacl_auto_inherited);
  ASSERT_EQ(d.dacl.size(), 1u);
  // Flags are two letters each, so OICIIOID reads as OI, CI, IO and ID. The number 0x1F01FF must
  // equal kFileAllAccess.
  EXPECT_EQ(d.dacl[0], (AccessEntry{AceType::kAccessDenied,
                                    kObjectInherit | kContainerInherit | kInheritOnly | kInherited,
                                    kFileAllAccess, "S-1-1-0"}));
  // Three states that must stay apart: a null DACL, which on Windows restricts nobody, a present
  // DACL without entries, which grants nothing, and a text with no D: part.
  EXPECT_EQ(parse_sddl("D:NO_ACCESS_CONTROL").value().dacl_state, DaclState::kNull);
  EXPECT_EQ(parse_sddl("D:P").value().dacl_state, DaclState::kPresent);
  EXPECT_EQ(parse_sddl("O:SY").value().dacl_state, DaclState::kAbsent);
}

TEST(Sddl, RefusesWhatItDoesNotKnow) {
  // Near misses of valid texts. The long SID has 16 sub-authorities, one more than a SID can hold,
  // and the last text is spoiled by its trailing space alone.
  const char* texts[] = {
      "",
      "D",
      "X:P",
      "S:P(AU;;GA;;;SY)",          // no SACLs
      "D:P(A;;GA;;;SY",            // unclosed entry
      "D:P(A;;GA;;SY)",            // five fields
      "D:P(A;;GA;;;;SY)",          // seven fields
      "D:P(OA;;GA;;;SY)",          // object entry type
      "D:P(A;;GA;1;;SY)",          // object GUID
      "D:P(A;XX;GA;;;SY)",         // unknown flag
      "D:P(A;OIOI;GA;;;SY)",       // repeated flag
      "D:P(A;;;;;SY)",             // no rights
      "D:P(A;;GQ;;;SY)",           // unknown right
      "D:P(A;;0x;;;SY)",           // empty number
      "D:P(A;;0x1FFFFFFFF;;;SY)",  // number too large
      "D:P(A;;GA;;;XY)",           // unknown alias
      "D:P(A;;GA;;;S-1-5)",        // no sub-authority
      "D:P(A;;GA;;;S-2-5-18)",     // revision 2
      "D:P(A;;GA;;;S-1-5-18x)",    // trailing text
      "D:P(A;;GA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)",
      "D:NO_ACCESS_CONTROL(A;;GA;;;SY)",
      "O:SYO:BA",  // repeated part
      "D:P D:P",
      "D:P(A;;GA;;;SY) ",
  };
  for (const char* text : texts) EXPECT_FALSE(parse_sddl(text).has_value()) << text;
}

TEST(Sddl, FormatsCanonicallyAndRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In the output OI comes before CI, GR before GW, the owner before the group and P before AI,
  // whatever order was read. Known values become names: S-1-5-18 is SY and 0x001F01FF is FA, while
  // 0xD01F01FF has further bits and stays a number. Sub-authorities are decimal, so 0100 becomes
  // 100.
  const Case cases[] = {
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", "D:P(A;;GA;;;SY)(A;;GA;;;BA)"},
      {"D:P(A;CIOI;GA;;;S-1-5-18)", "D:P(A;OICI;GA;;;SY)"},
      {"D:P(A;;GWGR;;;IU)", "D:P(A;;GRGW;;;IU)"},
      {"D:(A;;0x001F01FF;;;SY)", "D:(A;;FA;;;SY)"},
      {"D:(A;;0xD01F01FF;;;SY)", "D:(A;;0xD01F01FF;;;SY)"},
      {"G:S-1-22-2-0100O:S-1-22-1-1000D:AIP", "O:S-1-22-1-1000G:S-1-22-2-100D:PAI"},
      {"D:PNO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROLP"},
  };
  for (const Case& c : cases) {
    SecurityDescriptor d = parse_sddl(c.in).value();
    EXPECT_EQ(format_sddl(d), c.out) << c.in;
    // Parsing the output must give an equal descriptor, so rewriting loses nothing. It also shows
    // that P is accepted after NO_ACCESS_CONTROL, where format_sddl puts it, as well as before.
    EXPECT_EQ(parse_sddl(format_sddl(d)).value(), d) << c.in;
  }
}

TEST(CheckKeyDacl, JudgesEveryFormByTable) {
  struct Case {
    const char* sddl;
    // No row expects more than one true: a DACL fit for one form is refused for the other two.
    bool key, file, folder;
  };
  // Accepted rows are protected and hold explicit allow entries for SY and BA alone. A key takes
  // GA or 0xD01F01FF for each of them, and a file takes FA. A folder takes either one OICI entry
  // with GA for each, or a pair for each: FA for the folder itself and OICIIO with GA for what is
  // created inside. Owner and group do not matter. The last row mixes the two folder shapes and is
  // refused.
  const Case cases[] = {
      // The texts as set.
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", true, false, false},
      {"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", false, false, true},
      // As Windows stores them after mapping generic rights.
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, true, false},
      {"D:P(A;;FA;;;SY)(A;OICIIO;GA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;BA)", false, false, true},
      {"D:P(A;OICIIO;GA;;;BA)(A;;FA;;;BA)(A;OICIIO;GA;;;SY)(A;;FA;;;SY)", false, false, true},
      {"D:P(A;;0xD01F01FF;;;SY)(A;;GA;;;BA)", true, false, false},
      {"D:P(A;;0xD01F01FF;;;BA)(A;;0xD01F01FF;;;SY)", true, false, false},
      {"O:S-1-22-1-5G:S-1-22-2-5D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, true, false},
      // Not protected, null, empty, absent.
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)", false, false, false},
      {"D:(A;;FA;;;SY)(A;;FA;;;BA)", false, false, false},
      {"D:PNO_ACCESS_CONTROL", false, false, false},
      {"D:P", false, false, false},
      {"O:SY", false, false, false},
      // Inherited, deny, third principal, another mask, duplicates, one principal only.
      {"D:P(A;ID;GA;;;SY)(A;;GA;;;BA)", false, false, false},
      {"D:P(A;ID;FA;;;SY)(A;;FA;;;BA)", false, false, false},
      {"D:P(D;;GA;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)", false, false, false},
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(D;;FA;;;WD)", false, false, false},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)", false, false, false},
      {"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GR;;;IU)", false, false, false},
      {"D:P(A;;GR;;;SY)(A;;GA;;;BA)", false, false, false},
      {"D:P(A;;0x1F01FE;;;SY)(A;;FA;;;BA)", false, false, false},
      {"D:P(A;;GA;;;SY)(A;;GA;;;SY)", false, false, false},
      {"D:P(A;;FA;;;SY)(A;;FA;;;SY)", false, false, false},
      {"D:P(A;;GA;;;SY)", false, false, false},
      {"D:P(A;OICI;GA;;;SY)", false, false, false},
      // Folder shapes with a wrong member.
      {"D:P(A;OI;GA;;;SY)(A;OICI;GA;;;BA)", false, false, false},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, false, false},
      {"D:P(A;;FA;;;SY)(A;OICI;GA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;BA)", false, false, false},
      {"D:P(A;;FA;;;SY)(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;BA)", false, false, false},
      {"D:P(A;;FA;;;SY)(A;OICIIO;GA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;IU)", false, false, false},
      {"D:P(A;;FA;;;SY)(A;OICIIO;GA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;BA)(A;;FA;;;BA)", false, false,
       false},
      {"D:P(A;OICI;GA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;BA)", false, false, false},
  };
  for (const Case& c : cases) {
    SecurityDescriptor d = parse_sddl(c.sddl).value();
    EXPECT_EQ(check_key_dacl(&d, DaclForm::kKey), c.key) << c.sddl;
    EXPECT_EQ(check_key_dacl(&d, DaclForm::kFile), c.file) << c.sddl;
    EXPECT_EQ(check_key_dacl(&d, DaclForm::kFolder), c.folder) << c.sddl;
  }
}

TEST(CheckKeyDacl, MissingOrDefaultedFails) {
  EXPECT_FALSE(check_key_dacl(nullptr, DaclForm::kKey));
  SecurityDescriptor d = parse_sddl(kProtectedKeySddl).value();
  // The descriptor must pass first, so that the refusal below comes from the defaulted flag alone.
  // SDDL has no notation for that flag, so it is set on the struct.
  ASSERT_TRUE(check_key_dacl(&d, DaclForm::kKey));
  d.dacl_defaulted = true;
  EXPECT_FALSE(check_key_dacl(&d, DaclForm::kKey));
}

}  // namespace
}  // namespace tessaryn::platform
