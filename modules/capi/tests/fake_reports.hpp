/*
 * Lets tests fill a report set without analysing a capture. The contents are held by the
 * generator; each time it is called it copies them into a new fake report, which answers its
 * queries from that copy. Only the image map comes from the arguments of the call.
 */
#pragma once

// Reports made of fakes, for the report exports: a samples report that
// offers given groups and symbol definitions over a real (empty) image map,
// and generators that put such reports into a report set.

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "analysis/images/const_image_map.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/report/profile_metadata.hpp"
#include "analysis/report/samples_report_base.hpp"
#include "analysis/report_set.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::capi::testing {

// The fields are independent: a report can list groups and still say that it has no data.
struct fake_report_contents_t {
    std::set<analysis::profile::profiling_report_group_t> groups;
    bool no_data = false;
    analysis::report::profile_metadata_t::symbol_definition_map_t symbols;
};

class fake_samples_report_t final : public analysis::report::samples_report_base_t {
public:
    fake_samples_report_t(fake_report_contents_t contents,
                          std::shared_ptr<const analysis::images::const_image_map_t> images)
        : samples_report_base_t({}), contents_(std::move(contents)), metadata_(contents_.symbols, {}),
          image_map_(warnings_, std::move(images), analysis::images::make_image_map_mutable_state())
    {}

    const analysis::report::profile_metadata_t& get_symbol_source() const override { return metadata_; }
    const analysis::images::image_map_t& get_image_map() const override { return image_map_; }
    bool has_no_data() const override { return contents_.no_data; }
    std::set<analysis::profile::profiling_report_group_t> get_available_report_groups() const override
    {
        return contents_.groups;
    }
    // Null even for the groups listed as available, so these fakes suit code that asks which
    // groups exist but does not go into one.
    analysis::report::samples_report_group_t* get_report_group(analysis::profile::profiling_report_group_t) override
    {
        return nullptr;
    }
    const analysis::report::samples_report_group_t*
    get_report_group(analysis::profile::profiling_report_group_t) const override
    {
        return nullptr;
    }

private:
    // Members are initialised in the order declared here. metadata_ is built from
    // contents_.symbols, because the constructor's parameter has been moved from by then, and
    // image_map_ takes warnings_; so contents_ must stay before metadata_, and warnings_ before
    // image_map_.
    fake_report_contents_t contents_;
    analysis::report::profile_metadata_t metadata_;
    warning_tracker_t warnings_;
    analysis::images::image_map_t image_map_;
};

// A generator that hands out a fake report with the given contents.
inline analysis::report_generator_t<analysis::report::samples_report_base_t>
fake_generator(fake_report_contents_t contents)
{
    // Captured by value, so the generator can outlive its maker; the lambda is not mutable, so
    // each call copies the contents and leaves them whole for the next.
    return [contents](auto&, auto&, auto&, auto&, auto&, auto&,
                      std::shared_ptr<const analysis::images::const_image_map_t> images,
                      auto&) -> std::unique_ptr<analysis::report::samples_report_base_t> {
        return std::make_unique<fake_samples_report_t>(contents, std::move(images));
    };
}

} // namespace vantor::capi::testing
