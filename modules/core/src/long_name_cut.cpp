/*
 * Builds the low-severity corruption warning for overlong task or image names, taking the limit it
 * quotes from max_name_length.
 */
#include "core/long_name_cut.hpp"

#include <string>

namespace vantor {

warning_t long_name_warning()
{
    const std::string limit = std::to_string(max_name_length);
    return {"Task name or image path too long",
            "The capture names a task or an image with more than " + limit + " bytes; such names keep their first " +
                limit + " bytes.",
            warning_category_t::corruption, warning_severity_t::low};
}

} // namespace vantor
