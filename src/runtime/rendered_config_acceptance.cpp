/*
 * Answers true for every transport and configuration, reading none of its five arguments.
 */
#include "runtime/rendered_config_acceptance.h"

namespace tessaryn::runtime {

bool accept_rendered_config(TransportKind, std::string_view, const json::JsonValue&,
                            const json::JsonValue&, const json::JsonValue&) {
  return true;
}

}  // namespace tessaryn::runtime
