#pragma once

// The scope of a managed-target request as the protected state resolves it
// from the current installation and its bound credential key.

#include <string>

namespace tessaryn::delivery {

struct ResolvedTargetScope {
  std::string account_device_binding_id;
  std::string installation_lineage_id;
  std::string device_id;
  std::string installation_id;
  std::string key_id;  // of the installation's credential key
  // The request's account subject; empty when it names none.
  std::string credential_target_account_subject;
  std::string provider_key_name;  // the key store name of that credential key
};

}  // namespace tessaryn::delivery
