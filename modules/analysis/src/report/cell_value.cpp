#include "analysis/report/cell_value.hpp"

#include <stdexcept>

namespace vantor::analysis::report::detail {

// Placeholder until the core exceptions are merged: becomes assertion_failure_t.
void throw_unexpected_number_type(const char* /*file*/, std::uint32_t /*line*/)
{
    throw std::runtime_error("Unexpected number_variant_t::type_t");
}

} // namespace vantor::analysis::report::detail
