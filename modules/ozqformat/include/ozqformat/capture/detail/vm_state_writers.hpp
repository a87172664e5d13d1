#pragma once

// What a VM's capture leaves in the database's metadata documents: its time
// base in virtual-machines.xml and single warnings.

#include "core/types/ids.hpp"
#include "core/warning.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"

namespace tinyxml2 {
class XMLDocument;
}

namespace vantor::analysis::db::write {
class virtual_machines_metadata_writer_t;
}

namespace vantor::ozqformat::capture::detail {

// Appends the VM's `vm` element: start and end are the monotonic times of its
// first and last event, base is 0. A VM without time-sync data (a negative
// duration) is written with every number 0 and a monotonic_start of 0.
void write_timesync_state(analysis::db::write::virtual_machines_metadata_writer_t& writer, vm_uid_t uid,
                          const timesync_info_t& info, bool appmode);

// Appends a `warning` element to the document's root element, filled as
// warnings.xml fills one.
void write_warning_state(tinyxml2::XMLDocument& document, const warning_t& warning);

} // namespace vantor::ozqformat::capture::detail
