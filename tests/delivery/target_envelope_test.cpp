// Credential-target envelopes: the protected header's checks, the opening
// with the device key (strict base64url, the one decrypt-failure code, the
// sealed sizes, canonical plaintext, the wiping) and the secret payload's
// checks. Envelopes are sealed at run time to a test key.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "delivery/envelope_crypto.h"
#include "delivery/envelope_opening.h"
#include "delivery/target_envelope_checks.h"
#include "delivery/target_helpers.h"
#include "target_road_fixture.h"
#include "wipe_observer.h"

namespace tessaryn::delivery {
namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;
using testing::canonical_text;

JsonValue text(std::string_view value) { return JsonValue(value); }

// Returns a reference into the envelope itself, so an edit through it changes the envelope in
// place. Both lookups are dereferenced directly, so the envelope must still hold signed_transcript
// and protected.
JsonValue& header_of(JsonValue& envelope) {
  return *envelope.as_object().find("signed_transcript")->as_object().find("protected");
}
JsonValue& plan_of(JsonValue& header) { return *header.as_object().find("credential_target_plan"); }
// Replaces the header's digest with one taken over the plan as it now stands. A test that edits
// the plan and wants a later rule to answer has to call this, otherwise the stale digest is
// refused first.
void redigest_plan(JsonValue& header) {
  header.as_object().insert_or_assign("credential_target_plan_digest",
                                      text(testing::payload_digest_text(plan_of(header))));
}

// Base for the tests that start from a whole envelope. The helpers keep two stages apart: check()
// runs the header rules without a key, open() runs the decryption without the header rules, and
// the floor from the first is what the second needs.
class TargetEnvelopes : public TargetRoad {
 protected:
  std::string check(JsonValue& envelope, DateTime at = road_now()) {
    auto checked = check_credential_target_envelope(envelope, header_of(envelope), scope, at);
    return checked ? "accepted" : checked.error();
  }
  // Takes value() without looking at the error, so it is meant for envelopes whose header passes
  // the check at road_now().
  TargetEnvelopeFloor floor_of(JsonValue& envelope) {
    return check_credential_target_envelope(envelope, header_of(envelope), scope, road_now())
        .value()
        .floor;
  }
  // The floor is passed in rather than derived here, which lets a test open a damaged envelope
  // against the floor of an intact one.
  Result<OpenedTargetPayload> open(const JsonValue& envelope, const TargetEnvelopeFloor& floor) {
    return decrypt_credential_target_envelope(envelope, floor, testing::TestCredentialKey::kName,
                                              keys, road_validators().secret_payload);
  }
  // Opens an envelope whose header passed its checks; the code or "opened".
  std::string open_code(const testing::EnvelopeSpec& spec) {
    // Builds two envelopes from one spec, this one with the edits and a second one without. The
    // floor is read from the unedited one, so an edit that would fail the header check still
    // reaches the opening, and the code returned is the opening's own.
    JsonValue sealed = envelope(spec);
    testing::EnvelopeSpec unedited = spec;
    // Each edit hook is cleared here. A new hook in EnvelopeSpec has to be cleared too, or the
    // floor would come from an edited envelope.
    unedited.edit_protected = nullptr;
    unedited.edit_secret_payload = nullptr;
    unedited.edit_plaintext = nullptr;
    unedited.edit_transcript = nullptr;
    JsonValue plain = envelope(unedited);
    auto opened = open(sealed, floor_of(plain));
    return opened ? "opened" : opened.error();
  }
};

// Each row seals a fresh envelope, changes the header afterwards and expects one exact code. The
// broken seal plays no part, because the header check is given no key and opens nothing.
TEST_F(TargetEnvelopes, HeaderRows) {
  struct Row {
    const char* name;
    std::function<void(JsonValue& header)> edit;
    const char* code;
  };
  // The captured value is const inside the lambda, so each call puts a clone into the header. The
  // name is kept as a view, so it must outlive the rows; string literals do.
  const auto set = [](std::string_view name, JsonValue value) {
    return [name, v = std::move(value)](JsonValue& header) {
      header.as_object().insert_or_assign(name, json::clone_json_value(v));
    };
  };
  // The names are copied into a vector because the array behind an initializer_list is gone by the
  // time the rows run. The views inside still point at literals.
  const auto platforms = [](std::initializer_list<std::string_view> list_of) {
    return [names = std::vector<std::string_view>(list_of)](JsonValue& header) {
      JsonArray list;
      for (std::string_view name : names) list.push_back(text(name));
      header.as_object()
          .find("use_constraints")
          ->as_object()
          .insert_or_assign("allowed_platforms", JsonValue(std::move(list)));
    };
  };
  // With redigest true the digest matches the edited plan, so the refusal comes from the rule the
  // row is about. With false the digest stays that of the old plan, and that mismatch is itself
  // the case.
  const auto plan_edit = [](std::function<void(JsonObject&)> edit, bool redigest) {
    return [edit, redigest](JsonValue& header) {
      edit(plan_of(header).as_object());
      if (redigest) redigest_plan(header);
    };
  };
  // The codes separate near neighbours: a wrong algorithm is a binding error while a missing one
  // is an envelope error, yet a missing recipient key is a binding error. Listing android beside
  // windows is refused just like android alone. The refresh row uses 43201 seconds, one more than
  // half of the 86400 seconds tested at the end.
  const std::vector<Row> rows = {
      {"accepted", nullptr, "accepted"},
      {"sha1 algorithm", set("algorithm", text("rsa-oaep-3072-sha256-mgf1-sha1+a256gcm")),
       "CREDENTIAL_TARGET_BINDING_INVALID"},
      {"no algorithm", [](JsonValue& h) { h.as_object().erase("algorithm"); },
       "CREDENTIAL_TARGET_ENVELOPE_INVALID"},
      {"no recipient key", [](JsonValue& h) { h.as_object().erase("recipient_key_id"); },
       "CREDENTIAL_TARGET_BINDING_INVALID"},
      {"another device", set("device_id", text("device-2")), "CREDENTIAL_TARGET_BINDING_INVALID"},
      {"windows and android", platforms({"windows", "android"}),
       "CREDENTIAL_TARGET_BINDING_INVALID"},
      {"android", platforms({"android"}), "CREDENTIAL_TARGET_BINDING_INVALID"},
      {"refresh a second off", set("refresh_after", text(testing::timestamp(later(43201)))),
       "CREDENTIAL_TARGET_ENVELOPE_INVALID"},
      {"no expiry", [](JsonValue& h) { h.as_object().erase("expires_at"); },
       "CREDENTIAL_TARGET_ENVELOPE_INVALID"},
      {"plan of another subject",
       plan_edit([](JsonObject& p) { p.insert_or_assign("account_subject", text("other")); }, true),
       "CREDENTIAL_TARGET_BINDING_INVALID"},
      {"plan changed after its digest",
       plan_edit(
           [](JsonObject& p) { p.insert_or_assign("schema_version", JsonValue::from_u64(3)); },
           false),
       "CREDENTIAL_TARGET_ENVELOPE_INVALID"},
      {"targets descending",
       plan_edit(
           [](JsonObject& p) {
             // Swapping keeps the same targets and the digest is redone, so their order is the
             // only thing wrong.
             JsonArray& targets = p.find("targets")->as_array();
             std::swap(targets[0], targets[1]);
           },
           true),
       "CREDENTIAL_TARGET_ENVELOPE_INVALID"},
      {"a profile id twice",
       plan_edit(
           [](JsonObject& p) {
             // The second profile takes the id of the first, and the new digest leaves the
             // repeated id as the fault to be found.
             JsonArray& profiles = p.find("profiles")->as_array();
             profiles[1].as_object().insert_or_assign(
                 "profile_id", json::clone_json_value(*profiles[0].find("profile_id")));
           },
           true),
       "CREDENTIAL_TARGET_ENVELOPE_INVALID"},
      {"a target no profile names",
       plan_edit([](JsonObject& p) { p.find("profiles")->as_array().pop_back(); }, true),
       "CREDENTIAL_TARGET_ENVELOPE_INVALID"},
      {"an unsupported contract",
       plan_edit(
           [](JsonObject& p) {
             // Only the contract of the first target changes. It has a code of its own, so a
             // caller can tell an unsupported kind from a malformed envelope.
             p.find("targets")->as_array()[0].as_object().insert_or_assign(
                 "credential_contract_id", text("caskline-ssh-password-v1"));
           },
           true),
       "CREDENTIAL_TARGET_KIND_UNSUPPORTED"},
      {"generations out of order",
       [](JsonValue& h) {
         // target_generations lies in the header beside the plan, not inside it, so the plan
         // digest still matches and needs no renewal.
         JsonArray& generations = h.as_object().find("target_generations")->as_array();
         std::swap(generations[0], generations[1]);
       },
       "CREDENTIAL_TARGET_ENVELOPE_INVALID"},
  };
  testing::EnvelopeSpec spec = envelope_spec();
  // The rows index entries 0 and 1 of targets, profiles and target_generations, so a single target
  // would not be enough.
  spec.targets = 2;
  for (const Row& row : rows) {
    JsonValue sealed = envelope(spec);
    // The first row carries an empty function, which tests false, so the untouched envelope is
    // checked as the control for all the others.
    if (row.edit) row.edit(header_of(sealed));
    EXPECT_EQ(check(sealed), row.code) << row.name;
  }
  JsonValue sealed = envelope(spec);
  // The validity window includes its start and excludes its end: second 0 and second 86399 pass,
  // second 86400 and the second before the start do not.
  EXPECT_EQ(check(sealed, road_now()), "accepted");
  EXPECT_EQ(check(sealed, later(86399)), "accepted");
  EXPECT_EQ(check(sealed, later(86400)), "CREDENTIAL_TARGET_ENVELOPE_INVALID");
  EXPECT_EQ(check(sealed, later(-1)), "CREDENTIAL_TARGET_ENVELOPE_INVALID");
}

// A floor is what remains of an accepted envelope to judge the next one by. The comparison yields
// true for an equal floor, false for one that moves forward, and an error for one that may not
// replace it.
TEST_F(TargetEnvelopes, StoredFloorRows) {
  testing::EnvelopeSpec spec = envelope_spec();
  JsonValue sealed = envelope(spec);
  const TargetEnvelopeFloor stored = floor_of(sealed);
  EXPECT_TRUE(compare_target_envelope_floor(&stored, floor_of(sealed)).value());

  // The candidate goes through floor_of, so it must itself pass the header check; what is tested
  // is a valid envelope that conflicts with the stored floor.
  const auto code = [&](const testing::EnvelopeSpec& next) {
    JsonValue other = envelope(next);
    auto compared = compare_target_envelope_floor(&stored, floor_of(other));
    return compared ? (*compared ? "same" : "newer") : compared.error();
  };
  testing::EnvelopeSpec changed_id = spec;
  // Only the generation id differs while the issue time stays the same, so neither envelope is the
  // later one and the answer is a conflict rather than a replay.
  changed_id.generation_id = "gen_GenerationGeneration01";
  EXPECT_EQ(code(changed_id), "CREDENTIAL_GENERATION_CONFLICT");
  testing::EnvelopeSpec raised = spec;
  raised.issued_at = later(-10);  // still valid now, but issued earlier
  EXPECT_EQ(code(raised), "CREDENTIAL_GENERATION_REPLAY");
  // Here the stored side is altered and the untouched floor acts as the newcomer. A different
  // recipient key is a binding error, not a question of age.
  TargetEnvelopeFloor other_key = stored;
  other_key.recipient_key_id = "key_OtherOtherOtherOther00";
  EXPECT_EQ(compare_target_envelope_floor(&other_key, stored).error(),
            "CREDENTIAL_TARGET_BINDING_INVALID");
}

TEST_F(TargetEnvelopes, OpensWithTheDeviceKey) {
  JsonValue sealed = envelope(envelope_spec());
  auto opened = open(sealed, floor_of(sealed));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->materials.size(), 1u);
  EXPECT_EQ(opened->profile_connections.size(), 1u);
  // One opening must cost exactly one use of the device key.
  EXPECT_EQ(keys.decryptions(), 1u);

  // Members of the header written in another order: the associated data is
  // the canonical form, so it still opens.
  JsonValue reordered = json::clone_json_value(sealed);
  const JsonObject& original = header_of(sealed).as_object();
  JsonObject reversed;
  // Walks from the end to the front, stepping back before each read because end() holds no member.
  // The result has the same names and values in reverse order.
  for (auto it = original.end(); it != original.begin();) {
    --it;
    reversed.insert_or_assign(it->name, json::clone_json_value(it->value));
  }
  header_of(reordered) = JsonValue(std::move(reversed));
  EXPECT_TRUE(open(reordered, floor_of(sealed)));

  // Any changed header value fails the tag.
  JsonValue changed = json::clone_json_value(sealed);
  // The floor still comes from the intact envelope, so the refusal arises in the opening and not
  // in an earlier header check.
  header_of(changed).as_object().insert_or_assign("envelope_id",
                                                  text("env_OtherOtherOtherOther00"));
  EXPECT_EQ(open(changed, floor_of(sealed)).error(), "CREDENTIAL_TARGET_DECRYPT_FAILED");
}

TEST_F(TargetEnvelopes, TranscriptTextsAreStrictAndExact) {
  const auto transcript_edit = [](std::string_view name,
                                  std::function<std::string(std::string)> f) {
    return [name, f](JsonValue& transcript) {
      // The old text is copied into a string before the member is assigned, so f never works on
      // storage that is being replaced.
      JsonValue* member = transcript.as_object().find(name);
      *member = text(f(std::string(member->as_string())));
    };
  };
  const auto last_char = [](char c) {
    return [c](std::string s) {
      s.back() = c;
      return s;
    };
  };
  struct Row {
    const char* name;
    testing::JsonEdit edit;
  };
  // Each row breaks one encoding or length rule. A 12-byte nonce takes 16 characters; cutting to
  // 15 is too short, while adding "AA" gives 18 characters that decode evenly to 13 bytes, so
  // there only the length is wrong. Padding and the plus sign do not belong to unpadded base64url.
  const std::vector<Row> rows = {
      // 16 bytes in 22 characters leave four bits of the last one unused.
      {"tag with trailing bits", transcript_edit("tag", last_char('B'))},
      {"encrypted key one character short",
       transcript_edit("encrypted_key", [](std::string s) { return s.substr(1); })},
      {"nonce of 15 characters",
       transcript_edit("nonce", [](std::string s) { return s.substr(0, 15); })},
      {"nonce of 18 characters", transcript_edit("nonce", [](std::string s) { return s + "AA"; })},
      {"padded tag", transcript_edit("tag", [](std::string s) { return s + "=="; })},
      {"ciphertext with a foreign character",
       transcript_edit("ciphertext", [](std::string s) { return s + "+"; })},
  };
  for (const Row& row : rows) {
    testing::EnvelopeSpec spec = envelope_spec();
    spec.edit_transcript = row.edit;
    EXPECT_EQ(open_code(spec), "CREDENTIAL_TARGET_DECRYPT_FAILED") << row.name;
  }
  // The tag's last character really holds set bits past the tag.
  testing::EnvelopeSpec spec = envelope_spec();
  // Here the edit hook only looks and changes nothing, so the envelope must still open afterwards.
  // It shows that the decoder refuses the altered tag by itself; the row above could also have
  // failed merely because the tag no longer matched.
  spec.edit_transcript = [](JsonValue& transcript) {
    const std::string tag(transcript.find("tag")->as_string());
    EXPECT_TRUE(crypto::decode_base64url_exact(tag, 16));
    // The first 21 characters carry 126 bits and the last one supplies the final two. 'B' has the
    // value 1, binary 000001, so its top two bits are zero and one of the four spare bits is set.
    // A lenient decoder would still return 16 bytes.
    EXPECT_FALSE(crypto::decode_base64url_exact(tag.substr(0, 21) + "B", 16));
  };
  EXPECT_EQ(open_code(spec), "opened");
}

TEST_F(TargetEnvelopes, KeyStoreAnswersAreOneFailure) {
  JsonValue sealed = envelope(envelope_spec());
  const TargetEnvelopeFloor floor = floor_of(sealed);
  // AES-256 needs a key of 32 bytes, so these are the nearest wrong sizes on either side. The key
  // store answers successfully here, and the length has to be checked afterwards.
  for (std::size_t size : {31u, 33u}) {
    keys.answer(std::vector<std::uint8_t>(size, 7));
    EXPECT_EQ(open(sealed, floor).error(), "CREDENTIAL_TARGET_DECRYPT_FAILED") << size;
  }
  // With no answer the unwrap itself fails, and the caller sees the same code as for a key of the
  // wrong size.
  keys.answer(std::nullopt);
  EXPECT_EQ(open(sealed, floor).error(), "CREDENTIAL_TARGET_DECRYPT_FAILED");
  // The unwrap comes before the other members are decoded.
  JsonValue bad_nonce = json::clone_json_value(sealed);
  bad_nonce.as_object().find("signed_transcript")->as_object().insert_or_assign("nonce", text("x"));
  // The error code cannot show which step failed, since a bad nonce and a failed unwrap share it.
  // The counter can: it rises by one only if the key was used before the nonce was decoded.
  const std::size_t before = keys.decryptions();
  EXPECT_EQ(open(bad_nonce, floor).error(), "CREDENTIAL_TARGET_DECRYPT_FAILED");
  EXPECT_EQ(keys.decryptions(), before + 1);
}

// The edits apply to the text that gets sealed, so decryption succeeds and the plaintext rules
// must do the refusing. They still answer with the decrypt code, not a parsing error.
TEST_F(TargetEnvelopes, PlaintextMustBeCanonicalStrictJson) {
  struct Row {
    const char* name;
    std::function<void(std::string&)> edit;
  };
  // The rows aim at one rule each. The null member is named "a" so that it sorts ahead of
  // credential_target_plan_digest and leaves the order intact. The byte 0xff never occurs in valid
  // UTF-8 and is placed inside a string value.
  const std::vector<Row> rows = {
      {"space after a colon", [](std::string& p) { p.insert(p.find(':') + 1, " "); }},
      {"members out of order",
       [](std::string& p) {
         // {"credential_target_plan_digest":..,"materials":..} -> schema first
         const std::size_t schema = p.find(",\"schema\":");
         // The member runs from its leading comma up to the comma before schema_version. It is
         // copied without its comma, erased with it, and put back right after the opening brace
         // with a comma behind it. The text stays valid JSON with the same members, only in
         // another order.
         const std::size_t end = p.find(",\"schema_version\"", schema);
         const std::string moved = p.substr(schema + 1, end - schema - 1);
         p.erase(schema, end - schema);
         p.insert(1, moved + ",");
       }},
      {"trailing newline", [](std::string& p) { p.push_back('\n'); }},
      {"a null", [](std::string& p) { p.insert(1, "\"a\":null,"); }},
      {"duplicate member", [](std::string& p) { p.insert(1, "\"schema\":\"x\","); }},
      {"not UTF-8", [](std::string& p) { p.insert(p.find("managed-user"), "\xff"); }},
  };
  for (const Row& row : rows) {
    testing::EnvelopeSpec spec = envelope_spec();
    spec.edit_plaintext = row.edit;
    EXPECT_EQ(open_code(spec), "CREDENTIAL_TARGET_DECRYPT_FAILED") << row.name;
  }
  testing::EnvelopeSpec no_plan = envelope_spec();
  // open_code never checks the edited header, so the missing plan is first noticed during the
  // opening. It is reported as a material error, because there is nothing to hold the payload
  // against.
  no_plan.edit_protected = [](JsonValue& header) {
    header.as_object().erase("credential_target_plan");
  };
  EXPECT_EQ(open_code(no_plan), "CREDENTIAL_TARGET_MATERIAL_INVALID");
}

TEST_F(TargetEnvelopes, SealedContentIsBounded) {
  // Passwords sized so that the canonical plaintext is exactly the bound.
  const auto sized = [this](std::size_t bytes) {
    testing::EnvelopeSpec spec = envelope_spec();
    // A password grows to at most 256 characters here, so many targets are needed to have enough
    // room to reach the bound.
    spec.targets = 140;
    spec.edit_secret_payload = [bytes](JsonValue& payload) {
      JsonArray& materials = payload.as_object().find("materials")->as_array();
      std::size_t size = canonical_text(payload).size();
      for (JsonValue& material : materials) {
        JsonValue* password = material.as_object().find("password");
        const std::size_t length = password->as_string().size();
        // Each 'p' adds exactly one byte to the canonical text. With 10-character passwords and
        // 500 bytes missing, the first two grow by 246 each, the third by 8 and the rest by 0. The
        // payload must start no larger than the wanted size, since the subtraction is unsigned.
        const std::size_t grow = std::min<std::size_t>(256 - length, bytes - size);
        *password = text(std::string(length + grow, 'p'));
        size += grow;
      }
      // Confirms that the padding landed on the exact size; too few targets would show up here. A
      // failed ASSERT leaves only this lambda, not the test.
      ASSERT_EQ(canonical_text(payload).size(), bytes);
    };
    return open_code(spec);
  };
  // The bound is inclusive: exactly kMaxSealedContent bytes open, and one byte more is refused
  // with the common decrypt code.
  EXPECT_EQ(sized(kMaxSealedContent), "opened");
  EXPECT_EQ(sized(kMaxSealedContent + 1), "CREDENTIAL_TARGET_DECRYPT_FAILED");
}

// Covers three ways out of the opening: success, plaintext that is not canonical, and canonical
// plaintext whose material has an extra member. One floor serves all three because they come from
// the same base spec.
TEST_F(TargetEnvelopes, SecretsAreWipedOnEveryRoad) {
  JsonValue sealed = envelope(envelope_spec());
  const TargetEnvelopeFloor floor = floor_of(sealed);
  testing::EnvelopeSpec noncanonical = envelope_spec();
  noncanonical.edit_plaintext = [](std::string& p) { p.push_back(' '); };
  JsonValue refused = envelope(noncanonical);
  testing::EnvelopeSpec bad_material = envelope_spec();
  bad_material.edit_secret_payload = [](JsonValue& payload) {
    payload.as_object()
        .find("materials")
        ->as_array()[0]
        .as_object()
        .insert_or_assign("extra", text("x"));
  };
  JsonValue invalid = envelope(bad_material);
  for (const JsonValue* envelope : {&sealed, &refused, &invalid}) {
    // The observer starts only after the envelopes are built, so blocks freed while sealing them
    // are not counted.
    testing::WipeObserver observer;
    {
      // The inner scope destroys the result before the counters are read, so the secrets held by a
      // successful opening are counted too.
      auto opened = open(*envelope, floor);
      (void)opened;
    }
    // Without this line the next one would also pass if the observer had seen nothing at all.
    EXPECT_GT(observer.freed_blocks(), 0u);
    EXPECT_EQ(observer.dirty_blocks(), 0u);
  }
}

// Tests the payload rules directly, with no sealing or decryption in between, so a refusal can
// only come from the payload check.
class SecretPayloads : public TargetEnvelopes {
 protected:
  // The floor is taken before the edit, and the edit gets the payload together with a copy of the
  // plan. A row can thus change either side while the floor keeps describing the original
  // envelope. Plan edits need no new digest here, as the accepted profile id case shows.
  std::string code(std::function<void(JsonValue& payload, JsonValue& plan)> edit,
                   std::size_t targets = 2) {
    testing::EnvelopeSpec spec = envelope_spec();
    spec.targets = targets;
    JsonValue sealed = envelope(spec);
    const TargetEnvelopeFloor floor = floor_of(sealed);
    JsonValue plan = json::clone_json_value(plan_of(header_of(sealed)));
    JsonValue payload = testing::TestTargetProvider::secret_payload(plan, "secret");
    edit(payload, plan);
    auto checked =
        check_target_secret_payload(payload, floor, plan, road_validators().secret_payload);
    return checked ? "accepted" : checked.error();
  }
};

JsonArray& array_of(JsonValue& object, std::string_view name) {
  return object.as_object().find(name)->as_array();
}
// Reaches the first node of one connection's graph. Every lookup on the way is dereferenced
// unchecked, so it has to be called while that connection and its graph are intact.
JsonValue& first_node(JsonValue& payload, std::size_t connection = 0) {
  return array_of(*array_of(payload, "profile_connections")[connection].as_object().find("graph"),
                  "nodes")[0];
}

TEST_F(SecretPayloads, PayloadRows) {
  struct Row {
    const char* name;
    std::function<void(JsonValue&, JsonValue&)> edit;
    const char* code;
  };
  // The control row needs a function that does nothing, because code() calls the edit without
  // testing it, unlike the loop over the header rows.
  const std::vector<Row> rows = {
      {"accepted", [](JsonValue&, JsonValue&) {}, "accepted"},
      {"no profile connections",
       [](JsonValue& p, JsonValue&) { p.as_object().erase("profile_connections"); },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"a sixth member",
       [](JsonValue& p, JsonValue&) { p.as_object().insert_or_assign("extra", text("x")); },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"materials reordered",
       [](JsonValue& p, JsonValue&) {
         // Both materials are still present and unchanged, so this shows that their order has to
         // follow the plan.
         std::swap(array_of(p, "materials")[0], array_of(p, "materials")[1]);
       },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"one material fewer", [](JsonValue& p, JsonValue&) { array_of(p, "materials").pop_back(); },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"supported node without spec",
       [](JsonValue& p, JsonValue&) { first_node(p).as_object().erase("spec"); },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"unsupported node with spec",
       [](JsonValue& p, JsonValue&) {
         // Only the state changes and the spec stays. Together with the rows on either side this
         // fixes the rule: a supported node must have a spec and an unsupported one must not.
         array_of(p, "profile_connections")[0].as_object().insert_or_assign("support_state",
                                                                            text("unsupported"));
       },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"unsupported node without spec",
       [](JsonValue& p, JsonValue&) {
         array_of(p, "profile_connections")[0].as_object().insert_or_assign("support_state",
                                                                            text("unsupported"));
         first_node(p).as_object().erase("spec");
       },
       "accepted"},
      {"spec with a nested password",
       [](JsonValue& p, JsonValue&) {
         // The password sits one level down, inside "extra", so looking only at the spec's own
         // member names would not find it.
         JsonObject nested;
         nested.insert_or_assign("password", text("x"));
         first_node(p).as_object().find("spec")->as_object().insert_or_assign(
             "extra", JsonValue(std::move(nested)));
       },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"ref naming the same pair twice",
       [](JsonValue& p, JsonValue& plan) {
         // The plan's first profile names both targets; its graph names the first twice.
         JsonArray& targets = array_of(array_of(plan, "profiles")[0], "targets");
         // Gives the plan's first profile a second target under another role. The graph then also
         // holds two references, but both name the first target, so comparing counts alone would
         // let it pass.
         targets.push_back(
             json::clone_json_value(array_of(array_of(plan, "profiles")[1], "targets")[0]));
         targets.back().as_object().insert_or_assign("credential_role", text("second_auth"));
         JsonArray& refs = array_of(first_node(p), "credential_refs");
         refs.push_back(json::clone_json_value(refs[0]));
       },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"unknown execution variant",
       [](JsonValue& p, JsonValue&) {
         // A variant that is not registered has no graph to be compared with, so it is accepted.
         // The next row keeps the known variant and alters one node id, and there the comparison
         // refuses it.
         array_of(p, "profile_connections")[0]
             .as_object()
             .find("graph")
             ->as_object()
             .insert_or_assign("execution_variant_id", text("naive.unknown.v9"));
       },
       "accepted"},
      {"graph that differs from the registered one",
       [](JsonValue& p, JsonValue&) {
         first_node(p).as_object().insert_or_assign("node_id", text("other"));
       },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
      {"plan digest of another plan",
       [](JsonValue& p, JsonValue&) {
         // The plan and the floor are left alone; only the digest stated in the payload differs.
         p.as_object().insert_or_assign("credential_target_plan_digest",
                                        text(std::string(43, 'Z')));
       },
       "CREDENTIAL_TARGET_MATERIAL_INVALID"},
  };
  for (const Row& row : rows) EXPECT_EQ(code(row.edit), row.code) << row.name;
}

TEST_F(SecretPayloads, ProfileIdsAscendBytewise) {
  const auto ids = [this](std::vector<std::string> names) {
    // The names are written into the plan and the connections alike, so the two sides agree and
    // only the order can be at fault. The list may hold no more names than the three targets
    // requested below.
    return code(
        [&names](JsonValue& p, JsonValue& plan) {
          for (std::size_t i = 0; i < names.size(); ++i) {
            array_of(plan, "profiles")[i].as_object().insert_or_assign("profile_id",
                                                                       text(names[i]));
            array_of(p, "profile_connections")[i].as_object().insert_or_assign("profile_id",
                                                                               text(names[i]));
          }
        },
        3);
  };
  // A prefix sorts before the longer id, so "ab" comes between "a" and "b". The second list would
  // be right if shorter ids came first, and the third shows that the ascent must be strict.
  EXPECT_EQ(ids({"a", "ab", "b"}), "accepted");
  EXPECT_EQ(ids({"a", "b", "ab"}), "CREDENTIAL_TARGET_MATERIAL_INVALID");
  EXPECT_EQ(ids({"a", "a", "b"}), "CREDENTIAL_TARGET_MATERIAL_INVALID");
}

TEST_F(SecretPayloads, MaterialShapes) {
  // Fills in the members common to all materials, then adds those of the case. The target_kind is
  // a mere filler, and the accepted cases show that this check does not hold it against the
  // contract.
  const auto material = [](std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
    JsonObject object;
    object.insert_or_assign("schema_version", JsonValue::from_u64(2));
    object.insert_or_assign("target_id", text(testing::TestTargetProvider::target_id(0)));
    object.insert_or_assign("target_kind", text("kind"));
    for (const auto& [name, value] : members) object.insert_or_assign(name, value);
    return JsonValue(std::move(object));
  };
  const auto code = [](const JsonValue& value, std::string_view contract) {
    auto checked = check_target_material_shape(value, contract);
    return checked ? "accepted" : checked.error();
  };
  const JsonValue uuid = material({{"uuid", text("0123abcd-0123-4567-89ab-0123456789ab")}});
  EXPECT_EQ(code(uuid, "vless-uuid-v2"), "accepted");
  // The same form of uuid with upper-case hex digits is refused, so only the lower-case spelling
  // counts.
  EXPECT_EQ(
      code(material({{"uuid", text("0123ABCD-0123-4567-89ab-0123456789ab")}}), "vless-uuid-v2"),
      "CREDENTIAL_TARGET_MATERIAL_INVALID");
  // The contract decides which members are expected: a username and password are no substitute for
  // the uuid.
  EXPECT_EQ(code(material({{"username", text("u")}, {"password", text("p")}}), "vless-uuid-v2"),
            "CREDENTIAL_TARGET_MATERIAL_INVALID");
  EXPECT_EQ(code(material({{"username", text(std::string(64, 'u'))}, {"password", text("p")}}),
                 "ssh-password-v2"),
            "accepted");
  // This name has 64 characters, like the accepted one above, but the last takes two bytes in
  // UTF-8, which makes 65. Counting characters would let it through.
  EXPECT_EQ(code(material({{"username", text(std::string(63, 'u') + "\xc3\xa9")},
                           {"password", text("p")}}),
                 "ssh-password-v2"),
            "CREDENTIAL_TARGET_MATERIAL_INVALID");
  // An unsupported contract gets its own code even though the same material is accepted under
  // another contract.
  EXPECT_EQ(code(uuid, "caskline-ssh-password-v1"), "CREDENTIAL_TARGET_KIND_UNSUPPORTED");
}

}  // namespace
}  // namespace tessaryn::delivery
