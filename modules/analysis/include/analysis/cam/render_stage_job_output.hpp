#pragma once

// What the render-stage job writers need of the CAM report stream they
// write: the stream's name table, its job records of either payload, and its
// keyed definition records of the tessly labels and event definitions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantor::analysis::cam {

// Where a job record is filed in the stream's time index.
struct job_index_key_t {
    std::int64_t key = 0;
    std::uint64_t sequence = 0;

    friend bool operator==(const job_index_key_t&, const job_index_key_t&) = default;
};

// The keys of the definition records the render-stage jobs refer to.
enum class render_stage_definition_token_t : std::uint32_t {
    tessly_label = 3,     // a job description
    event_definition = 4, // a job's properties
};

// A non-owning reference to a record encoder, called while the reference
// lives (within the call it is passed to).
class definition_encoder_ref_t {
public:
    template <class encode_t>
    definition_encoder_ref_t(encode_t&& encode) noexcept // NOLINT: converts from any encoder
        : encoder_(static_cast<const void*>(&encode)), call_([](const void* encoder, std::span<std::uint8_t> room) {
              return (*static_cast<std::remove_reference_t<encode_t>*>(const_cast<void*>(encoder)))(room);
          })
    {}

    std::span<std::uint8_t> operator()(std::span<std::uint8_t> room) const { return call_(encoder_, room); }

private:
    const void* encoder_;
    std::span<std::uint8_t> (*call_)(const void*, std::span<std::uint8_t>);
};

class render_stage_job_output_t {
public:
    virtual ~render_stage_job_output_t() = default;

    // The id of a job name, its label record written the first time.
    virtual std::uint32_t intern_name(std::string_view name) = 0;

    // A job shown by its own texts: the name, the label text and the job it
    // depends on (all ones for none); no further ids, ordinal 0.
    virtual void write_named_job(job_index_key_t index_key, std::uint32_t job_uid, std::uint32_t track_uid,
                                 std::int64_t start, std::int64_t end, std::uint32_t name_id, std::string text,
                                 std::uint32_t dependency) = 0;

    // A job shown by reference: a tessly label record and an event
    // definition of the stream.
    virtual void write_described_job(job_index_key_t index_key, std::uint32_t job_uid, std::uint32_t track_uid,
                                     std::int64_t start, std::int64_t end, std::uint64_t label_id,
                                     std::uint64_t event_id) = 0;

    // A definition record encoded in place: encode fills the front of a span
    // of bound bytes and returns the part it left unused.
    virtual void write_definition(render_stage_definition_token_t token, std::size_t bound,
                                  definition_encoder_ref_t encode) = 0;
};

} // namespace vantor::analysis::cam
