// journal_probe: drives the protected journal's adapters on the machine of
// TESSARYN_PLATFORM_ROOT, for system tests. One command per run; answers one
// line per result, each flushed as soon as it holds, or "failed <CODE>" and
// exit code 1 (`commit` goes on with its next commit after a failed one, and
// exits 1 at the end); a refused open says why on standard error first
// ("refused: <cause>", as the service logs it). With JOURNAL_PROBE_PAUSE
// set, `commit` waits for a line on standard input between the open and
// the first commit.
//
//   open                                           opened sequence=<n> slot=<a|b>
//   commit COUNT [noop|delivery]                   the opened line, then committed sequence=<n>
//                                                  after each commit: no-op mutations (the
//                                                  first on genesis adds the current
//                                                  installation's record), or the delivery
//                                                  cycle, each step derived from the current
//                                                  record so that a run resumes after a kill
//   journal-key create|export                      spki=<base64url DER> | absent
//   credential-key create|export|delete SUFFIX22   spki=<base64url DER> | absent | committed
//   credential-key decrypt SUFFIX22 FILE           plaintext-sha256=<base64url>
//   material write FILE                            digest=<43>
//   material read DIGEST                           sha256=<base64url> bytes=<n>
//   material retain [DIGEST...]                    retained
//   key allocate SUFFIX22                          allocation_pending: commits the current
//                                                  installation's record when missing, then a
//                                                  register allocation of the credential key
//                                                  (the key store is not touched)
//   key activate SUFFIX22                          active: reconciles (the key is created),
//                                                  then commits the proof and the activation

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/reconciliation.h"
#include "crypto/base64.h"
#include "crypto/sha.h"
#include "journal/cng_keys.h"
#include "journal/journal_commit.h"
#include "journal/journal_commits.h"
#include "journal/outcome.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"
#include "journal_fixture.h"
#include "json/canonical.h"
#include "platform/key_storage.h"

namespace {

using namespace tessaryn;

int answer(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
  return 0;
}

int failed(std::string_view code) {
  std::printf("failed %.*s\n", static_cast<int>(code.size()), code.data());
  std::fflush(stdout);
  return 1;
}

int failed(journal::JournalCommitOutcome outcome) {
  return failed(journal::outcome_code_text(outcome));
}

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int usage() {
  std::fputs("usage: journal_probe open|commit|journal-key|credential-key|material|key ...\n", stderr);
  return 2;
}

using testing::JournalFixture;

std::uint64_t revision_at(const json::JsonValue& record, std::string_view map, std::string_view key,
                          std::string_view member) {
  const json::JsonValue* value = record.find(map);
  value = value != nullptr ? value->find(key) : nullptr;
  value = value != nullptr ? value->find(member) : nullptr;
  return value != nullptr && value->is_number() ? value->as_number().as_u64() : 0;
}

json::JsonObject baseline_entry(std::string_view map, std::string_view key) {
  json::JsonValue slot = JournalFixture::baseline();
  return JournalFixture::at(JournalFixture::record(slot), {map, key}).as_object();
}

// One step of the delivery cycle on the current record: the current
// installation's record first; then, by sequence, a rollout admission result
// one authority revision up, the bundle floor one revision up, or a record
// replacement adding a credential inventory entry (up to 300).
journal::JournalCommitOutcome delivery_step(journal::ProtectedJournal& journal,
                                            const journal::Clock& clock) {
  const json::JsonValue& record = *journal.current_document().find("journal_record");
  const std::string installation(record.find("current_installation_id")->as_string());
  if (record.find("installation_records")->as_object().empty()) {
    return journal::commit_current_installation_record(journal, clock, JournalFixture::kDevice,
                                                       installation,
                                                       json::sha256_base64url(installation));
  }
  json::JsonValue slot = JournalFixture::baseline();
  json::JsonValue floor =
      json::clone_json_value(*JournalFixture::record(slot).find("profile_keyset_floor"));
  const std::string scope = "binding=" + std::string(JournalFixture::kBinding) +
                            "|device=device-1|installation=" + installation;
  switch (journal.sequence() % 3) {
    case 0: {
      const std::string key = "account=" + std::string(JournalFixture::kAccountHash) +
                              "|device=device-1|installation=" + installation + "|stage=enrollment";
      const std::uint64_t revision =
          revision_at(record, "rollout_admission_floors", key, "authority_revision") + 1;
      json::JsonObject entries[2];
      const std::string_view maps[2] = {"rollout_admission_floors",
                                        "rollout_admission_completion_anchors"};
      for (int i = 0; i < 2; ++i) {
        entries[i] = baseline_entry(maps[i], JournalFixture::kEnrollmentStageKey);
        entries[i].insert_or_assign("installation_id", json::JsonValue(installation));
        entries[i]
            .find("installation_observation")
            ->as_object()
            .insert_or_assign("installation_id", json::JsonValue(installation));
        entries[i].insert_or_assign("authority_revision", json::JsonValue::from_u64(revision));
      }
      return journal::commit_rollout_admission_result(journal, clock, std::move(floor), key,
                                                      entries[0], entries[1]);
    }
    case 1: {
      json::JsonObject bundle = baseline_entry("bundle_floors", JournalFixture::kScopeKey);
      bundle.insert_or_assign("installation_id", json::JsonValue(installation));
      bundle.insert_or_assign(
          "bundle_revision",
          json::JsonValue::from_u64(revision_at(record, "bundle_floors", scope, "bundle_revision") +
                                    1));
      return journal::commit_managed_bundle_floors(journal, clock, floor, scope, bundle);
    }
    default: {
      json::JsonValue replacement = json::clone_json_value(record);
      json::JsonObject& inventory =
          replacement.as_object().find("credential_inventory")->as_object();
      if (inventory.size() < 300) {
        json::JsonObject entry = baseline_entry("credential_inventory", JournalFixture::kMemberKey);
        char member[27];
        std::snprintf(member, sizeof member, "mem_%022zu", inventory.size());
        entry.insert_or_assign("member_id", json::JsonValue(std::string_view(member)));
        inventory.insert_or_assign("binding=" + std::string(JournalFixture::kBinding) +
                                       "|device=device-1|member=" + member,
                                   json::JsonValue(std::move(entry)));
      }
      return journal::commit_journal_record_replacement(
          journal, clock, json::clone_json_value(record), std::move(replacement));
    }
  }
}

int open_journal(const std::vector<std::string_view>& args) {
  const bool commit = !args.empty() && args[0] == "commit";
  std::size_t count = 0;
  if (commit) {
    if (args.size() < 2 || args.size() > 3 ||
        (args.size() == 3 && args[2] != "noop" && args[2] != "delivery")) {
      return usage();
    }
    count = std::stoul(std::string(args[1]));
  } else if (args.size() != 1) {
    return usage();
  }
  // The key lifecycle's reconciliation has nothing to finish here. A first
  // start cut short and begun again says so on a line of its own, when the
  // service would log it.
  journal::JournalLoadReport report;
  report.first_start_resumed = [] { answer("first start cut short: journal key replaced"); };
  auto state = journal::open_protected_journal(
      [](journal::KeyLifecycleState&, const journal::Clock&) {
        return journal::JournalCommitOutcome::kCommitted;
      },
      &report);
  if (!state) {
    // The cause the service would log before its start-up lines.
    if (!report.refusal.empty()) std::fprintf(stderr, "refused: %s\n", report.refusal.c_str());
    return failed(state.error());
  }
  journal::ProtectedJournal& opened = *state->journal;
  auto slot_letter = [&] {
    return opened.current_slot() == journal::JournalSlotId::kA ? "a" : "b";
  };
  answer("opened sequence=" + std::to_string(opened.sequence()) + " slot=" + slot_letter());
  if (!commit) return 0;
  if (std::getenv("JOURNAL_PROBE_PAUSE") != nullptr) {
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return usage();
  }
  journal::WallClockTimestamps clock(platform::system_clock());
  // A journal's first commit adds its current installation's record; the
  // no-op commits start with that one.
  const journal::JournalMutation noop = [](json::JsonObject& record) {
    testing::JournalFixture::add_current_installation(record);
    return journal::JournalCommitOutcome::kCommitted;
  };
  const bool delivery = args.size() == 3 && args[2] == "delivery";
  // A failed commit does not end the run: what the next one does after it is
  // what a test may want to see.
  int code = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto outcome = delivery ? delivery_step(opened, clock)
                            : journal::commit_journal_mutation(opened, clock, noop);
    if (outcome != journal::JournalCommitOutcome::kCommitted) {
      code = failed(outcome);
      continue;
    }
    answer("committed sequence=" + std::to_string(opened.sequence()));
  }
  return code;
}

int journal_key(const std::vector<std::string_view>& args) {
  if (args.size() != 1) return usage();
  auto provider = platform::make_file_key_storage_provider();
  auto keys = journal::make_cng_journal_key_provider(*provider);
  auto key = args[0] == "create" ? keys->create_journal_signing_key()
             : args[0] == "export"
                 ? keys->open_journal_signing_key()
                 : journal::JournalResult<std::unique_ptr<journal::JournalSigningKey>>(
                       journal::unavailable());
  if (!key) return failed(key.error());
  if (!*key) return answer("absent");
  auto spki = (*key)->export_journal_public_key();
  if (!spki) return failed(spki.error());
  return answer("spki=" + crypto::encode_base64url(*spki));
}

int credential_key(const std::vector<std::string_view>& args) {
  if (args.size() < 2) return usage();
  auto provider = platform::make_file_key_storage_provider();
  auto store = journal::make_cng_credential_key_store(*provider);
  const std::string name = std::string(journal::kCredentialKeyPrefix) + std::string(args[1]);
  if (args[0] == "create" && args.size() == 2) {
    auto spki = store->open_or_create_credential_key(name);
    if (!spki) return failed(spki.error());
    return answer("spki=" + crypto::encode_base64url(*spki));
  }
  if (args[0] == "export" && args.size() == 2) {
    auto spki = store->export_credential_public_key(name);
    if (!spki) return failed(spki.error());
    if (!*spki) return answer("absent");
    return answer("spki=" + crypto::encode_base64url(**spki));
  }
  if (args[0] == "delete" && args.size() == 2) {
    auto deleted = store->delete_credential_key(name);
    if (!deleted) return failed(deleted.error());
    return answer("committed");
  }
  if (args[0] == "decrypt" && args.size() == 3) {
    std::string ciphertext;
    if (!read_file(std::string(args[2]).c_str(), ciphertext)) return usage();
    auto plaintext = store->decrypt_with_credential_key(name, crypto::as_bytes(ciphertext));
    if (!plaintext) return failed(plaintext.error());
    return answer("plaintext-sha256=" +
                  crypto::encode_base64url(crypto::compute_sha256(plaintext->span())));
  }
  return usage();
}

int material(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage();
  auto store = journal::open_target_material_store();
  if (!store) return failed(std::string(journal::kTargetMaterialUnavailable));
  if (args[0] == "write" && args.size() == 2) {
    std::string bytes;
    if (!read_file(std::string(args[1]).c_str(), bytes)) return usage();
    auto digest = (*store)->write_target_material(bytes);
    if (!digest) return failed(digest.error());
    return answer("digest=" + *digest);
  }
  if (args[0] == "read" && args.size() == 2) {
    auto bytes = (*store)->read_target_material(args[1]);
    if (!bytes) return failed(bytes.error());
    return answer("sha256=" + crypto::sha256_base64url(*bytes) +
                  " bytes=" + std::to_string(bytes->size()));
  }
  if (args[0] == "retain") {
    std::set<std::string, std::less<>> keep(args.begin() + 1, args.end());
    auto retained = (*store)->retain_target_materials(keep);
    if (!retained) return failed(std::string(journal::kTargetMaterialUnavailable));
    return answer("retained");
  }
  return usage();
}

// The key lifecycle's commits as the service's operations make them, with
// fixed server ids and the fixture's keyset floor.
int credential_lifecycle(const std::vector<std::string_view>& args) {
  if (args.size() != 2 || (args[0] != "allocate" && args[0] != "activate")) return usage();
  const std::string name = std::string(journal::kCredentialKeyPrefix) + std::string(args[1]);
  const bool allocate = args[0] == "allocate";
  // Allocation leaves its intent for the service's start to finish.
  auto state =
      allocate
          ? journal::open_protected_journal([](journal::KeyLifecycleState&, const journal::Clock&) {
              return journal::JournalCommitOutcome::kCommitted;
            })
          : journal::open_protected_journal(
                [](journal::KeyLifecycleState& opened, const journal::Clock& clock) {
                  return credentials::reconcile_pending_key_operations(opened, clock);
                });
  if (!state) return failed(state.error());
  journal::ProtectedJournal& opened = *state->journal;
  journal::WallClockTimestamps clock(platform::system_clock());
  const json::JsonValue& record = *opened.current_document().find("journal_record");
  const std::string installation(record.find("current_installation_id")->as_string());
  using testing::JournalFixture;
  const std::string handle = "pkh_" + std::string(args[1]);
  auto check = [](journal::JournalCommitOutcome outcome) {
    return outcome == journal::JournalCommitOutcome::kCommitted ? 0 : failed(outcome);
  };
  if (allocate) {
    if (record.find("installation_records")->as_object().empty()) {
      if (int code = check(journal::commit_current_installation_record(
              opened, clock, JournalFixture::kDevice, installation,
              crypto::sha256_base64url(installation))))
        return code;
    }
    if (int code = check(journal::commit_key_allocation(
            opened, clock, JournalFixture::kDevice, installation, name, handle,
            JournalFixture::enrollment_capability(installation))))
      return code;
    return answer("allocation_pending");
  }
  json::JsonValue baseline = JournalFixture::baseline();
  const json::JsonValue& floor = JournalFixture::at(JournalFixture::record(baseline),
                                                    {"profile_keyset_floor"});
  if (int code = check(journal::commit_key_proof(
          opened, clock, true, false, name, JournalFixture::kBinding, JournalFixture::kLineage,
          JournalFixture::kKeyId, "chl_AAAAAAAAAAAAAAAAAAAAAA",
          crypto::sha256_base64url("challenge"), "2026-01-01T00:05:00Z",
          "apr_AAAAAAAAAAAAAAAAAAAAAA", "2026-01-01T00:01:00Z", JournalFixture::kDevice,
          installation, handle, json::clone_json_value(floor))))
    return code;
  if (int code = check(journal::commit_key_activation(
          opened, clock, name, JournalFixture::kBinding, JournalFixture::kDevice, installation,
          JournalFixture::kKeyId, JournalFixture::kLineage, crypto::sha256_base64url("receipt"),
          json::clone_json_value(floor))))
    return code;
  return answer("active");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::vector<std::string_view> args(argv + 2, argv + argc);
  std::string_view command = argv[1];
  if (command == "open" || command == "commit") {
    args.insert(args.begin(), command);
    return open_journal(args);
  }
  if (command == "journal-key") return journal_key(args);
  if (command == "credential-key") return credential_key(args);
  if (command == "material") return material(args);
  if (command == "key") return credential_lifecycle(args);
  return usage();
}
