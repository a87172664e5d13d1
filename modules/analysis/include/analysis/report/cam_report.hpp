#pragma once

// The CAM report as the report set holds it: the views of the CAM report
// database, when it has a CAM directory, and the warnings of its
// generation. The contents are defined with the CAM generator.

#include <memory>
#include <set>

#include "core/warning.hpp"

namespace vantor::analysis::report {

struct cam_report_contents_t;

class cam_report_t {
public:
    cam_report_t() noexcept;
    cam_report_t(std::unique_ptr<cam_report_contents_t> contents, std::set<warning_t> warnings) noexcept;
    cam_report_t(const cam_report_t&) = delete;
    cam_report_t& operator=(const cam_report_t&) = delete;
    virtual ~cam_report_t();

    // Null when the report database has no CAM directory.
    std::unique_ptr<cam_report_contents_t> contents;
    std::set<warning_t> warnings;
};

} // namespace vantor::analysis::report
