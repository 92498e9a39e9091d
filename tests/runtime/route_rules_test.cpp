/*
 * Exercises the path from raw split-tunnel settings to a finished JSON document of route rules.
 * The normalisers take domains, application paths and prefixes, and return a canonical form or
 * refuse. plan_lan_routes writes into an ExpectedConfigPlan, the same type that build_route_rules
 * reads, so the plan joins the two halves. The last test fills plans by hand and compares the
 * results with golden documents. Pcre2Regex compiles the escaped process paths and runs them as
 * patterns, which comparing text alone would not do.
 */
#include "runtime/route_rules.h"

// Must come before pcre2.h, which refuses to compile without it. The value 8 maps the generic
// names such as pcre2_compile to the library that works on bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acceptance_test_support.h"

namespace tessaryn::runtime {
namespace {

using testing::compact;
using testing::expect_golden;
using testing::js;

using Texts = std::vector<std::string>;

TEST(SplitDomains, AreNormalisedSortedAndUnique) {
  // Five entries give four: "b.example" and "B.EXAMPLE" fold into one. A leading "*." or "." is
  // dropped, and U+3000 is trimmed like a plain space. That literal is split in two because
  // "\x80a" would be read as one longer hex escape.
  const auto domains =
      normalize_split_domains(Texts{" *.Example.COM. ", ".corp.example", "b.example", "B.EXAMPLE",
                                    "\xe3\x80\x80"
                                    "a.example"});
  ASSERT_TRUE(domains.has_value());
  EXPECT_EQ(*domains, (Texts{"a.example", "b.example", "corp.example", "example.com"}));
  EXPECT_TRUE(normalize_split_domains(Texts{}).value().empty());
}

TEST(SplitDomains, RejectsWhatIsNoDomain) {
  // Each bad entry travels with a good one, so the test shows that one bad entry refuses the whole
  // list and is not silently dropped. The long entry is 250 + 4 = 254 bytes, one more than a DNS
  // name may have in text form.
  for (const std::string& entry :
       Texts{"example.com.", "localhost", "*.localhost", "", "  ", "*.", ".", "*..",
             "..example.com", "exa mple.com", "exam_ple.com", "-a.example", "caf\xc3\xa9.example",
             "*.example.com..", std::string(250, 'a') + ".com"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(normalize_split_domains(Texts{"ok.example", entry}).has_value());
  }
}

TEST(SplitApplications, AreNormalisedAndUniqueByLowerCase) {
  // Slashes become backslashes and the drive letter is upper-cased, but the rest keeps its
  // spelling. The first and third entries differ only in case after that, and the first spelling
  // is the one kept. COM0 passes because it is not among the device names refused below.
  const auto paths = normalize_split_applications(
      Texts{" c:/Program Files/App/App.EXE ", "D:\\tools\\b.exe", "C:\\program files\\app\\app.exe",
            "C:\\Games\\COM0\\play.exe", "C:\\x\\.hidden.exe"});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (Texts{"C:\\Games\\COM0\\play.exe", "C:\\Program Files\\App\\App.EXE",
                           "C:\\x\\.hidden.exe", "D:\\tools\\b.exe"}));
}

TEST(SplitApplications, RejectsPathsWindowsWouldNotRun) {
  // Device names are refused in any case, as a folder or a file, and with an extension: "con.txt",
  // "LPT1", "nul.exe". Path parts that end in a dot or a space are refused too. The entry with a
  // NUL passes its length of 10, since a plain C string would end at "C:\a" and test something
  // else. The last entry is 3 + 1018 + 4 = 1025 bytes.
  for (const std::string& entry : Texts{"",
                                        "   ",
                                        "C:\\a.ex",
                                        "C:\\a.exe\\",
                                        "C:a.exe",
                                        "1:\\a.exe",
                                        "\\\\server\\share\\a.exe",
                                        "C:\\dir\\app.com",
                                        "C:\\con.txt\\a.exe",
                                        "C:\\LPT1\\a.exe",
                                        "C:\\dir\\nul.exe",
                                        "C:\\Aux.old\\a.exe",
                                        "C:\\com9.exe",
                                        "C:\\name.\\a.exe",
                                        "C:\\name \\a.exe",
                                        "C:\\.\\a.exe",
                                        "C:\\..\\a.exe",
                                        "C:\\\\a.exe",
                                        "C:\\ \\a.exe",
                                        "C:\\a*b.exe",
                                        "C:\\a?b.exe",
                                        "C:\\a<b.exe",
                                        "C:\\a>b.exe",
                                        "C:\\a|b.exe",
                                        "C:\\a\"b.exe",
                                        "C:\\a:b.exe",
                                        "C:\\a\tb.exe",
                                        "C:\\a\nb.exe",
                                        std::string("C:\\a\0b.exe", 10),
                                        "C:\\" + std::string(1018, 'a') + ".exe"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(normalize_split_applications(Texts{entry}).has_value());
  }
  // A file name that is nothing but the extension is still accepted and kept.
  EXPECT_FALSE(normalize_split_applications(Texts{"C:\\.exe" + std::string()}).value().empty());
  // 1024 bytes is the limit.
  EXPECT_TRUE(
      normalize_split_applications(Texts{"C:\\" + std::string(1017, 'a') + ".exe"}).has_value());
}

TEST(OnLinkPrefixes, AreCanonicalSkippedOrRejected) {
  // Separates three outcomes: refused (accepted is false), valid but of no use as a route
  // (accepted, kept is empty), and kept in canonical text.
  struct Case {
    std::string entry;
    bool accepted;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"192.168.1.7/24", true, "192.168.1.7/24"},
      {"10.0.0.0/+8", true, "10.0.0.0/8"},
      {"10.0.0.0/008", true, "10.0.0.0/8"},
      {"FE80:0:0:0::/64", true, "fe80::/64"},
      {"2001:db8::1/127", true, "2001:db8::1/127"},
      {"0.0.0.0/0", true, std::nullopt},
      {"10.1.2.3/32", true, std::nullopt},
      {"127.0.0.0/8", true, std::nullopt},
      {"224.0.0.0/4", true, std::nullopt},
      {"255.255.255.255/32", true, std::nullopt},
      {"240.0.0.0/4", true, std::nullopt},
      {"::/0", true, std::nullopt},
      {"ff00::/8", true, std::nullopt},
      {"2001:db8::1/128", true, std::nullopt},
      {"10.0.0.0/33", false, std::nullopt},
      {"fe80::/129", false, std::nullopt},
      {"10.0.0.0/256", false, std::nullopt},
      {" 10.0.0.0/8", false, std::nullopt},
      {"10.0.0.0/8\xc2\xa0", false, std::nullopt},
      {"10.0.0.0", false, std::nullopt},
      {"10.0.0.0/8/8", false, std::nullopt},
      {"10.0.0.0/", false, std::nullopt},
      {"10.0.0.0/+", false, std::nullopt},
      {"10.0.0.0/-", false, std::nullopt},
      {"10.0.0.0/-8", false, std::nullopt},
      {"10.0.0.0/ 8", false, std::nullopt},
      {"lan.example/24", false, std::nullopt},
      {"fe80::1%3/64", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto prefix = normalize_on_link_prefix(c.entry);
    // Ends the whole test at the first mismatch, so later rows do not run. The inner optional is
    // compared only once the outer one is known to hold a value.
    ASSERT_EQ(prefix.has_value(), c.accepted);
    if (prefix) {
      EXPECT_EQ(*prefix, c.kept);
    }
  }
}

// The gateway becomes a route to that one address, hence /32 or /128. Unlike a prefix, it may have
// spaces around it. Unspecified addresses, empty text and host names give no route.
TEST(OnLinkPrefixes, GatewayHostRoutes) {
  EXPECT_EQ(default_gateway_host_route(" 192.168.1.1 "), "192.168.1.1/32");
  EXPECT_EQ(default_gateway_host_route("FE80::1"), "fe80::1/128");
  EXPECT_EQ(default_gateway_host_route("0.0.0.0"), std::nullopt);
  EXPECT_EQ(default_gateway_host_route("::"), std::nullopt);
  EXPECT_EQ(default_gateway_host_route(""), std::nullopt);
  EXPECT_EQ(default_gateway_host_route("router.lan"), std::nullopt);
}

struct LanCase {
  std::string name;
  bool lan_bypass;
  // Spliced between braces by the test, so it holds bare JSON members without the enclosing
  // object.
  std::string context;  // on_link_prefixes and default_gateway members
  bool accepted;
  // This and the two fields below are compared only when the case is accepted; refused rows leave
  // them empty.
  Texts lan_exclusions;
  Texts on_link_routes;
  std::optional<std::string> gateway_route;
};

TEST(OnLinkPrefixes, LanBypassDecidesWhereThePrefixesGo) {
  const std::vector<LanCase> cases = {
      {"bypass",
       true,
       R"("on_link_prefixes": ["192.168.1.7/24", "10.0.0.0/8", "224.0.0.0/4", "10.0.0.0/+8"],
          "default_gateway": 5)",
       true,
       {"10.0.0.0/8", "192.168.1.7/24", "224.0.0.251/32", "224.0.0.252/32", "ff02::1:3/128",
        "ff02::fb/128"},
       {},
       std::nullopt},
      {"bypass without prefixes",
       true,
       R"("on_link_prefixes": ["127.0.0.0/8"])",
       false,
       {},
       {},
       std::nullopt},
      {"no bypass, no prefixes, gateway not read",
       false,
       R"("on_link_prefixes": [], "default_gateway": 7)",
       true,
       {},
       {},
       std::nullopt},
      {"no bypass, routes and gateway",
       false,
       R"("on_link_prefixes": ["fe80::/64", "192.168.1.0/24"], "default_gateway": "192.168.1.1")",
       true,
       {},
       {"192.168.1.0/24", "fe80::/64"},
       "192.168.1.1/32"},
      {"gateway 0.0.0.0",
       false,
       R"("on_link_prefixes": ["192.168.1.0/24"], "default_gateway": "0.0.0.0")",
       false,
       {},
       {},
       std::nullopt},
      {"gateway not an address",
       false,
       R"("on_link_prefixes": ["192.168.1.0/24"], "default_gateway": "router")",
       false,
       {},
       {},
       std::nullopt},
      {"gateway missing",
       false,
       R"("on_link_prefixes": ["192.168.1.0/24"])",
       false,
       {},
       {},
       std::nullopt},
      {"prefixes not strings", false, R"("on_link_prefixes": [24])", false, {}, {}, std::nullopt},
      {"a bad prefix is never dropped",
       true,
       R"("on_link_prefixes": ["10.0.0.0/8", "x/8"])",
       false,
       {},
       {},
       std::nullopt},
  };
  for (const LanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const json::JsonValue context = js("{" + c.context + "}");
    ExpectedConfigPlan plan;
    const auto done = plan_lan_routes(plan, c.lan_bypass, context.as_object());
    ASSERT_EQ(done.has_value(), c.accepted);
    if (!done) continue;
    EXPECT_EQ(plan.lan_exclusions, c.lan_exclusions);
    EXPECT_EQ(plan.on_link_routes, c.on_link_routes);
    EXPECT_EQ(plan.gateway_route, c.gateway_route);
  }
}

// The expressions are sing-box's (Go regexp); PCRE2 reads the same syntax
// for everything they use, so a compile and a few matches catch escaping
// mistakes.
class Pcre2Regex {
 public:
  // PCRE2_UTF makes pattern and subject count as UTF-8, so a non-ASCII letter is one character. A
  // bad pattern leaves code_ null; the error code and offset are not kept.
  explicit Pcre2Regex(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF, &error, &offset, nullptr));
  }
  bool compiled() const { return code_ != nullptr; }
  // Call only when compiled() is true. The search may match anywhere in the subject, so a full
  // match depends on the anchors in the pattern. Negative results cover both "no match" and errors
  // such as invalid UTF-8, and both read as false.
  bool matches(const std::string& subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       0, data.get(), nullptr) >= 0;
  }

 private:
  // The deleter is a function pointer, so it has to be given here; reset() in the constructor
  // keeps it.
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_{nullptr, &pcre2_code_free};
};

TEST(ProcessPathRegex, EscapesEveryMetacharacter) {
  EXPECT_EQ(build_process_path_regex("C:\\Program Files (x86)\\App\\app.exe"),
            "(?i)^C:\\\\Program Files \\(x86\\)\\\\App\\\\app\\.exe$");
  // The second path packs in metacharacters. Its "\w" is a separator followed by a letter, but
  // unescaped it would mean any word character.
  const std::vector<std::string> paths = {
      "C:\\Program Files (x86)\\App\\app.exe",
      "D:\\a$b^c{1}[x]+y\\w|z.exe",
      "C:\\Users\\J\xc3\xbcrgen\\caf\xc3\xa9 (1).exe",
      "C:\\dir\\a.b.exe",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Pcre2Regex regex(build_process_path_regex(path));
    ASSERT_TRUE(regex.compiled());
    EXPECT_TRUE(regex.matches(path));
    std::string upper = path;
    // Only ASCII letters change, so the bytes of "ü" and "é" stay valid UTF-8.
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    EXPECT_TRUE(regex.matches(upper));
    // These two checks fail if the "$" or the "^" is lost from the expression.
    EXPECT_FALSE(regex.matches(path + "x"));
    EXPECT_FALSE(regex.matches("x" + path));
    std::string dotless = path;
    dotless[dotless.rfind('.')] = '_';  // "." must not match any character
    EXPECT_FALSE(regex.matches(dotless));
  }
  EXPECT_TRUE(Pcre2Regex(".+").compiled());
}

TEST(RouteRules, HelpersShapeRules) {
  // Only the matching condition is left; the action and its outbound are removed, so the condition
  // can be reused inside another rule.
  EXPECT_EQ(compact(rule_matcher(
                js(R"({"ip_cidr":["10.0.0.0/8"],"action":"route","outbound":"direct"})"))),
            R"({"ip_cidr":["10.0.0.0/8"]})");
  json::JsonArray rules;
  rules.push_back(js(R"({"network":"udp"})"));
  EXPECT_EQ(compact(make_logical_rule("or", rules)),
            R"({"mode":"or","rules":[{"network":"udp"}],"type":"logical"})");
  EXPECT_EQ(compact(make_reject_rule(js(R"({"network":"udp"})"))),
            R"({"action":"reject","method":"default","network":"udp","no_drop":true})");
}

// The five shapes of the rule list; each pinned as a whole.
struct Scenario {
  std::string golden;
  bool split_enabled;
  std::string mode;
  Texts domains;
  Texts applications;
  Texts lan_exclusions;
  // Depends on more than the mode: "allow" with domains ends at "direct", while "allow" with
  // applications ends at "caskline".
  std::string final_outbound;
};

TEST(RouteRules, ScenariosMatchTheirGoldenDocuments) {
  const Texts lan = {"192.168.1.0/24", "224.0.0.251/32", "224.0.0.252/32", "ff02::1:3/128",
                     "ff02::fb/128"};
  // The first two rows share a mode and differ only in the LAN exclusions, which have a golden
  // document of their own. The normalisers do not run here, so the lists are written in the form
  // those return.
  const std::vector<Scenario> scenarios = {
      {"route_split_disabled", false, "allow", {}, {}, {}, "caskline"},
      {"route_split_disabled_lan_bypass", false, "allow", {}, {}, lan, "caskline"},
      {"route_allow_domains", true, "allow", {"example.com", "intra.example"}, {}, {}, "direct"},
      {"route_allow_applications",
       true,
       "allow",
       {},
       {"C:\\Program Files (x86)\\Browser\\browser.exe", "D:\\Tools\\tool.exe"},
       {},
       "caskline"},
      {"route_disallow_domains_applications",
       true,
       "disallow",
       {"example.com"},
       {"C:\\Apps\\bank.exe"},
       {},
       "caskline"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.golden);
    ExpectedConfigPlan plan;
    plan.split_enabled = s.split_enabled;
    plan.mode = s.mode;
    plan.domains = s.domains;
    plan.applications = s.applications;
    plan.lan_exclusions = s.lan_exclusions;
    const json::JsonValue route = build_route_rules(plan);
    EXPECT_EQ(route.find("final")->as_string(), s.final_outbound);
    expect_golden(route, s.golden);
    for (const json::JsonValue& rule : route.find("rules")->as_array()) {
      // find gives null for a rule without the member, and such rules are passed over.
      if (const json::JsonValue* regexes = rule.find("process_path_regex")) {
        for (const json::JsonValue& regex : regexes->as_array())
          EXPECT_TRUE(Pcre2Regex(std::string(regex.as_string())).compiled());
      }
    }
  }
}

}  // namespace
}  // namespace tessaryn::runtime
