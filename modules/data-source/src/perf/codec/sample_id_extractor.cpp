/*
 * Throws the errors met while extracting a sample id, each with its own code or message:
 * unreadable id, no matching attribute, a field combination that differs from the common sample
 * type, or an unreadable single field.
 */
#include "data-source/perf/codec/sample_id_extractor.hpp"

#include "core/codec_error.hpp"

namespace vantor::ds::perf::detail {

void throw_sample_id_unreadable()
{
    throw codec_exception_t(codec_error_t::perf_record_without_id, "could not read sample_id");
}

void throw_sample_id_without_attribute()
{
    throw codec_exception_t(codec_error_t::perf_record_without_attr, "no matching attribute");
}

void throw_sample_id_combination_mismatch()
{
    throw codec_exception_t(codec_error_t::invalid_perf_event_attr, "combination doesn't match common_sample_type");
}

void throw_sample_id_field_unreadable()
{
    throw codec_exception_t(codec_error_t::input_too_short, "could not read sample_id field");
}

} // namespace vantor::ds::perf::detail
