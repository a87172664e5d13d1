/*
 * Writes two pieces of capture state into metadata: a virtual machine row with its time range, and
 * a warning appended under the root of an XML document.
 */
#include "ozqformat/capture/detail/vm_state_writers.hpp"

#include <tinyxml2.h>

#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::capture::detail {

void write_timesync_state(analysis::db::write::virtual_machines_metadata_writer_t& writer, vm_uid_t uid,
                          const timesync_info_t& info, bool appmode)
{
    // A negative duration means there is no time range; the machine is still added, with zeros for
    // its times.
    if (info.duration < 0) {
        writer.add_vm(uid, delta_timestamp_t::zero, 0, 0, 0, 0, appmode);
        return;
    }
    VANTOR_ASSERT_MSG(info.earliest_monotonic_delta >= 0,
                      "timesync_info.earliest_monotonic_delta >= delta_timestamp_t::zero");
    // With a base of 1000, a delta of 50 and a duration of 200, start is 1050 and end is 1250.
    const std::uint64_t start = info.monotonic_base + static_cast<std::uint64_t>(info.earliest_monotonic_delta);
    const std::uint64_t end = start + static_cast<std::uint64_t>(info.duration);
    writer.add_vm(uid, static_cast<delta_timestamp_t>(info.earliest_monotonic_delta), 0, start, end,
                  info.clock_monotonic_start, appmode);
}

void write_warning_state(tinyxml2::XMLDocument& document, const warning_t& warning)
{
    tinyxml2::XMLElement* root = document.RootElement();
    // The document needs a root beforehand, as none is created here.
    VANTOR_ASSERT(root != nullptr);
    tinyxml2::XMLElement* element = document.NewElement("warning");
    root->InsertEndChild(element);
    analysis::db::write::fill_warning_element(*element, warning);
}

} // namespace vantor::ozqformat::capture::detail
