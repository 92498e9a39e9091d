/*
 * Turns split-tunnel lists and network facts into the ordered route rules of a sing-box
 * configuration. The normalisers and plan_lan_routes validate, sort and remove duplicates, and one
 * malformed entry rejects its whole list. build_route_rules then reads the lists from the plan
 * without checking them again, so they must be normalised beforehand. Order carries the meaning:
 * the first routing or reject rule that matches decides, so each UDP reject must stand ahead of
 * the tunnel rule it guards.
 */
#include "runtime/route_rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include "runtime/dns_section.h"
#include "runtime/ip_address.h"
#include "runtime/json_document.h"
#include "base/text.h"

namespace tessaryn::runtime {

namespace {

// These are host prefixes, which is_skipped_prefix filters out of the on-link list, so
// plan_lan_routes has to add them itself.
constexpr std::array<std::string_view, 4> kLanMulticastPrefixes{"224.0.0.251/32", "224.0.0.252/32",
                                                                "ff02::1:3/128", "ff02::fb/128"};

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

// Only the part before the first dot counts, because Windows reserves these names with an
// extension too: "nul.tar.exe" is refused. "COM1.exe" is refused as well, while "COM10.exe"
// passes.
bool is_reserved_device_name(std::string_view component) {
  const std::string base = [&] {
    std::string upper(component.substr(0, component.find('.')));
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return ascii_upper(c); });
    return upper;
  }();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

bool is_valid_path_component(std::string_view component) {
  if (text::is_blank(component) || component == "." || component == "..") return false;
  // Windows strips a trailing space or dot, so accepting one would let two spellings name the same
  // file.
  if (component.back() == ' ' || component.back() == '.') return false;
  for (char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("\"*:<>?|").find(c) != std::string_view::npos) return false;
  }
  return !is_reserved_device_name(component);
}

Built<std::string> normalize_split_application(std::string_view entry) {
  const std::string_view trimmed = text::trim_white_space(entry);
  if (trimmed.empty()) return rejected();
  std::string path(trimmed);
  std::replace(path.begin(), path.end(), '/', '\\');
  // The minimum is "C:\" plus ".exe", 3 + 4 characters; it also keeps the fixed indexes and the
  // size() - 4 below in range.
  if (path.size() < 7 || path.size() > 1024) return rejected();
  if (!is_ascii_letter(path[0]) || path[1] != ':' || path[2] != '\\') return rejected();
  if (ascii_lower(std::string_view(path).substr(path.size() - 4)) != ".exe") return rejected();
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return rejected();
  path[0] = ascii_upper(path[0]);
  std::string_view rest = std::string_view(path).substr(3);
  for (;;) {
    const std::size_t separator = rest.find('\\');
    if (!is_valid_path_component(rest.substr(0, separator))) return rejected();
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  return path;
}

// An optional "+" and decimal digits up to 255.
std::optional<unsigned> parse_prefix_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit prevents overflow on long input: the value is at most 255 * 10 + 9
    // here. The caller applies the address family's own limit.
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool is_skipped_prefix(const IpAddress& address, unsigned length) {
  if (!address.v6) {
    const std::uint8_t first = address.bytes[0];
    return length == 32 || first == 0 || first == 127 || first >= 224;
  }
  return length == 128 || address.is_unspecified() || address.bytes[0] == 0xFF;
}

json::JsonValue with_member(json::JsonValue rule, std::string_view name, json::JsonValue value) {
  rule.as_object().insert_or_assign(name, std::move(value));
  return rule;
}

json::JsonValue route_rule(json::JsonValue matcher, std::string_view outbound) {
  matcher.as_object().insert_or_assign("action", doc::text("route"));
  matcher.as_object().insert_or_assign("outbound", doc::text(outbound));
  return matcher;
}

json::JsonValue udp_rule() { return doc::Object().set("network", doc::text("udp")).build(); }

}  // namespace

Built<std::vector<std::string>> normalize_split_domains(std::span<const std::string> entries) {
  std::vector<std::string> domains;
  for (const std::string& entry : entries) {
    const std::string_view t = text::trim_white_space(entry);
    // Only the wildcard form loses its trailing dot here: "*.Example.com." becomes "Example.com".
    // Otherwise the dot is left for normalize_dns_hostname to deal with.
    const std::string_view u = t.ends_with('.') ? t.substr(0, t.size() - 1) : t;
    std::string_view domain = t;
    if (u.starts_with("*.")) {
      domain = u.substr(2);
    } else if (t.starts_with('.')) {
      domain = t.substr(1);
    }
    if (domain.empty()) return rejected();
    const std::string lowered = ascii_lower(domain);
    if (lowered.find('.') == std::string::npos) return rejected();
    domains.push_back(TRY(normalize_dns_hostname(lowered)));
  }
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  return domains;
}

// The lower-case key is only for comparing and sorting. "c:/Apps/A.exe" followed by
// "C:\apps\a.exe" keeps one entry, "C:\Apps\A.exe", in the first one's spelling.
Built<std::vector<std::string>> normalize_split_applications(std::span<const std::string> entries) {
  struct Keyed {
    std::string key;
    std::string path;
  };
  std::vector<Keyed> kept;
  for (const std::string& entry : entries) {
    std::string path = TRY(normalize_split_application(entry));
    std::string key = ascii_lower(path);
    if (std::none_of(kept.begin(), kept.end(), [&](const Keyed& k) { return k.key == key; }))
      kept.push_back({std::move(key), std::move(path)});
  }
  std::sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<std::string> paths;
  paths.reserve(kept.size());
  for (Keyed& k : kept) paths.push_back(std::move(k.path));
  return paths;
}

Built<std::optional<std::string>> normalize_on_link_prefix(std::string_view entry) {
  if (text::trim_white_space(entry).size() != entry.size()) return rejected();
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos || entry.find('/', slash + 1) != std::string_view::npos)
    return rejected();
  const auto address = parse_ip_address(entry.substr(0, slash));
  if (!address) return rejected();
  const auto length = parse_prefix_length(entry.substr(slash + 1));
  if (!length || *length > (address->v6 ? 128u : 32u)) return rejected();
  if (is_skipped_prefix(*address, *length)) return std::optional<std::string>();
  return std::optional<std::string>(ip_address_text(*address) + "/" + std::to_string(*length));
}

std::optional<std::string> default_gateway_host_route(std::string_view text) {
  const auto address = parse_ip_address(text::trim_white_space(text));
  if (!address || address->is_unspecified()) return std::nullopt;
  return host_route_text(*address);
}

// Fills either lan_exclusions or on_link_routes with gateway_route, never both. A bad prefix list
// is rejected before the plan is touched; a later rejection leaves all three empty, because
// on_link_routes is assigned only once the gateway has passed.
Built<void> plan_lan_routes(ExpectedConfigPlan& plan, bool lan_bypass,
                            const json::JsonObject& network_context) {
  const std::vector<std::string> entries =
      TRY(read_text_array_member(network_context, "on_link_prefixes"));
  std::vector<std::string> on_link;
  for (const std::string& entry : entries) {
    if (auto prefix = TRY(normalize_on_link_prefix(entry))) on_link.push_back(std::move(*prefix));
  }
  std::sort(on_link.begin(), on_link.end());
  on_link.erase(std::unique(on_link.begin(), on_link.end()), on_link.end());

  plan.lan_exclusions.clear();
  plan.on_link_routes.clear();
  plan.gateway_route.reset();
  if (lan_bypass) {
    if (on_link.empty()) return rejected();
    plan.lan_exclusions = std::move(on_link);
    for (std::string_view prefix : kLanMulticastPrefixes)
      push_unique_text(plan.lan_exclusions, std::string(prefix));
    return {};
  }
  if (on_link.empty()) return {};
  const json::JsonValue* gateway = network_context.find("default_gateway");
  if (gateway == nullptr || !gateway->is_string()) return rejected();
  plan.gateway_route = default_gateway_host_route(gateway->as_string());
  if (!plan.gateway_route) return rejected();
  plan.on_link_routes = std::move(on_link);
  return {};
}

// The anchors demand the whole path and the escapes make it literal: "C:\a.exe" becomes
// "(?i)^C:\\a\.exe$". Ignoring case agrees with how duplicate paths were recognised.
std::string build_process_path_regex(std::string_view path) {
  std::string regex = "(?i)^";
  regex.reserve(path.size() + 16);
  for (char c : path) {
    if (std::string_view("$()*+.?[\\]^{|}").find(c) != std::string_view::npos)
      regex.push_back('\\');
    regex.push_back(c);
  }
  regex.push_back('$');
  return regex;
}

// Leaves a rule's condition without its decision, for reuse in guards. It works on a clone because
// build_route_rules still needs the original rule afterwards.
json::JsonValue rule_matcher(const json::JsonValue& rule) {
  json::JsonValue matcher = json::clone_json_value(rule);
  if (json::JsonObject* object = matcher.if_object()) {
    object->erase("action");
    object->erase("outbound");
  }
  return matcher;
}

json::JsonValue make_logical_rule(std::string_view mode, json::JsonArray rules) {
  return doc::Object()
      .set("type", doc::text("logical"))
      .set("mode", doc::text(mode))
      .set("rules", json::JsonValue(std::move(rules)))
      .build();
}

json::JsonValue make_reject_rule(json::JsonValue rule) {
  json::JsonObject& object = rule.as_object();
  object.insert_or_assign("action", doc::text("reject"));
  // With no_drop set, sing-box keeps answering with a refusal instead of changing to silent drops
  // when the rule fires often.
  object.insert_or_assign("method", doc::text("default"));
  object.insert_or_assign("no_drop", doc::boolean(true));
  return rule;
}

// Builds the plain rules first, then wraps the UDP guards around them. For allow mode with split
// enabled, one application A, no domains and no LAN exclusions, the result is seven rules: reject
// UDP 443 bound for the tunnel, sniff, hijack-dns, reject UDP from A, A to the tunnel, any other
// known process path to direct, reject remaining UDP. The final outbound is then the tunnel.
json::JsonValue build_route_rules(const ExpectedConfigPlan& plan) {
  const bool allow = plan.mode == kModeAllow;
  const std::string_view split_target = allow ? kCasklineOutbound : kDirectOutbound;

  // R: the rules in their order, before the UDP guards are put around them.
  json::JsonArray initial;
  initial.push_back(doc::Object().set("action", doc::text("sniff")).build());
  initial.push_back(doc::Object()
                        .set("protocol", doc::text("dns"))
                        .set("action", doc::text("hijack-dns"))
                        .build());
  // Placed before the split rules, so that local prefixes go direct even for a domain or
  // application chosen for the tunnel.
  if (!plan.lan_exclusions.empty()) {
    initial.push_back(route_rule(
        doc::Object().set("ip_cidr", doc::texts(plan.lan_exclusions)).build(), kDirectOutbound));
  }
  if (!plan.domains.empty())
    initial.push_back(build_domain_rule(plan.domains, "outbound", split_target));
  if (!plan.applications.empty()) {
    doc::Array regexes;
    for (const std::string& path : plan.applications)
      regexes.push(doc::text(build_process_path_regex(path)));
    initial.push_back(
        route_rule(doc::Object().set("process_path_regex", regexes.build()).build(), split_target));
    // Sends the applications not listed direct. ".+" needs a non-empty path, so a connection
    // without a process path falls through to the final outbound, the tunnel.
    if (allow) {
      doc::Array any;
      any.push(doc::text(".+"));
      initial.push_back(route_rule(doc::Object().set("process_path_regex", any.build()).build(),
                                   kDirectOutbound));
    }
  }

  // Traffic ends in the tunnel when nothing else claims it.
  const bool tunnel_final = !plan.split_enabled || !allow || !plan.applications.empty();

  json::JsonArray rules;
  // This guard goes in ahead of the sniff rule, where no sniffed host name is available yet. With
  // split domains it is therefore left out, and the UDP rejects further down do the work alone.
  if (plan.domains.empty()) {
    // Each condition under which traffic reaches the tunnel: one tunnel
    // rule's matcher after every earlier rule failed, or the final outbound.
    json::JsonArray negations;
    json::JsonArray conditions;
    for (const json::JsonValue& rule : initial) {
      const json::JsonValue* outbound = rule.find("outbound");
      if (outbound == nullptr || !outbound->is_string()) continue;
      json::JsonValue matcher = rule_matcher(rule);
      if (outbound->as_string() == kCasklineOutbound) {
        // A copy, because negations keeps growing: a later rule is reached only if every earlier
        // routed rule, tunnel or direct, failed to match.
        json::JsonArray terms = negations;
        terms.push_back(json::clone_json_value(matcher));
        conditions.push_back(make_logical_rule("and", std::move(terms)));
      }
      negations.push_back(with_member(std::move(matcher), "invert", doc::boolean(true)));
    }
    if (tunnel_final) {
      // With no routed rules there is nothing to negate, and a plain UDP matcher stands in for an
      // empty "and"; it holds for whatever the port 443 condition lets through.
      conditions.push_back(negations.empty() ? udp_rule()
                                             : make_logical_rule("and", std::move(negations)));
    }
    if (!conditions.empty()) {
      json::JsonArray quic;
      quic.push_back(
          doc::Object().set("network", doc::text("udp")).set("port", doc::number(443)).build());
      quic.push_back(make_logical_rule("or", std::move(conditions)));
      rules.push_back(make_reject_rule(make_logical_rule("and", std::move(quic))));
    }
  }
  // Each tunnel rule gets a reject with the same matcher, narrowed to UDP, directly in front of
  // it. The rule is moved only after its matcher has been cloned.
  for (json::JsonValue& rule : initial) {
    const json::JsonValue* outbound = rule.find("outbound");
    if (outbound != nullptr && outbound->is_string() &&
        outbound->as_string() == kCasklineOutbound) {
      rules.push_back(
          make_reject_rule(with_member(rule_matcher(rule), "network", doc::text("udp"))));
    }
    rules.push_back(std::move(rule));
  }
  // The final outbound has no matcher to narrow, so an unconditional UDP reject closes the list. A
  // direct final outbound leaves UDP alone.
  if (tunnel_final) rules.push_back(make_reject_rule(udp_rule()));

  return doc::Object()
      .set("rules", json::JsonValue(std::move(rules)))
      .set("final", doc::text(tunnel_final ? kCasklineOutbound : kDirectOutbound))
      .set("auto_detect_interface", doc::boolean(true))
      .set("default_domain_resolver", doc::Object().set("server", doc::text("local")).build())
      .build();
}

}  // namespace tessaryn::runtime
