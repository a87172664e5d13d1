// Annotation events through the database's annotation family into a
// capture database read back: plain records as they come, async and flame
// annotations through their trackers, and what the end of the replay
// closes.

#include "ozqformat/db/annotation_stream_family.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "analysis/db/codec/annotation_record.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "cam_capture_reader.hpp"
#include "pass_two_test_support.hpp"

namespace vantor::ozqformat::db {
namespace {

namespace codec = ::vantor::db::codec;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const dbgen_feature_flags_t all_on(true, true, true, true, true);
const dbgen_feature_flags_t annotations_off(false, true, true, true, true);

const task_id_t main_thread{5, 5};
const task_id_t worker{5, 6};

// One line per record: time, sequence, kind and fields.
std::string describe(const test::stream_row_t& row)
{
    std::ostringstream line;
    line << "t=" << row.key << " s=" << row.sequence << ' ';
    std::visit(
        [&](const auto& r) {
            using record_t = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<record_t, codec::annotation_bookmark_record_t>) {
                line << "bookmark utid=" << r.utid << " colour=" << std::hex << r.colour << std::dec << " '" << r.text
                     << "'";
            } else if constexpr (std::is_same_v<record_t, codec::annotation_text_record_t>) {
                line << "text utid=" << r.utid << " set=" << r.channel_set << " channel=" << r.channel
                     << " colour=" << std::hex << r.colour << std::dec << " '" << r.text << "'";
            } else if constexpr (std::is_same_v<record_t, codec::annotation_channel_name_record_t>) {
                line << "channel_name utid=" << r.utid << " set=" << r.channel_set << " channel=" << r.channel
                     << " group=" << r.group << " '" << r.name << "'";
            } else if constexpr (std::is_same_v<record_t, codec::annotation_group_name_record_t>) {
                line << "group_name utid=" << r.utid << " set=" << r.channel_set << " group=" << r.group << " '"
                     << r.name << "'";
            } else {
                line << "visual utid=" << r.utid << " image=" << test::hex(r.image);
            }
        },
        codec::read_annotation_record(row.bytes));
    return line.str();
}

// A writer with the database's families over a temporary database.
struct annotation_fixture_t {
    explicit annotation_fixture_t(const dbgen_feature_flags_t& flags = all_on)
        : writer(flags, std::nullopt, [](db_writer_event_consumer_t& c) { return make_db_stream_families(c); })
    {}

    template <class event_t>
    void send(std::int64_t t, event_t event)
    {
        writer.send(t, std::move(event));
    }

    // Ends the replay, completes the database and reads the VM's annotation
    // records back.
    std::vector<std::string> records()
    {
        writer.writer->finish();
        const test::capture_reader_t reader(writer.close());
        std::vector<std::string> lines;
        for (const auto& row : reader.stream_rows(reader.vm_stream(db_root_type_key_t::annotations))) {
            lines.push_back(describe(row));
        }
        return lines;
    }

    test::writer_fixture_t writer;
};

events::annotation_text_async_begin_event_t begin(std::uint32_t id, const char* group, const char* text,
                                                  const task_id_t& task = main_thread)
{
    return {task, id, 0xFF112233, group, text};
}

events::annotation_text_async_end_event_t end(std::uint32_t id, const char* group, const task_id_t& task = main_thread)
{
    return {task, id, group};
}

events::annotation_text_flame_push_event_t push(const char* group, const char* text,
                                                const task_id_t& task = main_thread)
{
    return {task, 0xFF445566, group, text};
}

events::annotation_text_flame_pop_event_t pop(const char* group, const task_id_t& task = main_thread)
{
    return {task, group};
}

// Each plain event is one record at its time, one sequence over every kind;
// the channel name puts the channel before the group, the visual record
// keeps the image but not the text.
TEST(annotation_stream_family, plain_events_become_one_record_each)
{
    annotation_fixture_t f;
    f.send(10, events::annotation_bookmark_event_t{std::nullopt, 0xFFFF0000, "mark"});
    f.send(11, events::annotation_bookmark_event_t{main_thread, 0xFF00FF00, "here"});
    f.send(12, events::annotation_text_event_t{main_thread, 1, 3, 0xFFD0D0D0, "hello"});
    f.send(13, events::annotation_text_name_channel_event_t{worker, 1, 7, 3, "channel"});
    f.send(14, events::annotation_text_name_group_event_t{worker, 1, 7, "group"});
    f.send(15, events::annotation_visual_event_t{main_thread, "picture", {1, 2, 3}});
    EXPECT_THAT(f.records(), ElementsAre("t=10 s=0 bookmark utid=-1 colour=ffff0000 'mark'",
                                         "t=11 s=1 bookmark utid=1 colour=ff00ff00 'here'",
                                         "t=12 s=2 text utid=1 set=1 channel=3 colour=ffd0d0d0 'hello'",
                                         "t=13 s=3 channel_name utid=2 set=1 channel=3 group=7 'channel'",
                                         "t=14 s=4 group_name utid=2 set=1 group=7 'group'",
                                         "t=15 s=5 visual utid=1 image=01 02 03"));
}

// With annotations off nothing is written, but the tasks are still known
// to the tracker.
TEST(annotation_stream_family, the_switch_off_writes_nothing)
{
    annotation_fixture_t f(annotations_off);
    f.send(10, events::annotation_text_event_t{main_thread, 1, 3, 0, "hello"});
    f.send(11, begin(1, "Jobs", "a"));
    f.send(12, push("Frames", "f"));
    f.send(13, pop("Frames"));
    const auto* thread = f.writer.tracker.find_live_thread(13, 5);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->utid, unique_thread_id_t{1});
    EXPECT_THAT(f.records(), IsEmpty());
}

// Overlapping ids of one group and thread take channels down from
// 2147483647; an id begun again keeps its channel; after both ended a new
// begin takes the largest free channel without naming it again. The finish
// ends what is still open, at the last time.
TEST(annotation_stream_family, async_ids_share_out_channels_from_the_top)
{
    annotation_fixture_t f;
    f.send(10, begin(1, "Jobs", "a"));
    f.send(11, begin(2, "Jobs", "b"));
    f.send(12, begin(1, "Jobs", "a again"));
    f.send(13, end(2, "Jobs"));
    f.send(14, end(1, "Jobs"));
    f.send(15, begin(3, "Jobs", "c"));
    // Never begun: nothing but its group's channel set.
    f.send(16, end(9, "Orphans"));
    f.send(17, begin(4, "Later", "d", worker));
    EXPECT_THAT(f.records(), ElementsAre("t=10 s=0 group_name utid=1 set=2 group=0 'Jobs'",
                                         "t=10 s=1 channel_name utid=1 set=2 channel=2147483647 group=0 'Jobs'",
                                         "t=10 s=2 text utid=1 set=2 channel=2147483647 colour=ff112233 'a'",
                                         "t=11 s=3 channel_name utid=1 set=2 channel=2147483646 group=0 'Jobs'",
                                         "t=11 s=4 text utid=1 set=2 channel=2147483646 colour=ff112233 'b'",
                                         "t=12 s=5 text utid=1 set=2 channel=2147483647 colour=ff112233 'a again'",
                                         "t=13 s=6 text utid=1 set=2 channel=2147483646 colour=ffd0d0d0 ''",
                                         "t=14 s=7 text utid=1 set=2 channel=2147483647 colour=ffd0d0d0 ''",
                                         "t=15 s=8 text utid=1 set=2 channel=2147483647 colour=ff112233 'c'",
                                         "t=17 s=9 group_name utid=2 set=4 group=0 'Later'",
                                         "t=17 s=10 channel_name utid=2 set=4 channel=2147483647 group=0 'Later'",
                                         "t=17 s=11 text utid=2 set=4 channel=2147483647 colour=ff112233 'd'",
                                         "t=17 s=12 text utid=1 set=2 channel=2147483647 colour=ffd0d0d0 ''",
                                         "t=17 s=13 text utid=2 set=4 channel=2147483647 colour=ffd0d0d0 ''"));
}

// One group name gives an async and a flame group different channel sets,
// numbered in order of first sight across both kinds.
TEST(annotation_stream_family, an_async_and_a_flame_group_of_one_name_get_sets_2_and_3)
{
    annotation_fixture_t f;
    f.send(10, begin(1, "Frames", "a"));
    f.send(11, end(1, "Frames"));
    f.send(12, push("Frames", "f"));
    f.send(13, pop("Frames"));
    EXPECT_THAT(f.records(), ElementsAre("t=10 s=0 group_name utid=1 set=2 group=0 'Frames'",
                                         "t=10 s=1 channel_name utid=1 set=2 channel=2147483647 group=0 'Frames'",
                                         "t=10 s=2 text utid=1 set=2 channel=2147483647 colour=ff112233 'a'",
                                         "t=11 s=3 text utid=1 set=2 channel=2147483647 colour=ffd0d0d0 ''",
                                         "t=12 s=4 group_name utid=1 set=3 group=0 'Frames'",
                                         "t=12 s=5 channel_name utid=1 set=3 channel=-2147483648 group=0 'Frames'",
                                         "t=12 s=6 text utid=1 set=3 channel=-2147483648 colour=ff445566 'f'",
                                         "t=13 s=7 text utid=1 set=3 channel=-2147483648 colour=ffd0d0d0 ''"));
}

// Push, push, pop, push names only the two levels' channels; a pop with
// nothing open writes nothing. The group's first line is its title, the
// rest the level label, both trimmed of blanks 0x00 to 0x20 only.
TEST(annotation_stream_family, flame_levels_count_up_under_the_groups_title_and_label)
{
    annotation_fixture_t f;
    f.send(10, push("  Render\n  passes  ", "outer"));
    f.send(11, push("  Render\n  passes  ", "inner"));
    f.send(12, pop("  Render\n  passes  "));
    f.send(13, push("  Render\n  passes  ", "inner again"));
    f.send(14, pop("  Render\n  passes  "));
    f.send(15, pop("  Render\n  passes  "));
    f.send(16, pop("  Render\n  passes  "));
    // UTF-8 at the edges is not blank.
    f.send(17, push("\tRendu \xC3\xA9 ", "x", worker));
    f.send(18, pop("\tRendu \xC3\xA9 ", worker));
    EXPECT_THAT(f.records(),
                ElementsAre("t=10 s=0 group_name utid=1 set=2 group=0 'Render'",
                            "t=10 s=1 channel_name utid=1 set=2 channel=-2147483648 group=0 'passes'",
                            "t=10 s=2 text utid=1 set=2 channel=-2147483648 colour=ff445566 'outer'",
                            "t=11 s=3 channel_name utid=1 set=2 channel=-2147483647 group=0 'passes'",
                            "t=11 s=4 text utid=1 set=2 channel=-2147483647 colour=ff445566 'inner'",
                            "t=12 s=5 text utid=1 set=2 channel=-2147483647 colour=ffd0d0d0 ''",
                            "t=13 s=6 text utid=1 set=2 channel=-2147483647 colour=ff445566 'inner again'",
                            "t=14 s=7 text utid=1 set=2 channel=-2147483647 colour=ffd0d0d0 ''",
                            "t=15 s=8 text utid=1 set=2 channel=-2147483648 colour=ffd0d0d0 ''",
                            "t=17 s=9 group_name utid=2 set=3 group=0 'Rendu \xC3\xA9'",
                            "t=17 s=10 channel_name utid=2 set=3 channel=-2147483648 group=0 'Rendu \xC3\xA9'",
                            "t=17 s=11 text utid=2 set=3 channel=-2147483648 colour=ff445566 'x'",
                            "t=18 s=12 text utid=2 set=3 channel=-2147483648 colour=ffd0d0d0 ''"));
}

TEST(annotation_stream_family, flame_group_title_and_label_are_trimmed_of_ascii_blanks_only)
{
    struct case_t {
        const char* group;
        const char* title;
        const char* label;
    };
    const std::vector<case_t> cases = {
        {"  Render\n  passes  ", "Render", "passes"},
        {" Render ", "Render", "Render"},
        {"GPU\r\nqueue", "GPU", "queue"},
        {"Rendu \xC3\xA9", "Rendu \xC3\xA9", "Rendu \xC3\xA9"},
        {"\xE5\xB8\xA7", "\xE5\xB8\xA7", "\xE5\xB8\xA7"},
        {" \t\x01 ", "", ""},
        // The line break at the end is trimmed before it is looked for.
        {"only title\n", "only title", "only title"},
        {"a \r b", "a", "b"},
    };
    for (const auto& c : cases) {
        const auto [title, label] = flame_group_title_and_label(c.group);
        EXPECT_EQ(title, c.title) << c.group;
        EXPECT_EQ(label, c.label) << c.group;
    }
}

// The end of the replay closes every open level, innermost first,
// one record per level at the last time.
TEST(annotation_stream_family, the_finish_closes_every_open_level_innermost_first)
{
    annotation_fixture_t f;
    f.send(10, push("Frames", "outer"));
    f.send(11, push("Frames", "inner"));
    f.send(20, events::annotation_bookmark_event_t{std::nullopt, 0, "last"});
    const auto records = f.records();
    ASSERT_EQ(records.size(), 8u);
    EXPECT_THAT(std::vector<std::string>(records.end() - 2, records.end()),
                ElementsAre("t=20 s=6 text utid=1 set=2 channel=-2147483647 colour=ffd0d0d0 ''",
                            "t=20 s=7 text utid=1 set=2 channel=-2147483648 colour=ffd0d0d0 ''"));
}

} // namespace
} // namespace vantor::ozqformat::db
