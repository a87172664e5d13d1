/*
 * Turns a packed-int fault into a codec_exception_t carrying the label; any fault but too_short
 * becomes invalid_packed_int, and none is a caller's error.
 */
#include "core/codec/labelled_packed_int.hpp"

#include <string>

#include "core/codec_error.hpp"

namespace vantor::codec {

void throw_packed_int_fault(packed_int_fault_t fault, std::string_view label)
{
    VANTOR_ASSERT(fault != packed_int_fault_t::none);
    const codec_error_t code =
        fault == packed_int_fault_t::too_short ? codec_error_t::input_too_short : codec_error_t::invalid_packed_int;
    throw codec_exception_t(code, std::string(label));
}

} // namespace vantor::codec
