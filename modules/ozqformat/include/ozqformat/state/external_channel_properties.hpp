#pragma once

// One external channel of a capture: the protocol its name line chose and
// where it came from. The descriptor alone does not name a channel, since a
// closed descriptor may be opened again for another stream.

#include <cstdint>
#include <iosfwd>

#include "core/types/ids.hpp"
#include "ozqformat/external/external_protocol.hpp"

namespace vantor::ozqformat::state {

struct external_channel_properties_t {
    external_protocol_t protocol_type = external_protocol_t::none;
    vm_uid_t vm_uid{};
    // How many channels of the same protocol were opened before this one:
    // the first is 0. An FTRACE 2 channel carries the ring buffer of this CPU.
    std::uint64_t instance = 0;
    std::int32_t descriptor = 0;
    // Counts every channel opened in the capture, this one included: the
    // first channel has 1.
    std::int32_t sequence = 0;
    // A flag byte of the channel table; pass one opens every channel with it
    // clear.
    bool flag = false;

    friend bool operator==(const external_channel_properties_t&, const external_channel_properties_t&) = default;
};

// Orders by VM, descriptor, sequence, flag (clear first), instance, protocol.
bool operator<(const external_channel_properties_t& a, const external_channel_properties_t& b) noexcept;

// "{ protocol=9, vm=0, instance=1, fd=4, sequence=2, flag=0 }"
std::ostream& operator<<(std::ostream& out, const external_channel_properties_t& channel);

} // namespace vantor::ozqformat::state
