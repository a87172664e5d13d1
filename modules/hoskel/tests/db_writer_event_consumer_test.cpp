/*
 * Feeds single capture events to the consumer that writes the database and checks the exact
 * sequence of stream writes that follows. A fixture_t connects the consumer to a header, a counter
 * map, a thread map and a warning tracker, and replaces the database with recording streams.
 * Scheduler, idle, annotation, sample and counter writes all append to one list of text lines, so
 * a test can compare their order as well as their content. The consumer also tracks the earliest
 * and latest time, which some tests read after the events.
 */
#include "hoskel/capture/v1/db_writer_event_consumer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "support/failure_text.hpp"

namespace vantor::hoskel::testing {
namespace {

using capture::v1::counter_map_t;
using capture::v1::db_writer_event_consumer_t;
using capture::v1::unique_thread_map_t;
using codec::v1::context_switch_reason_t;
using codec::v1::header_data_t;
using ::vantor::analysis::db::write::counter_event_stream_consumer_t;

// Writes each counter value as a line into the list it shares with the streams, which keeps
// counter values in order relative to scheduler and sample lines. A missing core or thread appears
// as "-", so it cannot be mistaken for number 0. Thread exits and the end of the stream leave no
// line.
class recording_counter_t final : public counter_event_stream_consumer_t {
public:
    explicit recording_counter_t(std::vector<std::string>& lines, std::uint32_t key) : lines_(lines), key_(key) {}

    void on_thread_exit(std::int64_t, unique_thread_id_t) override {}
    void finish(std::int64_t) override {}
    void on_counter_value(std::int64_t time, std::optional<device_no_t> device,
                          std::optional<unique_thread_id_t> thread, std::int64_t value) override
    {
        std::ostringstream line;
        line << "counter " << key_ << " t=" << time << " core=" << (device ? std::to_string(*device) : "-")
             << " utid=" << (thread ? std::to_string(static_cast<std::uint64_t>(*thread)) : "-") << " v=" << value;
        lines_.push_back(line.str());
    }
    device_no_t max_device_no() const override { return 0; }

private:
    // A reference to the list owned by recording_streams_t, so that object has to stay in place
    // once it has handed out a counter.
    std::vector<std::string>& lines_;
    std::uint32_t key_;
};

// Each record as one line; counter consumers are made once per key.
class recording_streams_t final : public capture::v1::db_streams_t {
public:
    void write_scheduler(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                         context_switch_reason_t reason) override
    {
        add() << "sched t=" << time << " core=" << core << " utid=" << static_cast<std::uint64_t>(utid)
              << " reason=" << static_cast<std::uint32_t>(reason);
    }
    void write_idle(std::int64_t time, std::uint32_t core, bool running) override
    {
        add() << "idle t=" << time << " core=" << core << " flag=" << running;
    }
    void write_annotation(std::int64_t time, const capture::v1::db_bookmark_t& a) override
    {
        // The signed cast makes the id of a bookmark without a thread readable as -1. The colour
        // is printed in hex, and std::dec restores the base for whatever follows.
        add() << "bookmark t=" << time << " utid=" << static_cast<std::int64_t>(a.utid) << " colour=0x" << std::hex
              << a.colour << std::dec << " '" << a.text << "'";
    }
    void write_annotation(std::int64_t time, const capture::v1::db_channel_text_t& a) override
    {
        add() << "text t=" << time << " utid=" << a.utid << " channel=" << a.channel << " colour=0x" << std::hex
              << a.colour << std::dec << " '" << a.text << "'";
    }
    void write_annotation(std::int64_t time, const capture::v1::db_channel_name_t& a) override
    {
        add() << "channel t=" << time << " utid=" << a.utid << " channel=" << a.channel << " group=" << a.group << " '"
              << a.text << "'";
    }
    void write_annotation(std::int64_t time, const capture::v1::db_group_name_t& a) override
    {
        add() << "group t=" << time << " utid=" << a.utid << " group=" << a.group << " '" << a.text << "'";
    }
    void write_sample(std::int64_t time, std::uint32_t core, unique_thread_id_t utid, context_switch_reason_t reason,
                      const capture::v1::db_frame_t& frame) override
    {
        // A frame without an image has a null path, shown as "-"; the check has to come before the
        // path is read.
        add() << "sample t=" << time << " core=" << core << " utid=" << static_cast<std::uint64_t>(utid)
              << " reason=" << static_cast<std::uint32_t>(reason) << " pc=0x" << std::hex << frame.address << std::dec
              << " path=" << (frame.path != nullptr ? std::string(frame.path->path) : "-");
    }
    counter_event_stream_consumer_t* counter_consumer(const capture_counter_attributes_t& counter) override
    {
        const auto key = static_cast<std::uint32_t>(counter.key);
        // Looking up a new key inserts an empty pointer, which is filled at once. Later calls for
        // that key return the same object, and the size of the map tells a test how many different
        // counters were requested.
        auto& consumer = counters[key];
        if (!consumer) {
            consumer = std::make_unique<recording_counter_t>(lines, key);
        }
        return consumer.get();
    }

    std::vector<std::string> lines;
    std::map<std::uint32_t, std::unique_ptr<recording_counter_t>> counters;

private:
    // Collects the parts of one line and stores it on destruction. The temporary returned by add()
    // lives until the end of the full expression, so a statement such as add() << a << b yields
    // exactly one line, complete at the moment it is stored.
    struct line_t {
        explicit line_t(std::vector<std::string>& lines) : lines_(lines) {}
        ~line_t() { lines_.push_back(text_.str()); }
        // Takes manipulators as well as values: std::hex is an ordinary function, so its type can
        // be deduced. std::endl is a template and would not compile here.
        template <class T>
        line_t& operator<<(const T& value)
        {
            text_ << value;
            return *this;
        }

    private:
        std::vector<std::string>& lines_;
        std::ostringstream text_;
    };
    // The line is built directly in the caller's expression, without a copy or move, so there is
    // one destructor call and no empty extra line.
    line_t add() { return line_t(lines); }
};

// Builds the consumer with everything it depends on. Members are initialised in the order of
// declaration: the header must come before the counter and thread maps, the pool and the warnings
// before the thread map, and the consumer last, as it takes all the others. Moving a declaration
// could hand over an object that does not exist yet.
struct fixture_t {
    explicit fixture_t(header_data_t h) : header(std::move(h)), counters(header), threads(header, pool, {}, warnings) {}

    header_data_t header;
    counter_map_t counters;
    ::vantor::analysis::db::write::executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t threads;
    recording_streams_t streams;
    db_writer_event_consumer_t consumer{header, counters, threads, warnings, streams};
};

// A header with just a clock. Database time is (ticks - base) * multiplier / divisor, so the
// defaults leave ticks unchanged and a test sets the parts it is about.
header_data_t plain_header(std::uint64_t base = 0, std::uint64_t multiplier = 1, std::uint64_t divisor = 1)
{
    header_data_t header;
    header.base_timestamp = base;
    header.timestamp_multiplier = multiplier;
    header.timestamp_divisor = divisor;
    return header;
}

// With base 1000, tick 1500 becomes 500. Tick 999 lies before the base and becomes 0 rather than
// wrapping to a huge number. The range holds converted times, so a second conversion would show up
// in it.
TEST(hoskel_db_writer_event_consumer, ticks_are_converted_once_from_the_base)
{
    fixture_t f(plain_header(1000));
    f.consumer.on_context_switch({.time = 999, .core = 0, .task_id = 0});
    f.consumer.on_context_switch({.time = 1500, .core = 1, .task_id = 0});
    EXPECT_EQ(f.streams.lines,
              (std::vector<std::string>{"sched t=0 core=0 utid=1 reason=0", "sched t=500 core=1 utid=1 reason=0"}));
    EXPECT_EQ(f.consumer.earliest_time(), 0);
    EXPECT_EQ(f.consumer.latest_time(), 500);
}

TEST(hoskel_db_writer_event_consumer, time_conversion_edges)
{
    // A divisor of 0 puts everything at 0; 128-bit products do not wrap.
    fixture_t zero(plain_header(0, 1, 0));
    zero.consumer.on_context_switch({.time = 123456});
    EXPECT_EQ(zero.streams.lines.back(), "sched t=0 core=0 utid=1 reason=0");

    fixture_t wide(plain_header(0, 1953125, 64));
    // The product is 10^13 * 1953125, about 1.95 * 10^19, which is more than 64 bits can hold
    // (about 1.84 * 10^19). Divided by 64 it fits again, so the intermediate value needs the wider
    // type.
    wide.consumer.on_context_switch({.time = 10'000'000'000'000});
    EXPECT_EQ(wide.streams.lines.back(), "sched t=305175781250000000 core=0 utid=1 reason=0");

    // A time with bit 63 set leaves the range alone.
    fixture_t huge(plain_header(0, 1, 1));
    // As a signed number this time is negative. The range therefore keeps its initial -1 at both
    // ends, which means that no time has been taken yet, while the switch itself is accepted.
    huge.consumer.on_context_switch({.time = 0x8000000000000000});
    EXPECT_EQ(huge.consumer.earliest_time(), -1);
    EXPECT_EQ(huge.consumer.latest_time(), -1);
}

// One sample fans out into several writes in a fixed order: the scheduler record, then the
// backtrace if there is a pc, then a value for each series that has a counter.
TEST(hoskel_db_writer_event_consumer, samples_write_scheduling_backtraces_and_counter_values)
{
    header_data_t header = plain_header();
    header.charts = {{.series = {{.name = "s0"}, {.name = "s1"}}, .name = "chart"}};
    fixture_t f(std::move(header));
    const std::uint32_t s0 = f.counters.custom_series_id(0);
    const std::uint32_t s1 = f.counters.custom_series_id(1);
    // The vector outlives both calls because the sample is given a view of it. The third entry has
    // an id that belongs to no counter, so its value must vanish without a line.
    const std::vector<codec::v1::series_value_t> values{{s0, 5}, {s1, 7}, {999, 1}};
    f.consumer.on_sample({.values = values,
                          .time = 10,
                          .pc = 0x4000,
                          .core = 1,
                          .task_id = 3,
                          .reason = context_switch_reason_t::wait_io});
    // Without a pc: no backtrace sample.
    f.consumer.on_sample({.values = std::span(values).first(1), .time = 20, .core = 0, .task_id = 3});
    // The first sample gives four lines and the second two: it has no pc and passes just the first
    // value. Its reason was not set and comes out as 0.
    EXPECT_EQ(f.streams.lines, (std::vector<std::string>{
                                   "sched t=10 core=1 utid=2 reason=2",
                                   "sample t=10 core=1 utid=2 reason=2 pc=0x4000 path=-",
                                   "counter " + std::to_string(s0) + " t=10 core=1 utid=2 v=5",
                                   "counter " + std::to_string(s1) + " t=10 core=1 utid=2 v=7",
                                   "sched t=20 core=0 utid=2 reason=0",
                                   "counter " + std::to_string(s0) + " t=20 core=0 utid=2 v=5",
                               }));
    // One consumer per series, made on first use; the unknown series has none.
    EXPECT_EQ(f.streams.counters.size(), 2u);
    EXPECT_EQ(f.consumer.counter_consumer_for(999), nullptr);
}

// A pc inside an image is translated to the image's own addresses: 0x1010 - 0x1000 + 0x200 =
// 0x210. The mapping ends at 0x2000, so 0x3000 matches no image and is stored unchanged, without a
// path.
TEST(hoskel_db_writer_event_consumer, pc_samples_resolve_through_the_task_images)
{
    header_data_t header = plain_header();
    header.task_capacity = 1;
    header.images = {
        {.task_id = 4, .map_address = 0x1000, .map_length = 0x1000, .image_address = 0x200, .path = "/fw/app.elf"}};
    fixture_t f(std::move(header));
    f.consumer.on_pc_sample({.time = 3, .pc = 0x1010, .core = 0, .task_id = 4});
    f.consumer.on_pc_sample({.time = 4, .pc = 0x3000, .core = 0, .task_id = 4});
    EXPECT_EQ(f.streams.lines, (std::vector<std::string>{
                                   "sched t=3 core=0 utid=2 reason=0",
                                   "sample t=3 core=0 utid=2 reason=0 pc=0x210 path=/fw/app.elf",
                                   "sched t=4 core=0 utid=2 reason=0",
                                   "sample t=4 core=0 utid=2 reason=0 pc=0x3000 path=-",
                               }));
}

// Going idle writes the scheduler record first and then the flag; leaving idle writes the flag
// first. The flag tells whether the core runs, so it is the opposite of the event's `idle`. An
// idle core gets utid 0, whereas task 0 in an ordinary switch gets utid 1.
TEST(hoskel_db_writer_event_consumer, idle_records_bracket_the_scheduler_record)
{
    fixture_t f(plain_header());
    f.consumer.on_idle({.time = 5, .core = 2, .task_id = 0, .idle = true});
    f.consumer.on_idle({.time = 9, .core = 2, .task_id = 6, .reason = context_switch_reason_t::wait_io});
    EXPECT_EQ(f.streams.lines, (std::vector<std::string>{
                                   "sched t=5 core=2 utid=0 reason=0",
                                   "idle t=5 core=2 flag=0",
                                   "idle t=9 core=2 flag=1",
                                   "sched t=9 core=2 utid=2 reason=2",
                               }));
}

// A separate counter event has a core but no task, so the thread is left out of the value instead
// of being guessed from what ran on that core.
TEST(hoskel_db_writer_event_consumer, pmu_event_values_carry_no_thread)
{
    header_data_t header = plain_header();
    header.charts = {{.series = {{.name = "s0"}}, .name = "chart"}};
    fixture_t f(std::move(header));
    f.consumer.on_counter({.time = 8, .core = 1, .series = 0, .value = 42});
    EXPECT_EQ(f.streams.lines, (std::vector<std::string>{"counter 0 t=8 core=1 utid=- v=42"}));
    // A series without a counter writes nothing but still widens the range.
    f.consumer.on_counter({.time = 30, .core = 1, .series = 77, .value = 1});
    EXPECT_EQ(f.streams.lines.size(), 1u);
    EXPECT_EQ(f.consumer.latest_time(), 30);
}

// Types 0 to 3 select text, bookmark, channel name and group name. For empty text the colour
// depends on the rest: in group 0 the given 0x11 gives way to 0xffd0d0d0, in group 2 it is kept,
// and a colour of 0 is replaced as well. Text that is not empty keeps 0x11.
TEST(hoskel_db_writer_event_consumer, annotations_by_type)
{
    fixture_t f(plain_header());
    f.consumer.on_annotation({.text = "", .time = 1, .task_id = 0, .channel = 3, .group = 0, .color = 0x11, .type = 0});
    f.consumer.on_annotation({.text = "x", .time = 2, .channel = 3, .color = 0x11, .type = 0});
    f.consumer.on_annotation({.text = "", .time = 3, .channel = 3, .group = 2, .color = 0x11, .type = 0});
    f.consumer.on_annotation({.text = "", .time = 4, .channel = 3, .color = 0, .type = 0});
    f.consumer.on_annotation({.text = "mark", .time = 5, .color = 0xff00ff00, .type = 1});
    f.consumer.on_annotation({.text = "ch", .time = 6, .channel = 3, .group = 2, .type = 2});
    f.consumer.on_annotation({.text = "gr", .time = 7, .group = 2, .type = 3});
    EXPECT_EQ(f.streams.lines, (std::vector<std::string>{
                                   "text t=1 utid=1 channel=3 colour=0xffd0d0d0 ''",
                                   "text t=2 utid=1 channel=3 colour=0x11 'x'",
                                   "text t=3 utid=1 channel=3 colour=0x11 ''",
                                   "text t=4 utid=1 channel=3 colour=0xffd0d0d0 ''",
                                   "bookmark t=5 utid=1 colour=0xff00ff00 'mark'",
                                   "channel t=6 utid=1 channel=3 group=2 'ch'",
                                   "group t=7 utid=1 group=2 'gr'",
                               }));
    // The first value past the known types must stop the conversion instead of writing a record of
    // some other kind.
    EXPECT_EQ(failure_of([&] { f.consumer.on_annotation({.type = 4}); }),
              "assertion: Invalid record_annotation_t::type_t");
}

// Every occurrence gets a bookmark at its own time, but equal warnings are merged: three calls
// leave two warnings, as the first two differ just in time. The arguments are the time, a value
// such as the core number 17, and the type. The bookmarks belong to no thread, hence utid -1.
TEST(hoskel_db_writer_event_consumer, warnings_become_bookmarks_and_one_warning_each)
{
    fixture_t f(plain_header());
    f.consumer.on_warning(10, 0, 0);
    f.consumer.on_warning(11, 0, 0);
    f.consumer.on_warning(12, 17, 4);
    EXPECT_EQ(f.streams.lines,
              (std::vector<std::string>{
                  "bookmark t=10 utid=-1 colour=0xffff0000 'Data lost: Some data may have been lost, see bookmarks "
                  "for location.'",
                  "bookmark t=11 utid=-1 colour=0xffff0000 'Data lost: Some data may have been lost, see bookmarks "
                  "for location.'",
                  "bookmark t=12 utid=-1 colour=0xffff0000 'Invalid core number received: A record for an "
                  "unrecognized core was received. The invalid core number was 17.'",
              }));
    const std::set<warning_t> warnings = f.warnings.take_all();
    ASSERT_EQ(warnings.size(), 2u);
    for (const warning_t& warning : warnings) {
        EXPECT_EQ(warning.category, warning_category_t::corruption);
        EXPECT_EQ(warning.severity, warning_severity_t::low);
    }
    for (const std::uint32_t type : {1u, 3u, 5u}) {
        f.consumer.on_warning(1, 0, type);
    }
    // The earlier take_all() emptied the tracker, so these three come from types 1, 3 and 5 alone,
    // each with a warning of its own.
    EXPECT_EQ(f.warnings.take_all().size(), 3u);
    // Type 2 lies between accepted types and is still refused, so a check of the upper bound alone
    // would not do.
    for (const std::uint32_t type : {2u, 6u, 0xFFFFFFFFu}) {
        EXPECT_EQ(failure_of([&] { f.consumer.on_warning(1, 0, type); }),
                  "assertion: Invalid record_warning_t::type_t");
    }
}

} // namespace
} // namespace vantor::hoskel::testing
