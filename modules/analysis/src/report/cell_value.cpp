/*
 * Turns an unexpected number type into an assertion failure located at the caller's file and line;
 * file must be a null-terminated string.
 */
#include "analysis/report/cell_value.hpp"

#include "core/assertion_failure.hpp"

#include <cstring>

namespace vantor::analysis::report::detail {

void throw_unexpected_number_type(const char* file, std::uint32_t line)
{
    throw_assertion_failure("Unexpected number_variant_t::type_t",
                            source_location_t(file, std::strlen(file), static_cast<std::int32_t>(line)));
}

} // namespace vantor::analysis::report::detail
