// Counts in the service's request log, so that tests can tell how many requests a path got.
#pragma once

#include "ctrlsim/redfishservice.h"

#include <string>

namespace ctrlsim {

// Requests of that method (empty: any) to that resource path, compared as resource paths are,
// with the same query (none when the target has none).
size_t requestCount(const CRedfishService &service, const std::string &method, const std::string &target);

} // namespace ctrlsim
