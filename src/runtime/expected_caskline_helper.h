#pragma once

// The tunnel client configuration the service expects in the `helper` member
// of a rendered Caskline envelope, derived from the profile and the network
// context: the renderer's member must equal it as a JSON value.

#include "caskline/config.h"
#include "json/value.h"
#include "runtime/dns_upstreams.h"

namespace tessaryn::runtime {

// The configuration as the tunnel client's own records.
Built<caskline::CasklineClientConfig> expected_caskline_helper_record(
    const json::JsonValue& profile, const json::JsonValue& network_context);

// Its JSON form: only the section of the transport mode, only the SSH
// credentials of the authentication mode, and no empty passphrase or SOCKS
// credential.
json::JsonValue caskline_helper_document(const caskline::CasklineClientConfig& config);

// Both steps. The document holds the profile's credentials: the caller wipes
// it (drop_zeroized_json_value).
Built<json::JsonValue> build_expected_caskline_helper_config(
    const json::JsonValue& profile, const json::JsonValue& network_context);

}  // namespace tessaryn::runtime
