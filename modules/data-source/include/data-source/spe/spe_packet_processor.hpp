#pragma once

// Checks each SPE packet against the packet kinds of the published format
// and stores what the system keeps of it in the record builder.

#include "data-source/spe/spe_packet.hpp"
#include "data-source/spe/spe_record_builder.hpp"

namespace vantor::ds::spe {

class spe_packet_processor_t {
public:
    // True when the packet closed a record (End or Timestamp), whether or
    // not the record had content. Reserved values fail with code 31, a
    // payload width that does not fit the packet's kind with code 23.
    bool process(spe_record_builder_t& builder, const spe_packet_t& packet) const;
};

} // namespace vantor::ds::spe
