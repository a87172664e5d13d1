#pragma once

// Job uids of the GPU render stages of one CAM report stream, and the job
// each one depends on: the latest earlier job of the same hw context and
// submission on the same Perfetto sequence, looked for only in the job's own
// second of capture time and the two before it.

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/types/input_hash.hpp"

namespace vantor::analysis::cam {

inline constexpr std::uint32_t no_job_uid = 0xFFFFFFFF;
inline constexpr std::int64_t no_start_time = -1;

struct numbered_job_t {
    std::uint32_t job_uid = 0;
    std::uint32_t dependency = no_job_uid;

    friend bool operator==(const numbered_job_t&, const numbered_job_t&) = default;
};

class render_stage_job_numbering_t {
public:
    // start is in nanoseconds, or no_start_time.
    numbered_job_t number_job(std::uint32_t sequence_id, std::uint64_t hw_context_uid, std::uint64_t submission_id,
                              std::uint64_t event_id, std::int64_t start);

private:
    struct submission_key_t {
        std::uint64_t hw_context_uid = 0;
        std::uint64_t submission_id = 0;

        friend bool operator==(const submission_key_t&, const submission_key_t&) = default;
        // Both are the trace's to choose.
        friend std::pair<std::uint64_t, std::uint64_t> input_hash_parts(const submission_key_t& key) noexcept
        {
            return {key.hw_context_uid, key.submission_id};
        }
    };
    struct latest_job_t {
        std::uint64_t event_id = 0;
        std::uint32_t job_uid = 0;
    };
    using submission_table_t = input_map_t<submission_key_t, latest_job_t>;
    using seconds_map_t = std::map<std::uint64_t, submission_table_t>;

    std::uint32_t last_job_uid_ = 0;
    std::map<std::uint32_t, seconds_map_t> sequences_;
};

} // namespace vantor::analysis::cam
