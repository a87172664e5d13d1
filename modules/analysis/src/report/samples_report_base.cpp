/*
 * Takes over a report's warnings by move and defines the class's destructor out of line.
 */
#include "analysis/report/samples_report_base.hpp"

#include <utility>

namespace vantor::analysis::report {

samples_report_base_t::samples_report_base_t(std::set<warning_t> warnings) noexcept : warnings_(std::move(warnings))
{}

samples_report_base_t::~samples_report_base_t() = default;

} // namespace vantor::analysis::report
