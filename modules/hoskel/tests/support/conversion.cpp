/*
 * Runs a capture image through header decoding, timestamp ordering and the record walk, and
 * gathers what each stage produced in one result. Both public entry points share convert_into and
 * differ in the consumer they hand to the walk: one that writes a line per record or one that only
 * counts. The progress monitors here either log their calls or use them to trigger a cancellation
 * at a chosen record.
 */
#include "support/conversion.hpp"

#include <set>
#include <stdexcept>

#include "hoskel/codec/find_header_magic.hpp"
#include "hoskel/codec/v1/record_codec.hpp"
#include "hoskel/recordbuffer/record_buffer.hpp"

namespace vantor::hoskel::testing {
namespace {

// Turns a failed search into an exception, so callers can use the offset and size of the magic
// without checking found.
codec::header_magic_t magic_of(const bytes_t& file)
{
    const codec::header_magic_t magic = codec::find_header_magic(file);
    if (!magic.found) {
        throw std::invalid_argument("no hoskel magic");
    }
    return magic;
}

} // namespace

void recording_step_progress_t::set_step(capture::hoskel_progress_step_t step, std::uint64_t done, std::uint64_t total)
{
    calls.push_back("step " + std::to_string(static_cast<int>(step)) + " " + std::to_string(done) + "/" +
                    std::to_string(total));
}

void recording_step_progress_t::set_step_progress(std::uint64_t done, std::uint64_t total)
{
    calls.push_back(std::to_string(done) + "/" + std::to_string(total));
}

void cancelling_step_progress_t::set_step_progress(std::uint64_t done, std::uint64_t)
{
    // done counts finished records, so done + 1 is the number of the record about to be walked.
    // With at_ = 5 the flag is set at done = 4. Using >= keeps the condition true for later calls
    // and makes 0 act like 1.
    if (done + 1 >= at_) {
        cancel_.cancel();
    }
}

codec::v1::header_data_t decode_header(const bytes_t& file)
{
    const codec::header_magic_t magic = magic_of(file);
    // The magic need not be at the start of the file, so the header data begins at its offset plus
    // its size.
    return codec::v1::read_header_data(magic, byte_span_t(file).subspan(magic.offset + magic.header_size));
}

namespace {

// Counts records without describing them.
class counting_consumer_t final : public capture::v1::event_consumer_t {
public:
    void on_sample(const codec::v1::record_sample_t&) override { ++count; }
    void on_context_switch(const codec::v1::record_context_switch_t&) override { ++count; }
    void on_annotation(const codec::v1::record_annotation_t&) override { ++count; }
    void on_idle(const codec::v1::record_idle_t&) override { ++count; }
    void on_pc_sample(const codec::v1::record_pc_sample_t&) override { ++count; }
    void on_counter(const codec::v1::record_counter_t&) override { ++count; }
    // A warning counts like a record here, so it also adds an empty line to the quiet result.
    void on_warning(std::uint64_t, std::uint32_t, std::uint32_t) override { ++count; }

    std::size_t count = 0;
};

conversion_t convert_into(const bytes_t& file, std::uint32_t custom_series,
                          progress_monitor_t<capture::hoskel_progress_step_t>* progress,
                          const cancellation_predicate_t* cancel, recording_consumer_t* recording)
{
    const cancellation_predicate_t never;
    const cancellation_predicate_t& flag = cancel != nullptr ? *cancel : never;
    recording_step_progress_t ignored_progress;
    progress_monitor_t<capture::hoskel_progress_step_t>& steps = progress != nullptr ? *progress : ignored_progress;

    conversion_t result;
    const codec::header_magic_t magic = magic_of(file);
    result.header = codec::v1::read_header_data(magic, byte_span_t(file).subspan(magic.offset + magic.header_size));
    const codec::v1::header_data_t& header = *result.header;
    auto buffer = recordbuffer::create_record_buffer(header.data_store_type, magic, header.data_store_params,
                                                     header.file_contents_after_header);
    warning_tracker_t warnings;
    // The index must exist before the codec is built, because its first entry supplies the codec's
    // starting timestamp. Ordering also takes the flag and can therefore end early.
    recordbuffer::timestamp_order_t order = recordbuffer::order_by_timestamp(flag, *buffer, warnings);
    result.index = std::move(order.index);
    result.disorder = order.disorder;
    // The set makes the warnings distinct and sorted, so their order in the result does not depend
    // on when they were raised.
    const std::set<warning_t> collected = warnings.take_all();
    result.warnings.assign(collected.begin(), collected.end());
    // A cancellation seen here skips the walk: the result keeps the header, index, disorder and
    // warnings gathered so far, but records stays empty.
    if (flag.is_cancelled()) {
        result.outcome = capture::walk_outcome_t::cancelled;
        return result;
    }

    const numbered_series_lookup_t series(static_cast<std::uint32_t>(header.cores.size()), custom_series);
    // An empty index has no front(), so 0 takes its place.
    codec::v1::record_codec_t codec(header, series, result.index.empty() ? 0 : result.index.front().timestamp);
    if (recording != nullptr) {
        result.outcome = capture::walk_records(result.index, *buffer, codec, *recording, flag, steps);
        // Moves the lines out, which leaves the consumer spent; convert() passes a local one for
        // this reason.
        result.records = std::move(recording->lines);
    } else {
        counting_consumer_t counting;
        result.outcome = capture::walk_records(result.index, *buffer, codec, counting, flag, steps);
        // Only the size carries meaning: three counted events give three empty strings.
        result.records.resize(counting.count);
    }
    return result;
}

} // namespace

conversion_t convert(const bytes_t& file, std::uint32_t custom_series,
                     progress_monitor_t<capture::hoskel_progress_step_t>* progress,
                     const cancellation_predicate_t* cancel)
{
    recording_consumer_t recording;
    return convert_into(file, custom_series, progress, cancel, &recording);
}

conversion_t convert_quietly(const bytes_t& file)
{
    return convert_into(file, 8, nullptr, nullptr, nullptr);
}

} // namespace vantor::hoskel::testing
