/*
 * Gives each job a fresh uid and finds the uid of the latest earlier job with the same context and
 * submission id in the same sequence. Jobs are filed in buckets by the second they start in.
 */
#include "analysis/cam/render_stage_job_numbering.hpp"

namespace vantor::analysis::cam {
namespace {

constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;
// How many seconds before its own a job's predecessor may lie in.
constexpr std::uint64_t dependency_window_seconds = 2;

} // namespace

numbered_job_t render_stage_job_numbering_t::number_job(std::uint32_t sequence_id, std::uint64_t hw_context_uid,
                                                        std::uint64_t submission_id, std::uint64_t event_id,
                                                        std::int64_t start)
{
    seconds_map_t& seconds = sequences_[sequence_id];
    const bool has_start = start != no_start_time;
    // A job without a start time shares bucket 0 with the jobs of the first second.
    const std::uint64_t second = has_start ? static_cast<std::uint64_t>(start) / nanoseconds_per_second : 0;
    if (has_start && second > dependency_window_seconds) {
        // A job in second 5 drops the buckets below 3. The guard above keeps the subtraction from
        // wrapping for seconds 0 to 2.
        seconds.erase(seconds.begin(), seconds.lower_bound(second - dependency_window_seconds));
    }

    const auto current = seconds.try_emplace(second).first;
    submission_table_t& table = current->second;
    const std::uint32_t job_uid = ++last_job_uid_;
    const submission_key_t key{hw_context_uid, submission_id};

    const auto [entry, inserted] = table.try_emplace(key, latest_job_t{event_id, job_uid});
    if (!inserted) {
        const std::uint32_t dependency = entry->second.job_uid;
        entry->second = {event_id, job_uid};
        return {job_uid, dependency};
    }
    // The reverse iterator starts at the bucket just before the job's own, so later seconds are
    // not searched and the nearest earlier one wins.
    for (auto earlier = std::make_reverse_iterator(current); earlier != seconds.rend(); ++earlier) {
        if (const auto hit = earlier->second.find(key); hit != earlier->second.end()) {
            return {job_uid, hit->second.job_uid};
        }
    }
    return {job_uid, no_job_uid};
}

} // namespace vantor::analysis::cam
