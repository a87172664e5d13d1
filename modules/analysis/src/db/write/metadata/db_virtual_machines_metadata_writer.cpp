/*
 * Builds virtual-machines.xml with one "vm" element per add_vm call, in call order. Each call
 * checks its time values before it writes them as attributes.
 */
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"

#include <tinyxml2.h>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::db::write {

using ozqformat::capture::delta_timestamp_t;

virtual_machines_metadata_writer_t::virtual_machines_metadata_writer_t()
    : metadata_document_writer_t("virtual-machines.xml", "virtual-machines")
{}

void virtual_machines_metadata_writer_t::add_vm(vm_uid_t uid, delta_timestamp_t earliest_monotonic_delta,
                                                std::uint64_t base, std::uint64_t start, std::uint64_t end,
                                                std::optional<std::uint64_t> monotonic_start, bool appmode)
{
    tinyxml2::XMLElement& vm = append_element(root(), "vm");
    set_number_attribute(vm, "uid", static_cast<std::uint64_t>(uid));
    if (appmode) {
        set_text_attribute(vm, "appmode", "yes");
    }
    // The delta must not be negative, and the range may be empty: start 5 with end 5 passes, start
    // 6 with end 5 does not.
    VANTOR_ASSERT(earliest_monotonic_delta >= delta_timestamp_t::zero);
    VANTOR_ASSERT(start <= end);
    set_number_attribute(vm, "base", base);
    set_number_attribute(vm, "start", start);
    set_number_attribute(vm, "end", end);
    set_number_attribute(vm, "earliest_monotonic_delta", static_cast<std::int64_t>(earliest_monotonic_delta));
    // Presence decides, not the value: a monotonic start of 0 is still written, and only an empty
    // optional leaves the attribute out.
    if (monotonic_start) {
        set_number_attribute(vm, "monotonic_start", *monotonic_start);
    }
}

} // namespace vantor::analysis::db::write
