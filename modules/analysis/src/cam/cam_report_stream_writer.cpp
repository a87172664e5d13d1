/*
 * Encodes the records of one CAM report stream: views, tracks and labels as definitions under a
 * metadata token, jobs as records with an index entry. Each write first computes an upper bound
 * for the encoded size and then encodes into room of at least that size. The codec functions
 * return the part of the span not yet used, so chained calls append field after field.
 */
#include "analysis/cam/cam_report_stream_writer.hpp"

#include "db/codec/codec.hpp"

namespace vantor::analysis::cam {

namespace {

namespace codec = ::vantor::db::codec;

// Worst cases: 5 bytes per u32, 10 per i64 or text length, 1 per byte.
constexpr std::size_t view_bound_without_name = 5 + 10 + 10 + 10;
constexpr std::size_t track_bound_without_name = 5 + 5 + 10;
constexpr std::size_t label_bound_without_text = 5 + 10;
// Covers the two uids, the two times and the byte that tells the job's form.
constexpr std::size_t job_head_bound = 5 + 5 + 10 + 10 + 1;
// Covers label id, text length, linked job, dependency count and ordinal, in the order they are
// written. A field added to the encoder must be added here too, or the reserved room can be too
// small.
constexpr std::size_t details_bound_without_lists = 5 + 10 + 5 + 10 + 5;
constexpr std::size_t keys_bound = 10 + 10;
constexpr std::size_t dependency_bound = 5;

std::span<std::uint8_t> write_text(std::span<std::uint8_t> out, std::string_view text)
{
    return codec::write_bytes_with_length(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::span<std::uint8_t> write_alternative(std::span<std::uint8_t> out, const cam_job_details_t& details)
{
    out = codec::write_packed_int(out, details.label_id);
    out = write_text(out, details.text);
    out = codec::write_packed_int(out, details.linked_job_uid);
    // The count goes before the list so that a reader can tell where the dependencies end and the
    // ordinal begins.
    out = codec::write_packed_int(out, static_cast<std::uint64_t>(details.dependencies.size()));
    for (const auto dependency : details.dependencies) {
        out = codec::write_packed_int(out, dependency);
    }
    return codec::write_packed_int(out, details.ordinal);
}

std::span<std::uint8_t> write_alternative(std::span<std::uint8_t> out, const cam_job_keys_t& keys)
{
    out = codec::write_packed_int(out, keys.description_key);
    return codec::write_packed_int(out, keys.properties_key);
}

// A text of 12 bytes and 2 dependencies give 35 + 12 + 5 * 2 = 57 bytes; with the head of 31,
// write_job_record reserves 88.
std::size_t alternative_bound(const cam_job_details_t& details) noexcept
{
    return details_bound_without_lists + details.text.size() + dependency_bound * details.dependencies.size();
}

std::size_t alternative_bound(const cam_job_keys_t&) noexcept
{
    return keys_bound;
}

} // namespace

// The encoder captures the arguments by reference, so it has to run before this call returns.
void cam_report_stream_writer_t::write_view(std::uint32_t view_uid, std::int64_t vm_uid, std::string_view name,
                                            std::int64_t process_utid)
{
    write_definition(cam_metadata_token_t::view, view_bound_without_name + name.size(),
                     [&](std::span<std::uint8_t> out) {
                         out = codec::write_packed_int(out, view_uid);
                         out = codec::write_packed_int(out, vm_uid);
                         out = write_text(out, name);
                         return codec::write_packed_int(out, process_utid);
                     });
}

// The parent is stored by its uid alone; whether a track with that uid has been written is not
// checked here.
void cam_report_stream_writer_t::write_track(std::uint32_t track_uid, std::uint32_t parent_track_uid,
                                             std::string_view name)
{
    write_definition(cam_metadata_token_t::track, track_bound_without_name + name.size(),
                     [&](std::span<std::uint8_t> out) {
                         out = codec::write_packed_int(out, track_uid);
                         out = codec::write_packed_int(out, parent_track_uid);
                         return write_text(out, name);
                     });
}

void cam_report_stream_writer_t::write_label(std::uint32_t label_id, std::string_view text)
{
    write_definition(cam_metadata_token_t::label, label_bound_without_text + text.size(),
                     [&](std::span<std::uint8_t> out) {
                         out = codec::write_packed_int(out, label_id);
                         return write_text(out, text);
                     });
}

// Writes a head common to both job forms, a byte for the form and then that form's own fields. The
// index entry comes last because it needs the value that commit returns.
void cam_report_stream_writer_t::write_job_record(cam_job_index_t index, std::uint32_t job_uid, std::uint32_t track_uid,
                                                  std::int64_t start, std::int64_t end,
                                                  const cam_job_alternative_t& alternative)
{
    const auto bound =
        job_head_bound + std::visit([](const auto& fields) { return alternative_bound(fields); }, alternative);
    auto out = stream_->allocate(bound);
    // The encoders below count on the full worst-case room, so a shorter span stops the write
    // before the first byte.
    if (out.size() < bound) {
        throw assertion_failure_t("unexpected short write", VANTOR_CURRENT_LOCATION());
    }
    out = codec::write_packed_int(out, job_uid);
    out = codec::write_packed_int(out, track_uid);
    out = codec::write_packed_int(out, start);
    out = codec::write_packed_int(out, end);
    // The byte is the variant's index, which makes the order of the alternatives in
    // cam_job_alternative_t part of the stored format.
    out = codec::write_raw_byte(out, static_cast<std::uint8_t>(alternative.index()));
    out = std::visit([&](const auto& fields) { return write_alternative(out, fields); }, alternative);
    // By now the span is only the unused tail, so commit is given the bytes left over: with 88
    // allocated and 40 written, it gets 48.
    stream_->add_l1_entry(index.key, index.sequence, stream_->commit(out.size()));
}

std::unique_ptr<cam_report_stream_writer_t> open_report_stream(cam_report_directory_t& directory,
                                                               cam_stream_counter_t key)
{
    return std::make_unique<cam_report_stream_writer_t>(directory.open_stream(key));
}

} // namespace vantor::analysis::cam
