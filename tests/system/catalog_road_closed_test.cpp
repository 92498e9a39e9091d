// The catalog road stays closed to clients: the installed service holds no
// managed bundle verifier, so connect_managed and
// managed_delivery_finalize_rollback are refused after their payloads are
// read, even with a well-formed bundle and rollback receipt minted for the
// bound device, and nothing of the protected state moves.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "catalog_provider.h"
#include "delivery/catalog/journal_context.h"
#include "device_journal.h"
#include "installed_service.h"
#include "json/writer.h"

namespace tessaryn::delivery::catalog {
namespace {

using json::JsonValue;
using testing::DeviceJournal;

// Takes the authority status from a running installed service, sends it two refused commands, and
// compares the status again at the end. The identifiers and public key come from a device journal
// at its bound stage, and the test provider mints the bundle and then the receipt from them, so
// the payloads fit the very root the service runs on. The journal has to be closed before the
// service starts, and both status reads go to the same service instance with the same scope
// payload.
constexpr std::string_view kPolicy =
    R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},)"
    R"("split":{"enabled":false,"mode":"allow","domains":[],"applications":[]},)"
    R"("lan_bypass":false})";

TEST(CatalogRoadClosed, TheServiceRefusesBothCommandsAndChangesNothing) {
  // Without one, connect_managed stops at its network context, before the
  // road this test is about.
  if (!testing::has_default_route())
    GTEST_SKIP() << "this machine has no default route to read a network context from";
  const std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(DeviceJournal::Stage::kBound);
  DeviceJournal& device = *owned;
  auto context = read_managed_delivery_journal_context(device.document());
  ASSERT_TRUE(context) << context.error();
  // These values are matched by position, so their order has to follow the declaration of
  // TargetScopeIds.
  testing::TargetScopeIds scope{context->account_device_binding_id,
                                context->installation_lineage_id, context->device_id,
                                context->installation_id, context->key_id};
  // The export can fail, or succeed without finding a key. The assertion rules out both, which is
  // what makes the double dereference in the bundle call valid.
  auto key = device.keys().export_credential_public_key(context->provider_key_name);
  ASSERT_TRUE(key && *key);
  const DateTime now = *date_time_from_unix(std::time(nullptr));

  testing::TestCatalogProvider provider;
  testing::CatalogBundleSpec spec;
  spec.bundle.mode = testing::BundleMode::kLegacy;
  spec.bundle.server_time = now;
  spec.bundle.bundle_id = "bnd_BundleBundleBundleBun0";
  // This keyset is used twice: in the spec the bundle is built from, and on its own in the
  // rollback payload.
  spec.bundle.profile_keyset =
      provider.profiles().sign_keyset(provider.profiles().keyset_payload(4, now, 2));
  const JsonValue bundle = provider.bundle(scope, **key, spec);
  // The receipt has to be built after the bundle, because it carries the bundle's id and the
  // digest of its signed payload.
  const JsonValue receipt =
      provider.target().receipt(testing::TestTargetProvider::rollback_receipt_payload(
          scope, "trs_TransitionTransitionT0", spec.bundle.bundle_id,
          testing::payload_digest_text(testing::signed_payload(bundle)), now));

  testing::InstalledService service;
  service.lay_out(device.machine().root());
  device.close();
  service.start();
  const std::string scope_payload = fmt::format(
      R"({{"scope":{{"account_device_binding_id":"{}","device_id":"{}","installation_id":"{}"}}}})",
      scope.account_device_binding_id, scope.device_id, scope.installation_id);
  // The object check gives the final comparison its meaning: two equal replies that were not a
  // status object would otherwise compare equal and pass.
  const JsonValue before = service.answer("managed_target_authority_status", scope_payload);
  ASSERT_TRUE(before.is_object()) << json::to_compact_json(before);

  const std::string connect =
      fmt::format(R"({{"connection_id":"{}","bundle":{},"local_policy":{}}})",
                  testing::catalog_connection_id(0), json::to_compact_json(bundle), kPolicy);
  const std::string rollback = fmt::format(R"({{"profile_keyset":{},"rollback_receipt":{}}})",
                                           json::to_compact_json(spec.bundle.profile_keyset),
                                           json::to_compact_json(receipt));
  // Both commands must give the same code and message, so the reply does not tell them apart.
  for (const auto& [command, payload] :
       {std::pair{"connect_managed", connect},
        std::pair{"managed_delivery_finalize_rollback", rollback}}) {
    SCOPED_TRACE(command);
    const JsonValue reply = service.reply(command, payload);
    ASSERT_TRUE(reply.is_object()) << json::to_compact_json(reply);
    EXPECT_EQ(*reply.find("ok"), JsonValue(false));
    const JsonValue* error = reply.find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error->find("code"), JsonValue("IPC_INVALID_COMMAND"));
    EXPECT_EQ(*error->find("message"), JsonValue("VPN service request is invalid"));
  }

  // The authority status, its digest and the journal sequence are as before.
  const JsonValue after = service.answer("managed_target_authority_status", scope_payload);
  // The whole objects are compared, so a change in any field of the status fails the test.
  EXPECT_EQ(after, before);
  service.stop();
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
