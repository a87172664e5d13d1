#pragma once

#include "testing/hoskel_writer.hpp"

namespace vantor::hoskel::testing {

// The suites here describe captures with the shared writer's names.
using namespace ::vantor::testing::hoskel;

} // namespace vantor::hoskel::testing
