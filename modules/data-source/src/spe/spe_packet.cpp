/*
 * Gives each payload type the short name used in error texts; a value outside the enumerators
 * matches no case and reaches the failure at the end.
 */
#include "data-source/spe/spe_packet.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::ds::spe {

std::string_view name_of(spe_payload_type_t type)
{
    switch (type) {
    case spe_payload_type_t::none:
        return "none";
    case spe_payload_type_t::u8:
        return "u8";
    case spe_payload_type_t::u16:
        return "u16";
    case spe_payload_type_t::u32:
        return "u32";
    case spe_payload_type_t::u64:
        return "u64";
    }
    VANTOR_FAIL("unexpected spe_payload_type_t");
}

} // namespace vantor::ds::spe
