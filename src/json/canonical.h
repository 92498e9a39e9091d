#pragma once

// The canonical JSON text of a value (JCS, RFC 8785, over the subset the
// protected state admits into signed and digested objects: no null, numbers
// only as non-negative integers below 2^53), its digests, and three orders of
// JSON values built on it.

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/base64.h"
#include "crypto/secret.h"
#include "crypto/sha.h"
#include "json/value.h"

namespace tessaryn::json {

inline constexpr std::string_view kCanonicalNullError =
    "null is outside the Phase 9 cryptographic subset";
inline constexpr std::string_view kCanonicalNumberError =
    "number is outside the Phase 9 cryptographic subset";

// No white space; texts escaped as the compact writer does; object members in
// the order of their names' UTF-16 code units. Errors: the two texts above.
Result<std::string> canonical_json(const JsonValue& value);
// The same for a value that holds secrets: the text lives only in wiping
// buffers, also while it grows.
Result<crypto::SecretString> canonical_secret_json(const JsonValue& value);
// One member: the name as a JSON string, a colon, the value's canonical text.
Result<std::string> encode_canonical_member(std::string_view name, const JsonValue& value);

// Digests and the strict unpadded base64url decoder, where callers of the
// canonical form look for them.
using crypto::compute_sha256;
using crypto::decode_base64url_exact;
using crypto::sha256_base64url;

// Canonical-text order: the texts compared bytewise, a failing value counting
// as the empty text. The sort is stable.
bool canonical_json_less(const JsonValue& a, const JsonValue& b);
void sort_values_by_canonical_json(std::span<JsonValue> values);

// Graph-contract order: graph_id (a text sorts after anything else; texts
// bytewise), then graph_version (a non-negative integer sorts after anything
// else), then execution_variant_id. Stable sort.
bool compare_graph_contracts(const JsonValue& a, const JsonValue& b);
void sort_graph_contracts(std::span<JsonValue> contracts);

// Descriptor-contract order: transport_id, then contract_version, as above.
bool compare_descriptor_contracts(const JsonValue& a, const JsonValue& b);
void sort_descriptor_contracts(std::span<JsonValue> contracts);

}  // namespace tessaryn::json
