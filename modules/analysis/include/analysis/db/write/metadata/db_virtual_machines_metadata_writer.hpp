#pragma once

// virtual-machines.xml: where each VM's time axis lies on the capture's
// clocks. Root `virtual-machines`; one `vm` element per add_vm, in call order,
// with uid, appmode ("yes", only when set), base, start, end,
// earliest_monotonic_delta and monotonic_start (only when given).

#include <cstdint>
#include <optional>

#include "analysis/db/delta_timestamp.hpp"
#include "analysis/db/write/metadata/metadata_document_writer.hpp"
#include "core/types/ids.hpp"

namespace vantor::analysis::db::write {

class virtual_machines_metadata_writer_t final : public metadata_document_writer_t {
public:
    virtual_machines_metadata_writer_t();

    // start and end are monotonic ns of the VM's first and last time;
    // earliest_monotonic_delta is the start's distance from the monotonic
    // base. A negative earliest delta or a start after the end is a broken
    // invariant of the caller; the element then keeps only uid and appmode.
    void add_vm(vm_uid_t uid, ozqformat::capture::delta_timestamp_t earliest_monotonic_delta, std::uint64_t base,
                std::uint64_t start, std::uint64_t end, std::optional<std::uint64_t> monotonic_start, bool appmode);
};

} // namespace vantor::analysis::db::write
