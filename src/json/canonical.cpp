/*
 * Writes a JsonValue as canonical text through one recursive writer, and sorts spans of values by
 * that text or by contract keys. Plain and secret callers share the writer, which stops at the
 * first null or unsuitable number; the public wrappers then return the error and drop the partly
 * written buffer. The sorts compute one key per element, order indices by those keys and move the
 * elements last. The pairwise comparisons use the same keys and the same order, so they agree with
 * the sorts.
 */
#include "json/canonical.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "json/utf.h"
#include "json/writer.h"

namespace tessaryn::json {

namespace {

constexpr std::uint64_t kLargestExactInteger = 9007199254740991;  // 2^53 - 1

// UTF-8 continuation bytes end at 0xBF, so in valid text a byte from 0xF0 up can only lead a
// four-byte character. The cast matters where char is signed, since such a byte would otherwise
// compare as negative.
bool has_astral_name(const JsonObject& object) {
  for (const JsonMember& m : object) {
    for (const char c : m.name)
      if (static_cast<unsigned char>(c) >= 0xF0) return true;
  }
  return false;
}

// Written into a std::string, or into a SecretString for a value that holds
// secrets, so that no growing copy is left unwiped.
template <class Out>
Result<void> append_canonical(Out& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      return fail(std::string(kCanonicalNullError));
    case JsonValue::Kind::kBool:
      out.append(std::string_view(value.as_bool() ? "true" : "false"));
      return ok();
    case JsonValue::Kind::kNumber: {
      const JsonNumber& n = value.as_number();
      // Only the unsigned kind up to the limit passes: 9007199254740991 is written,
      // 9007199254740992 fails.
      if (!n.is_unsigned() || n.as_u64() > kLargestExactInteger)
        return fail(std::string(kCanonicalNumberError));
      write_json_number(out, n);
      return ok();
    }
    case JsonValue::Kind::kString:
      write_json_string(out, value.as_string());
      return ok();
    case JsonValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        TRY(append_canonical(out, element));
      }
      out.push_back(']');
      return ok();
    }
    case JsonValue::Kind::kObject: {
      const JsonObject& object = value.as_object();
      // Byte order equals UTF-16 order unless a name holds a character above
      // U+FFFF (four UTF-8 bytes, lead byte 0xF0..0xF4).
      std::vector<const JsonMember*> members;
      members.reserve(object.size());
      // Pointers are collected so that the const object is neither copied nor reordered. Without a
      // four-byte name its own order is written as it stands, so that has to be byte order
      // already.
      for (const JsonMember& m : object) members.push_back(&m);
      if (has_astral_name(object)) {
        // For example, U+FF5E is EF BD 9E and U+1F600 is F0 9F 98 80, so bytes put U+FF5E first.
        // In UTF-16 the second starts with the surrogate D83D, which is below FF5E, so the order
        // turns round.
        std::stable_sort(
            members.begin(), members.end(), [](const JsonMember* a, const JsonMember* b) {
              return utf::compare_utf16(std::string_view(a->name), std::string_view(b->name)) < 0;
            });
      }
      out.push_back('{');
      bool first = true;
      for (const JsonMember* m : members) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, std::string_view(m->name));
        out.push_back(':');
        TRY(append_canonical(out, m->value));
      }
      out.push_back('}');
      return ok();
    }
  }
  return ok();
}

// Any value that can be written gives at least one character, so failing values sort before all
// others and tie with each other.
std::string canonical_or_empty(const JsonValue& value) {
  auto text = canonical_json(value);
  return text ? std::move(*text) : std::string();
}

// Sorts by a key computed once per element; equal keys keep their order.
template <class Key, class Less>
void stable_sort_by(std::span<JsonValue> values, Key key_of, Less less) {
  using K = decltype(key_of(values[0]));
  // The element access in the decltype above is not evaluated, so an empty span is allowed.
  std::vector<K> keys;
  keys.reserve(values.size());
  for (const JsonValue& v : values) keys.push_back(key_of(v));
  // Indices are sorted in place of elements: keys b, a, b give the order 1, 0, 2.
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(keys[a], keys[b]); });
  std::vector<JsonValue> sorted;
  sorted.reserve(values.size());
  // Contract keys hold views into the texts of these values, so no element may move before the
  // last comparison is done.
  for (const std::size_t i : order) sorted.push_back(std::move(values[i]));
  std::move(sorted.begin(), sorted.end(), values.begin());
}

// A member that is a text, else nothing (absent and other kinds alike).
std::optional<std::string_view> text_member(const JsonValue& object, std::string_view name) {
  const JsonValue* v = object.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A member that is a non-negative integer, else nothing.
std::optional<std::uint64_t> version_member(const JsonValue& object, std::string_view name) {
  const JsonValue* v = object.find(name);
  if (v == nullptr || !v->is_number() || !v->as_number().is_unsigned()) return std::nullopt;
  return v->as_number().as_u64();
}

// Nothing sorts before any value; values compare as they are.
template <class T>
int compare_present(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  if (!a.has_value() || *a == *b) return 0;
  return *a < *b ? -1 : 1;
}

// The texts are views into the value the key was taken from, so a key must not outlive that value
// or a change to it.
struct ContractKey {
  std::optional<std::string_view> id;
  std::optional<std::uint64_t> version;
  std::optional<std::string_view> variant;
};

// A later field decides only when the earlier ones are equal. With equal ids, version 2 comes
// before 10 because versions compare as numbers, and a missing version comes before 0.
bool contract_key_less(const ContractKey& a, const ContractKey& b) {
  if (int c = compare_present(a.id, b.id); c != 0) return c < 0;
  if (int c = compare_present(a.version, b.version); c != 0) return c < 0;
  return compare_present(a.variant, b.variant) < 0;
}

ContractKey graph_key(const JsonValue& v) {
  return {text_member(v, "graph_id"), version_member(v, "graph_version"),
          text_member(v, "execution_variant_id")};
}

// The variant is nothing on both sides and so compares equal; descriptors with the same id and
// version tie and keep their input order when sorted.
ContractKey descriptor_key(const JsonValue& v) {
  return {text_member(v, "transport_id"), version_member(v, "contract_version"), std::nullopt};
}

}  // namespace

Result<std::string> canonical_json(const JsonValue& value) {
  std::string out;
  TRY(append_canonical(out, value));
  return out;
}

Result<crypto::SecretString> canonical_secret_json(const JsonValue& value) {
  crypto::SecretString out;
  TRY(append_canonical(out, value));
  return out;
}

Result<std::string> encode_canonical_member(std::string_view name, const JsonValue& value) {
  std::string out;
  write_json_string(out, name);
  out.push_back(':');
  TRY(append_canonical(out, value));
  return out;
}

// Both texts are built anew on each call, while the sort below builds one per element.
bool canonical_json_less(const JsonValue& a, const JsonValue& b) {
  return canonical_or_empty(a) < canonical_or_empty(b);
}

void sort_values_by_canonical_json(std::span<JsonValue> values) {
  stable_sort_by(values, canonical_or_empty, std::less<std::string>());
}

// True only when a sorts strictly before b; equal keys give false in both directions.
bool compare_graph_contracts(const JsonValue& a, const JsonValue& b) {
  return contract_key_less(graph_key(a), graph_key(b));
}

void sort_graph_contracts(std::span<JsonValue> contracts) {
  stable_sort_by(contracts, graph_key, contract_key_less);
}

bool compare_descriptor_contracts(const JsonValue& a, const JsonValue& b) {
  return contract_key_less(descriptor_key(a), descriptor_key(b));
}

void sort_descriptor_contracts(std::span<JsonValue> contracts) {
  stable_sort_by(contracts, descriptor_key, contract_key_less);
}

}  // namespace tessaryn::json
