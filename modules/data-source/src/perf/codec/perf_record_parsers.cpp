/*
 * Throws the errors of perf record parsing: a bad read format under the caller's label, an
 * oversized raw field under the shared parser label.
 */
#include "data-source/perf/codec/perf_record_parsers.hpp"

#include <string>

namespace vantor::ds::perf {

void throw_invalid_read_format(std::string_view label)
{
    throw codec_exception_t(codec_error_t::invalid_read_format, std::string(label));
}

void throw_raw_size_beyond_record()
{
    throw codec_exception_t(codec_error_t::input_too_short, std::string(perf_record_parser_label));
}

} // namespace vantor::ds::perf
