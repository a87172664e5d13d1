// The ids of kernel annotation channels and custom kernel counters are
// shared by every VM the process decodes: two VMs decoded at once on two
// threads, as two database generations decode them, never get the same id.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ozqformat/pass_two/ftrace_data_processor.hpp"
#include "pass_two_test_support.hpp"
#include "tracepoint_records.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

constexpr int names_per_vm = 200;

// The channel and counter ids one VM's processor handed out, in order of
// first sight of their names.
struct vm_ids_t {
    std::vector<std::int32_t> channels;
    std::vector<std::int32_t> counters;
};

struct id_collector_t {
    vm_ids_t* ids;
    void operator()(std::int64_t, const events::annotation_text_name_channel_event_t& e)
    {
        ids->channels.push_back(e.channel);
    }
    void operator()(std::int64_t, const events::counter_event_t& e)
    {
        if (ids->counters.empty() || ids->counters.back() != e.key) {
            ids->counters.push_back(e.key);
        }
    }
    template <class event_t>
    void operator()(std::int64_t, const event_t&)
    {}
};

vm_ids_t decode_one_vm()
{
    test::pass_two_state_fixture_t state(all_on);
    ftrace_data_processor_t processor(state.state->enqueuer(), state.inputs.cpufreq_counters,
                                      state.inputs.tracepoint_counters, state.inputs.atrace_counter_keys,
                                      state.state->enqueuer().ftrace_config());
    std::int64_t t = 0;
    for (int i = 0; i < names_per_vm; ++i) {
        const std::string name = "n" + std::to_string(i);
        // Twice each: the second keeps the first's id.
        for (int twice = 0; twice < 2; ++twice) {
            const auto text = test::dovek_text_record(1, name, 0, "x");
            processor.process_tracepoint(++t, 0, std::nullopt, 1, test::dovek_text_format(), text.bytes, false);
            const auto counter = test::dovek_counter_record(1, "T", name, 0, 1);
            processor.process_tracepoint(t, 0, std::nullopt, 1, test::dovek_counter_format(), counter.bytes, false);
        }
    }
    vm_ids_t ids;
    id_collector_t collect{&ids};
    state.state->queue().visit_pending(collect);
    return ids;
}

std::set<std::int32_t> distinct(const std::vector<std::int32_t>& ids)
{
    return {ids.begin(), ids.end()};
}

TEST(kernel_annotation_ids_concurrency, two_vms_on_two_threads_get_distinct_ids)
{
    vm_ids_t first, second;
    std::thread a([&] { first = decode_one_vm(); });
    std::thread b([&] { second = decode_one_vm(); });
    a.join();
    b.join();

    for (const vm_ids_t* vm : {&first, &second}) {
        // One id per name, handed out in increasing order within the VM.
        ASSERT_EQ(vm->channels.size(), std::size_t{names_per_vm});
        ASSERT_EQ(vm->counters.size(), std::size_t{names_per_vm});
        EXPECT_TRUE(std::is_sorted(vm->channels.begin(), vm->channels.end()));
        EXPECT_TRUE(std::is_sorted(vm->counters.begin(), vm->counters.end()));
        EXPECT_EQ(distinct(vm->channels).size(), std::size_t{names_per_vm});
        EXPECT_EQ(distinct(vm->counters).size(), std::size_t{names_per_vm});
    }
    std::vector<std::int32_t> shared;
    const auto a_channels = distinct(first.channels), b_channels = distinct(second.channels);
    std::set_intersection(a_channels.begin(), a_channels.end(), b_channels.begin(), b_channels.end(),
                          std::back_inserter(shared));
    EXPECT_TRUE(shared.empty());
    const auto a_counters = distinct(first.counters), b_counters = distinct(second.counters);
    std::set_intersection(a_counters.begin(), a_counters.end(), b_counters.begin(), b_counters.end(),
                          std::back_inserter(shared));
    EXPECT_TRUE(shared.empty());
    // Between them the two VMs took every id from the lowest on.
    const std::int32_t lowest = std::min(first.channels.front(), second.channels.front());
    std::set<std::int32_t> all = a_channels;
    all.insert(b_channels.begin(), b_channels.end());
    EXPECT_EQ(*all.rbegin() - lowest + 1, 2 * names_per_vm);
}

} // namespace
} // namespace vantor::ozqformat::pass_two
