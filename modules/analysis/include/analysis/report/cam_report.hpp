#pragma once

// The CAM report as the report set holds it. The report's readers come with
// the report itself; the report set only owns it.

namespace vantor::analysis::report {

class cam_report_t {
public:
    cam_report_t() noexcept = default;
    cam_report_t(const cam_report_t&) = delete;
    cam_report_t& operator=(const cam_report_t&) = delete;
    virtual ~cam_report_t() = default;
};

} // namespace vantor::analysis::report
