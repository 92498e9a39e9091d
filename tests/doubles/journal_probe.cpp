// journal_probe: drives the protected journal's adapters on the machine of
// TESSARYN_PLATFORM_ROOT, for system tests. One command per run; answers one
// line per result, each flushed as soon as it holds, or "failed <CODE>" and
// exit code 1. With JOURNAL_PROBE_PAUSE set, `commit` waits for a line on
// standard input between the open and the first commit.
//
//   open                                           opened sequence=<n> slot=<a|b>
//   commit COUNT [noop]                            the opened line, then committed sequence=<n>
//                                                  after each commit (no-op mutations)
//   journal-key create|export                      spki=<base64url DER> | absent
//   credential-key create|export|delete SUFFIX22   spki=<base64url DER> | absent | committed
//   credential-key decrypt SUFFIX22 FILE           plaintext-sha256=<base64url>
//   material write FILE                            digest=<43>
//   material read DIGEST                           sha256=<base64url> bytes=<n>
//   material retain [DIGEST...]                    retained

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.h"
#include "crypto/sha.h"
#include "journal/cng_keys.h"
#include "journal/journal_commit.h"
#include "journal/protected_journal.h"
#include "journal/outcome.h"
#include "journal/target_material.h"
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
  std::fputs("usage: journal_probe credential-key|material ...\n", stderr);
  return 2;
}

int open_journal(const std::vector<std::string_view>& args) {
  const bool commit = !args.empty() && args[0] == "commit";
  std::size_t count = 0;
  if (commit) {
    if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "noop")) return usage();
    count = std::stoul(std::string(args[1]));
  } else if (args.size() != 1) {
    return usage();
  }
  // The key lifecycle's reconciliation has nothing to finish here.
  auto state = journal::open_protected_journal(
      [](journal::KeyLifecycleState&, const journal::Clock&) {
        return journal::JournalCommitOutcome::kCommitted;
      });
  if (!state) return failed(state.error());
  journal::ProtectedJournal& opened = *state->journal;
  auto slot_letter = [&] { return opened.current_slot() == journal::JournalSlotId::kA ? "a" : "b"; };
  answer("opened sequence=" + std::to_string(opened.sequence()) + " slot=" + slot_letter());
  if (!commit) return 0;
  if (std::getenv("JOURNAL_PROBE_PAUSE") != nullptr) {
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return usage();
  }
  journal::WallClockTimestamps clock(platform::system_clock());
  const journal::JournalMutation noop = [](json::JsonObject&) {
    return journal::JournalCommitOutcome::kCommitted;
  };
  for (std::size_t i = 0; i < count; ++i) {
    auto outcome = journal::commit_journal_mutation(opened, clock, noop);
    if (outcome != journal::JournalCommitOutcome::kCommitted) return failed(outcome);
    answer("committed sequence=" + std::to_string(opened.sequence()));
  }
  return 0;
}

int journal_key(const std::vector<std::string_view>& args) {
  if (args.size() != 1) return usage();
  auto provider = platform::make_file_key_storage_provider();
  auto keys = journal::make_cng_journal_key_provider(*provider);
  auto key = args[0] == "create" ? keys->create_journal_signing_key()
             : args[0] == "export" ? keys->open_journal_signing_key()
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
    return answer("plaintext-sha256=" + crypto::encode_base64url(crypto::compute_sha256(plaintext->span())));
  }
  return usage();
}

int material(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage();
  auto store = journal::open_target_material_store();
  if (!store) return failed(store.error());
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
    if (!retained) return failed(retained.error());
    return answer("retained");
  }
  return usage();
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
  return usage();
}
