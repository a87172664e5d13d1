#include "analysis/report/number_variant.hpp"

#include <stdexcept>

namespace vantor::analysis::report::detail {

// Placeholder until the core exceptions are merged: becomes assertion_failure_t.
void throw_invalid_number_type(const char* /*file*/, std::uint32_t /*line*/)
{
    throw std::runtime_error("Invalid type_t");
}

} // namespace vantor::analysis::report::detail
