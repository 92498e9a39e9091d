/*
 * Holds the one definition of the version text declared in the header.
 */
#include "base/product_version.h"

namespace tessaryn {

const std::string_view kProductVersion = "0.5.40";

}  // namespace tessaryn
