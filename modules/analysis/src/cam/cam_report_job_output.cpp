/*
 * Passes jobs and definitions on to one report stream writer, converting index keys and tokens to
 * the writer's own types. A named job takes its text and a dependency along, while a described job
 * takes only two ids.
 */
#include "analysis/cam/cam_report_job_output.hpp"

namespace vantor::analysis::cam {

std::uint32_t cam_report_job_output_t::intern_name(std::string_view name)
{
    return intern_label(names_, name);
}

void cam_report_job_output_t::write_named_job(job_index_key_t index_key, std::uint32_t job_uid, std::uint32_t track_uid,
                                              std::int64_t start, std::int64_t end, std::uint32_t name_id,
                                              std::string text, std::uint32_t dependency)
{
    write_job(*writer_, {index_key.key, index_key.sequence}, job_uid, track_uid, start, end, name_id, text, dependency,
              {}, 0);
}

void cam_report_job_output_t::write_described_job(job_index_key_t index_key, std::uint32_t job_uid,
                                                  std::uint32_t track_uid, std::int64_t start, std::int64_t end,
                                                  std::uint64_t label_id, std::uint64_t event_id)
{
    // The key record is signed, so both ids are converted; the bit pattern stays, and an id of
    // 2^63 or more is stored as a negative key.
    write_job_record(*writer_, {index_key.key, index_key.sequence}, job_uid, track_uid, start, end,
                     cam_job_keys_t{static_cast<std::int64_t>(label_id), static_cast<std::int64_t>(event_id)});
}

void cam_report_job_output_t::write_definition(render_stage_definition_token_t token, std::size_t bound,
                                               definition_encoder_ref_t encode)
{
    // The token is converted by number, so both enums must give a definition the same value.
    writer_->write_definition(static_cast<cam_metadata_token_t>(token), bound, encode);
}

} // namespace vantor::analysis::cam
