/*
 * Throws the input-too-short error for a perf record, under the shared parser label.
 */
#include "data-source/perf/codec/perf_record_word_reader.hpp"

#include <string>

namespace vantor::ds::perf {

void throw_perf_record_too_short()
{
    throw codec_exception_t(codec_error_t::input_too_short, std::string(perf_record_parser_label));
}

} // namespace vantor::ds::perf
