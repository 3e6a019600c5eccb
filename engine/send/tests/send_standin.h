// The send tests' names for the shared service test helpers in testkit/service.h.
#pragma once

#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::send::testing {

using testkit::api_of;
using testkit::endpoints_of;
using testkit::FixedToken;
using testkit::kOrg;
using testkit::kToken;
using testkit::kUser;
using testkit::seed_with;

}  // namespace tundro::send::testing
