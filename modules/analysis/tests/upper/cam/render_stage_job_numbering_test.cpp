/*
 * Drives a numbering object through short lists of calls and checks the uid and dependency that
 * each call returns. State carries over between calls, so their order within a case is part of the
 * test, while each case starts with a fresh object. Jobs link up when sequence, context and
 * submission agree and the earlier job's second is at most two behind.
 */
#include "analysis/cam/render_stage_job_numbering.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantor::analysis::cam {
namespace {

// Starts are in nanoseconds but compared by whole second: 7 * second + 9 falls in second 7, two
// after second 5.
constexpr std::int64_t second = 1'000'000'000;
constexpr std::uint32_t none = no_job_uid;

// The defaults put calls into one chain, so a case names only the fields that differ. Designated
// initialisers must keep this declaration order.
struct call_t {
    std::uint32_t sequence = 1;
    std::uint64_t context = 7;
    std::uint64_t submission = 3;
    std::int64_t start = 0;
    // The job's own uid, then the uid it depends on, or none.
    numbered_job_t expected;
};

struct case_t {
    std::string_view what;
    std::vector<call_t> calls;
};

TEST(render_stage_job_numbering, chains_jobs_of_one_submission_within_two_seconds)
{
    const std::vector<case_t> cases{
        {"the first job of a stream is 1 with no dependency", {{.start = 5, .expected = {1, none}}}},
        {"three jobs in one second form a chain",
         {{.start = 10, .expected = {1, none}}, {.start = 20, .expected = {2, 1}}, {.start = 30, .expected = {3, 2}}}},
        {"another sequence, context or submission starts its own chain",
         {{.start = 10, .expected = {1, none}},
          {.sequence = 2, .start = 11, .expected = {2, none}},
          {.context = 8, .start = 12, .expected = {3, none}},
          {.submission = 4, .start = 13, .expected = {4, none}},
          {.start = 14, .expected = {5, 1}}}},
        {"second s + 2 still sees second s",
         {{.start = 5 * second, .expected = {1, none}}, {.start = 7 * second + 9, .expected = {2, 1}}}},
        {"second s + 3 does not: second s is erased",
         {{.start = 5 * second, .expected = {1, none}}, {.start = 8 * second, .expected = {2, none}}}},
        {"the nearest earlier second wins",
         {{.start = 4 * second, .expected = {1, none}},
          {.start = 5 * second, .expected = {2, 1}},
          {.start = 6 * second, .expected = {3, 2}}}},
        {"an earlier second keeps its own entry when a later second exists",
         {{.start = 6 * second, .expected = {1, none}},
          {.start = 5 * second, .expected = {2, none}},
          {.start = 5 * second + 1, .expected = {3, 2}}}},
        {"no start is second 0, which never searches later seconds nor erases them",
         {{.start = 9 * second, .expected = {1, none}},
          {.start = no_start_time, .expected = {2, none}},
          {.start = no_start_time, .expected = {3, 2}},
          {.start = 9 * second + 1, .expected = {4, 1}}}},
        {"a start near 2^63 is a valid second",
         {{.start = INT64_MAX - 1, .expected = {1, none}}, {.start = INT64_MAX, .expected = {2, 1}}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        render_stage_job_numbering_t numbering;
        // The event id differs on every call and the chains still form, so it plays no part in
        // linking jobs.
        std::uint64_t event_id = 100;
        for (const call_t& call : c.calls) {
            EXPECT_EQ(numbering.number_job(call.sequence, call.context, call.submission, event_id++, call.start),
                      call.expected)
                << call.start;
        }
    }
}

} // namespace
} // namespace vantor::analysis::cam
