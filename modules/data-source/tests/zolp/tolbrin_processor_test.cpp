/*
 * Exercises a processor that merges two event streams by timestamp and turns atoms entering and
 * leaving job slots into activity switches. Events are pushed to the cinstr or kvirn side, wait
 * until the other stream shows that nothing earlier can come, and are then applied to the
 * processor's contexts, atoms and slots. flush applies what is still waiting, so switches are
 * compared after it. Both streams have to be announced as present; a lone one is held for a while
 * and then given up. Merge order is checked with events that merely log, the slot rules with real
 * ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "assertion_text.hpp"
#include "data-source/zolp/tolbrin_processor.hpp"

namespace vantor::ds::zolp {
namespace {

using namespace detail;
using testing::assertion_text_of;

class recording_consumer_t final : public i_tolbrin_event_consumer_t {
public:
    std::vector<std::string> switches;
    std::vector<warning_t> warnings;

    void switch_activity(std::uint32_t counter_key, std::uint64_t timestamp, std::optional<task_id_t> task,
                         std::uint32_t activity, std::uint32_t value) override
    {
        // The text leaves out a missing task, a pid that tests false and a value of 0. An expected
        // line such as "key 100 at 120: active" therefore also states that none of these was
        // passed.
        std::ostringstream out;
        out << "key " << counter_key << " at " << timestamp << ": " << (activity ? "active" : "idle");
        if (task) {
            out << " tid " << task->tid << (task->pid ? " with pid" : "");
        }
        if (value != 0) {
            out << " value " << value;
        }
        switches.push_back(out.str());
    }
    void add_warning(const warning_t& warning) override { warnings.push_back(warning); }
};

// An event that only notes when it is applied.
class noting_event_t final : public i_tolbrin_event_t {
public:
    noting_event_t(std::uint64_t timestamp, std::string label, std::vector<std::string>& log)
        : i_tolbrin_event_t(timestamp), label_(std::move(label)), log_(log)
    {}
    void apply(tolbrin_processor_t& processor, i_tolbrin_event_consumer_t&) const override
    {
        // Applying moves the processor's clock, so logging events are held to the rule on
        // timestamps as well.
        processor.advance_to(timestamp);
        log_.push_back(label_);
    }

private:
    std::string label_;
    // Refers to the fixture's log, which must be alive whenever the event is applied. Destroying a
    // queued event does not touch it, so the fixture may tear down its log before its processor.
    std::vector<std::string>& log_;
};

struct fixture_t {
    // 77 is the thread id that the switches of matched atoms are expected to carry.
    tolbrin_processor_t processor{77};
    recording_consumer_t consumer;
    std::vector<std::string> log;

    explicit fixture_t(bool both_present = true)
    {
        // The fragment, vertex and opencl counters belong to slots 0, 1 and 2; slot 3 has none.
        processor.add_configured_counter("KOV_Dulra-Tolbrin_fragment", 100);
        processor.add_configured_counter("KOV_Dulra-Tolbrin_vertex", 101);
        processor.add_configured_counter("KOV_Dulra-Tolbrin_opencl", 102);
        processor.add_configured_counter("KOV_Dulra-Tolbrin_opencl", 103); // the later one wins
        processor.add_configured_counter("KOV_Dulra-GPU_ACTIVE", 104);
        // Tests about a lone stream pass false and announce the streams themselves.
        if (both_present) {
            processor.set_cinstr_present();
            processor.set_kvirn_present();
        }
    }
    void cinstr_note(std::uint64_t timestamp)
    {
        processor.push_cinstr_event(std::make_unique<noting_event_t>(timestamp, "c" + std::to_string(timestamp), log),
                                    consumer);
    }
    void kvirn_note(std::uint64_t timestamp)
    {
        processor.push_kvirn_event(std::make_unique<noting_event_t>(timestamp, "k" + std::to_string(timestamp), log),
                                   consumer);
    }
    template <typename event_t, typename... values_t>
    void cinstr(std::uint64_t timestamp, values_t... values)
    {
        // The caller names the event type and the remaining arguments are deduced; the timestamp
        // goes first in the constructor.
        processor.push_cinstr_event(std::make_unique<event_t>(timestamp, values...), consumer);
    }
    template <typename event_t, typename... values_t>
    void kvirn(std::uint64_t timestamp, values_t... values)
    {
        processor.push_kvirn_event(std::make_unique<event_t>(timestamp, values...), consumer);
    }
};

TEST(tolbrin_processor, streams_merge_by_time_kernel_first_on_ties)
{
    fixture_t f;
    // Both events are held because the kernel stream could still send something earlier. Once k20
    // is in, c30 goes on waiting, as a kernel event at 25 might follow; the flush ends that wait.
    f.cinstr_note(10);
    f.cinstr_note(30);
    EXPECT_TRUE(f.log.empty()) << "waits for the kernel stream";
    f.kvirn_note(10);
    f.kvirn_note(20);
    EXPECT_EQ(f.log, (std::vector<std::string>{"k10", "c10", "k20"}));
    f.processor.flush(f.consumer);
    EXPECT_EQ(f.log, (std::vector<std::string>{"k10", "c10", "k20", "c30"}));
}

TEST(tolbrin_processor, timestamps_never_go_back)
{
    fixture_t f;
    // The 5 is applied ahead of the waiting 10 and moves the time to 5. The event at 3 also sorts
    // before 10, but lies behind the time already reached.
    f.kvirn_note(10);
    f.cinstr_note(5);
    EXPECT_EQ(assertion_text_of([&] { f.cinstr_note(3); }), "Non-monotonic timestamp encountered");
}

TEST(tolbrin_processor, a_lone_stream_waits_for_17_events)
{
    fixture_t f(false);
    f.processor.set_cinstr_present();
    // Seventeen is the largest number that still waits; the flush then applies the events normally
    // and no warning is raised.
    for (std::uint64_t t = 1; t <= 17; ++t) {
        f.cinstr_note(t);
    }
    EXPECT_TRUE(f.log.empty());
    f.processor.flush(f.consumer);
    EXPECT_EQ(f.log.size(), 17u);
    EXPECT_EQ(f.log.back(), "c17");
    EXPECT_TRUE(f.consumer.warnings.empty());
}

// The 18th event of a lone stream drops that stream with one warning;
// the other stream may still start, and its events are dropped too.
TEST(tolbrin_processor, giving_up_warns_once_and_accepts_a_late_stream)
{
    fixture_t f(false);
    f.processor.set_cinstr_present();
    for (std::uint64_t t = 1; t <= 18; ++t) {
        f.cinstr_note(t);
    }
    EXPECT_TRUE(f.processor.gave_up_waiting());
    EXPECT_EQ(f.consumer.warnings, std::vector<warning_t>{lone_tolbrin_stream_warning()});
    EXPECT_EQ(lone_tolbrin_stream_warning(),
              (warning_t{"Protocol Error", "Discarding Dulra Tolbrin events: only one timeline stream was received",
                         warning_category_t::dovek_protocol, warning_severity_t::medium}));

    // An empty text means that no assertion fired: announcing the second stream is allowed even
    // after giving up.
    EXPECT_EQ(assertion_text_of([&] { f.processor.set_kvirn_present(); }), "");
    f.kvirn_note(19);
    f.cinstr_note(20);
    f.processor.flush(f.consumer);
    // The first 17 events were lost along with the 18th, and the late stream does not bring them
    // back.
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(f.consumer.warnings.size(), 1u);
}

// Contexts, atoms and slots of both drivers for the job-slot scenarios:
// kernel context 0x10 (nr 5) retains atoms 0xA0 (nr 1) and 0xB0 (nr 2);
// user context 0x20 told it is kernel context 5 retains its atom 1 only.
void set_up_atoms(fixture_t& f, std::uint64_t& t)
{
    // t is the caller's clock and is advanced by reference. Thirteen events take it from 0 to 13,
    // below the fixed times from 100 on that the slot test uses next.
    f.kvirn<kvirn_new_ctx_t>(++t, 0x10u, 5u);
    f.kvirn<kvirn_new_lpu_t>(++t, 0x1000u, 0u);
    f.kvirn<kvirn_new_lpu_t>(++t, 0x1001u, 1u);
    f.kvirn<kvirn_new_lpu_t>(++t, 0x1003u, 3u);
    f.kvirn<kvirn_new_atom_t>(++t, 0xA0u, 1u);
    f.kvirn<kvirn_new_atom_t>(++t, 0xB0u, 2u);
    f.kvirn<kvirn_ret_atom_ctx_t>(++t, 0xA0u, 0x10u);
    f.kvirn<kvirn_ret_atom_ctx_t>(++t, 0xB0u, 0x10u);
    f.cinstr<cinstr_new_ctx_t>(++t, 0x20u);
    // Without this number the user context could not be tied to kernel context 5. With it, 0xC0
    // pairs with 0xA0 as atom 1 of context 5; 0xD0 has the right number for 0xB0 but no context,
    // so 0xB0 stays unmatched.
    f.cinstr<cinstr_ctx_add_nr_t>(++t, 0x20u, 5u);
    f.cinstr<cinstr_new_atom_t>(++t, 0xC0u, 1u);
    f.cinstr<cinstr_new_atom_t>(++t, 0xD0u, 2u);
    f.cinstr<cinstr_ret_atom_ctx_t>(++t, 0xC0u, 0x20u);
}

TEST(tolbrin_processor, job_slot_activity_follows_its_atoms)
{
    fixture_t f;
    std::uint64_t t = 0;
    set_up_atoms(f, t);
    // At 100 atom 0xA0 enters the empty slot 0 and matches a user atom, giving a switch with tid
    // 77. At 110 0xB0 queues behind it without a switch. The exit at 120 names 0xB0 but removes
    // the oldest entry, 0xA0, so the slot switches to 0xB0, which has no match and hence no tid.
    // The exit at 130 empties the slot and reports idle.
    f.kvirn<kvirn_ret_atom_lpu_t>(100, 0xA0u, 0x1000u, std::string("ctx_nr,atom_nr"));
    f.kvirn<kvirn_ret_atom_lpu_t>(110, 0xB0u, 0x1000u, std::string("ctx_nr,atom_nr"));
    f.kvirn<kvirn_nret_atom_lpu_t>(120, 0xB0u, 0x1000u); // leaves in entry order, whatever it names
    f.kvirn<kvirn_nret_atom_lpu_t>(130, 0xA0u, 0x1000u);
    // Slot 3 has no counter: neither entry nor exit counts.
    f.kvirn<kvirn_ret_atom_lpu_t>(140, 0xA0u, 0x1003u, std::string("ctx_nr,atom_nr"));
    f.kvirn<kvirn_nret_atom_lpu_t>(150, 0xA0u, 0x1003u);
    f.processor.flush(f.consumer);
    EXPECT_EQ(f.consumer.switches, (std::vector<std::string>{"key 100 at 100: active tid 77", "key 100 at 120: active",
                                                             "key 100 at 130: idle"}));
}

TEST(tolbrin_processor, atoms_match_only_by_both_numbers)
{
    struct case_t {
        const char* match_list;
        bool context_number_told;
        const char* first_switch;
    };
    // The match list is compared as exact text: swapping the two parts or adding a space leaves
    // the atom unmatched. The last row has the right text but no context number on the user side.
    // Activity is still reported in the unmatched rows, just without a task.
    const case_t cases[] = {
        {"ctx_nr,atom_nr", true, "key 101 at 100: active tid 77"},
        {"atom_nr,ctx_nr", true, "key 101 at 100: active"},
        {"ctx_nr, atom_nr", true, "key 101 at 100: active"},
        {"ctx_nr,atom_nr", false, "key 101 at 100: active"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.match_list);
        fixture_t f;
        std::uint64_t t = 0;
        f.kvirn<kvirn_new_ctx_t>(++t, 0x10u, 5u);
        f.kvirn<kvirn_new_lpu_t>(++t, 0x1001u, 1u);
        f.kvirn<kvirn_new_atom_t>(++t, 0xA0u, 1u);
        f.kvirn<kvirn_ret_atom_ctx_t>(++t, 0xA0u, 0x10u);
        f.cinstr<cinstr_new_ctx_t>(++t, 0x20u);
        if (c.context_number_told) {
            f.cinstr<cinstr_ctx_add_nr_t>(++t, 0x20u, 5u);
        }
        f.cinstr<cinstr_new_atom_t>(++t, 0xC0u, 1u);
        f.cinstr<cinstr_ret_atom_ctx_t>(++t, 0xC0u, 0x20u);
        f.kvirn<kvirn_ret_atom_lpu_t>(100, 0xA0u, 0x1001u, std::string(c.match_list));
        f.processor.flush(f.consumer);
        EXPECT_EQ(f.consumer.switches, std::vector<std::string>{c.first_switch});
    }
}

TEST(tolbrin_processor, untracked_slots_and_time_zero)
{
    tolbrin_processor_t processor(1);
    // There is no vertex counter, so slot 1 goes unreported here although the fixture would track
    // it.
    processor.add_configured_counter("KOV_Dulra-Tolbrin_fragment", 100);
    processor.add_configured_counter("KOV_Dulra-Tolbrin_opencl", 102);
    processor.set_cinstr_present();
    processor.set_kvirn_present();
    recording_consumer_t consumer;
    const auto kvirn = [&](auto event) {
        // The by-value auto parameter makes decltype(event) the concrete event type, which is
        // moved to the heap and handed over as an owning pointer.
        processor.push_kvirn_event(std::make_unique<decltype(event)>(std::move(event)), consumer);
    };
    kvirn(kvirn_new_lpu_t(0, 0x1u, 0u));
    kvirn(kvirn_new_lpu_t(0, 0x2u, 1u));
    kvirn(kvirn_new_lpu_t(0, 0x3u, 2u));
    kvirn(kvirn_new_atom_t(0, 0xAu, 1u));
    // Time 0 enters without a switch; its exit still counts.
    kvirn(kvirn_ret_atom_lpu_t(0, 0xAu, 0x1u, std::string()));
    kvirn(kvirn_ret_atom_lpu_t(5, 0xAu, 0x2u, std::string())); // slot 1 has no counter here
    kvirn(kvirn_ret_atom_lpu_t(6, 0xAu, 0x3u, std::string()));
    kvirn(kvirn_nret_atom_lpu_t(7, 0xAu, 0x1u));
    kvirn(kvirn_nret_atom_lpu_t(8, 0xAu, 0x2u));
    processor.flush(consumer);
    EXPECT_EQ(consumer.switches, (std::vector<std::string>{"key 102 at 6: active", "key 100 at 7: idle"}));
}

TEST(tolbrin_processor, inconsistent_streams)
{
    struct case_t {
        const char* name;
        // The events run after set_up_atoms and continue from its t, so they can refer to its
        // objects. The expected texts print pointers in decimal: 0xEE is 238 and 0x5000 is 20480.
        std::function<void(fixture_t&, std::uint64_t&)> events;
        const char* text;
    };
    const case_t cases[] = {
        {"retain by an unknown kernel context",
         [](fixture_t& f, std::uint64_t& t) { f.kvirn<kvirn_ret_atom_ctx_t>(++t, 0xA0u, 4096u); },
         "Unknown kvirn context 4096 referenced"},
        {"retain of an unknown atom",
         [](fixture_t& f, std::uint64_t& t) { f.cinstr<cinstr_ret_atom_ctx_t>(++t, 0xEEu, 0x20u); },
         "Unknown cinstr atom 238 referenced"},
        {"delete of a retained kernel atom",
         [](fixture_t& f, std::uint64_t& t) { f.kvirn<kvirn_del_atom_t>(++t, 0xA0u); },
         "Can't delete kvirn atom when it's still being referenced"},
        {"delete of a retained user atom",
         [](fixture_t& f, std::uint64_t& t) { f.cinstr<cinstr_del_atom_t>(++t, 0xC0u); },
         "Can't delete cinstr atom when it's still being referenced"},
        {"release by another context",
         [](fixture_t& f, std::uint64_t& t) {
             // The context is created first, with the unused number 6, so that the release comes
             // from a known context and the duplicate number check stays out of it.
             f.kvirn<kvirn_new_ctx_t>(++t, 0x11u, 6u);
             f.kvirn<kvirn_nret_atom_ctx_t>(++t, 0xA0u, 0x11u);
         },
         "Unretained kvirn context is different than the last retained"},
        {"a second context of a number",
         [](fixture_t& f, std::uint64_t& t) { f.kvirn<kvirn_new_ctx_t>(++t, 0x12u, 5u); },
         "New context created with the same nr as an existing one"},
        {"a second atom of a ptr", [](fixture_t& f, std::uint64_t& t) { f.cinstr<cinstr_new_atom_t>(++t, 0xC0u, 9u); },
         "New atom created with the same ptr as an existing one"},
        {"an unknown job slot",
         [](fixture_t& f, std::uint64_t& t) { f.kvirn<kvirn_nret_atom_lpu_t>(++t, 0xA0u, 0x5000u); },
         "Unknown kvirn job slot 20480 referenced"},
        {"an exit from an empty slot",
         [](fixture_t& f, std::uint64_t& t) { f.kvirn<kvirn_nret_atom_lpu_t>(++t, 0xA0u, 0x1000u); }, "!atoms.empty()"},
        {"an unknown user context", [](fixture_t& f, std::uint64_t& t) { f.cinstr<cinstr_del_ctx_t>(++t, 0x99u); },
         "Unknown context deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture_t f;
        std::uint64_t t = 0;
        set_up_atoms(f, t);
        EXPECT_EQ(assertion_text_of([&] {
                      // An event may be applied during its push or not before the flush, depending
                      // on what the other stream has queued, so both are inside the capture.
                      c.events(f, t);
                      f.processor.flush(f.consumer);
                  }),
                  c.text);
    }

    // Released first, deletion succeeds; unknown atoms are let go quietly.
    fixture_t f;
    std::uint64_t t = 0;
    set_up_atoms(f, t);
    // Once released, 0xA0 can be deleted; the second delete and release then meet an unknown atom
    // and are ignored. 0xD0 was never retained and needs no release. User context 0x20 may be
    // deleted although it still retains 0xC0.
    f.kvirn<kvirn_nret_atom_ctx_t>(++t, 0xA0u, 0x10u);
    f.kvirn<kvirn_del_atom_t>(++t, 0xA0u);
    f.kvirn<kvirn_del_atom_t>(++t, 0xA0u);
    f.kvirn<kvirn_nret_atom_ctx_t>(++t, 0xA0u, 0x10u);
    f.cinstr<cinstr_del_atom_t>(++t, 0xD0u);
    f.cinstr<cinstr_del_ctx_t>(++t, 0x20u);
    EXPECT_EQ(assertion_text_of([&] { f.processor.flush(f.consumer); }), "");
}

} // namespace
} // namespace vantor::ds::zolp
