/*
 * Gives external channel properties a lexicographic order, with the VM first and the protocol
 * last, and a one-line text form.
 */
#include "ozqformat/state/external_channel_properties.hpp"

#include <ostream>
#include <tuple>

namespace vantor::ozqformat::state {

bool operator<(const external_channel_properties_t& a, const external_channel_properties_t& b) noexcept
{
    // Two channels are equivalent only if all six fields match; with equal VMs, descriptor 3 sorts
    // before descriptor 4 whatever the sequence.
    return std::tie(a.vm_uid, a.descriptor, a.sequence, a.flag, a.instance, a.protocol_type) <
           std::tie(b.vm_uid, b.descriptor, b.sequence, b.flag, b.instance, b.protocol_type);
}

std::ostream& operator<<(std::ostream& out, const external_channel_properties_t& channel)
{
    return out << "{ protocol=" << static_cast<std::uint32_t>(channel.protocol_type) << ", vm=" << channel.vm_uid
               << ", instance=" << channel.instance << ", fd=" << channel.descriptor
               << ", sequence=" << channel.sequence << ", flag=" << channel.flag << " }";
}

} // namespace vantor::ozqformat::state
