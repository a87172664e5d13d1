#pragma once

#include "analysis/report/samples_data.hpp"
#include "analysis/report/samples_report_base.hpp"

namespace vantor::analysis::images {
class image_map_t;
} // namespace vantor::analysis::images

namespace vantor::capi::impl {

// The samples of one loaded report group, with the report's image map and
// group that interpret them (both the report's: it must stay open).
struct samples_handle_t {
    const analysis::images::image_map_t* image_map = nullptr;
    const analysis::report::samples_report_group_t* group = nullptr;
    analysis::report::samples_data_t data;
};

} // namespace vantor::capi::impl
