/*
 * Splits URI texts into views, resolves a reference against a base, and decodes percent escapes.
 * resolve_uri parses both texts, takes each component from one or the other, cleans the chosen
 * path where the reference supplied part of it, and has compose write the result. The parsed views
 * point into the caller's text, which must outlive them.
 */
#include "schema/uri.h"

#include <cctype>

namespace tessaryn::schema {
namespace {

struct Parsed {
  // An absent component differs from an empty one: "a?" has an empty query, and compose writes its
  // '?' back, while "a" has none.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

std::optional<std::string_view> scheme_of(std::string_view text) noexcept {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The colon counts only if no other delimiter came before it, so "a/b:c" stops at the '/' and
    // has no scheme.
    if (c == ':') return text.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

Parsed parse(std::string_view text) {
  Parsed p;
  // The fragment is cut first because it may itself hold a '?': "a#b?c" has the fragment "b?c" and
  // no query.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    p.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (auto q = text.find('?'); q != std::string_view::npos) {
    p.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  if (auto s = scheme_of(text)) {
    p.scheme = *s;
    text = text.substr(s->size() + 1);
  }
  if (text.starts_with("//")) {
    text = text.substr(2);
    const auto slash = text.find('/');
    p.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  p.path = text;
  return p;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment already written: for "/a/b/../c", out goes from "/a/b" to "/a" and
      // ends as "/a/c". With out empty, a surplus ".." changes nothing.
      const auto last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading '/', so the segment keeps that slash and is never empty, which
      // is what ends the loop.
      const auto next = in.find('/', in[0] == '/' ? 1 : 0);
      const auto segment = in.substr(0, next);
      out.append(segment);
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

std::string compose(const Parsed& p, std::string_view path) {
  std::string out;
  if (p.scheme) out.append(*p.scheme).push_back(':');
  if (p.authority) out.append("//").append(*p.authority);
  out.append(path);
  if (p.query) out.append("?").append(*p.query);
  if (p.fragment) out.append("#").append(*p.fragment);
  return out;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool uri_has_scheme(std::string_view text) noexcept { return scheme_of(text).has_value(); }

std::string resolve_uri(std::string_view base_text, std::string_view reference) {
  const Parsed r = parse(reference);
  if (r.scheme) {
    return compose(r, remove_dot_segments(r.path));
  }
  const Parsed b = parse(base_text);
  Parsed t;
  t.scheme = b.scheme;
  t.fragment = r.fragment;
  std::string path;
  if (r.authority) {
    t.authority = r.authority;
    t.query = r.query;
    path = remove_dot_segments(r.path);
  } else {
    t.authority = b.authority;
    if (r.path.empty()) {
      path = std::string(b.path);
      // An empty path keeps the base's query unless the reference has its own; a bare "?"
      // therefore replaces it with an empty one.
      t.query = r.query ? r.query : b.query;
    } else {
      t.query = r.query;
      if (r.path.starts_with('/')) {
        path = remove_dot_segments(r.path);
      } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
          merged = "/";
        } else {
          // The reference replaces what follows the base's last '/': "/a/b" with "../c" merges to
          // "/a/../c" and resolves to "/c".
          const auto slash = b.path.rfind('/');
          if (slash != std::string_view::npos) merged = std::string(b.path.substr(0, slash + 1));
        }
        merged.append(r.path);
        path = remove_dot_segments(merged);
      }
    }
  }
  return compose(t, path);
}

UriParts split_fragment(std::string_view uri) noexcept {
  const auto hash = uri.find('#');
  if (hash == std::string_view::npos) return {uri, {}};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with 2 < 3, "%4" fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace tessaryn::schema
