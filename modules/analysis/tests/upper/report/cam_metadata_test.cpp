/*
 * Feeds hand-packed records, each a token and its payload bytes, to read_cam_metadata one at a
 * time and checks the view, warnings and assertion text that come out. Token 0 opens the view; 1
 * adds a label, 2 a track, 3 a job description and 4 job properties, so token 0 has to come first.
 * The load helper carries one optional view and one warning tracker through a record list, and
 * tree flattens the tracks for comparison. Integers are signed seven-bit groups, lowest first:
 * 0x80 means more bytes follow, and 0x40 in the last byte is the sign.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "analysis/report/cam_metadata.hpp"
#include "core/assertion_failure.hpp"
#include "core/warning_tracker.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::analysis::report {
namespace {

using bytes_t = std::vector<std::uint8_t>;

struct record_t {
    std::int64_t token;
    bytes_t payload;
};

// 9999 takes three bytes: 0x8F gives 15, 0xCE gives 78 * 128 = 9984, and the closing 0x00 is
// needed because the group in 0xCE has 0x40 set and would read as negative if it ended the number.
// The final 0x7F is a one-byte -1.
bytes_t view_payload()
{
    return {0x8F, 0xCE, 0x00, 0x02, 0x01, 'V', 0x7F}; // view 9999, vm 2, "V", no process
}

// uid goes in as one raw byte, so it must stay below 0x40 to read back as itself. parent arrives
// already packed, which lets a test choose its encoding. The 0x01 is the length of the name.
bytes_t track_payload(std::uint8_t uid, std::vector<std::uint8_t> parent, char name)
{
    bytes_t payload{uid};
    payload.insert(payload.end(), parent.begin(), parent.end());
    payload.push_back(0x01);
    payload.push_back(static_cast<std::uint8_t>(name));
    return payload;
}

// 0xFFFFFFFF packed as a positive number: four groups of seven ones fill bits 0 to 27 and 0x0F
// adds bits 28 to 31. The one-byte 0x7F reaches the same 32-bit value by way of -1.
const std::vector<std::uint8_t> top_level{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};

// After an assertion, error holds its text while view and warnings keep what had been built by
// then.
struct loaded_t {
    std::optional<cam_view_metadata_t> view;
    std::vector<std::string> warnings;
    std::string error;
};

loaded_t load(const std::vector<record_t>& records)
{
    loaded_t loaded;
    warning_tracker_t warnings;
    try {
        for (const auto& record : records) {
            // The same view and tracker go into each call, so a record builds on what earlier ones
            // left. The first assertion leaves the loop with the remaining records unread;
            // exceptions of another type are not caught here and fail the test.
            read_cam_metadata({loaded.view, warnings}, record.token, record.payload);
        }
    } catch (const assertion_failure_t& e) {
        loaded.error = e.what();
    }
    for (const auto& w : warnings.take_all()) {
        EXPECT_EQ(w.title, "CAM metadata");
        EXPECT_EQ(w.category, warning_category_t::cam);
        EXPECT_EQ(w.severity, warning_severity_t::low);
        loaded.warnings.push_back(w.text);
    }
    return loaded;
}

// The tree as "uid(name)[children]".
std::string tree(const std::vector<cam_track_node_t>& nodes)
{
    // Each node ends in a space, inside brackets too, so B under A comes out as "1(A)[2(B) ] ".
    std::string text;
    for (const auto& node : nodes) {
        text += std::to_string(node.uid) + "(" + node.name + ")";
        if (!node.children.empty()) {
            text += "[" + tree(node.children) + "]";
        }
        text += " ";
    }
    return text;
}

TEST(cam_metadata, builds_the_view_its_labels_and_track_tree)
{
    // A non-empty error means the load has to fail with an assertion containing that text; tracks
    // and warnings are then not compared.
    struct case_t {
        const char* name;
        std::vector<record_t> records;
        std::string tracks;
        std::vector<std::string> warnings;
        std::string error;
    };
    // In the nested repeat, C (uid 7) goes under A when B (uid 7) is already top level, and a
    // depth-first walk then meets C before B. So D and later F, both with parent 7, land under C,
    // and E, a third uid 7 below D, changes nothing for F. In the dropped case C names parent 2
    // before track 2 exists, and B's later arrival does not bring C back. The cut name announces
    // 0x0A = 10 characters, has four, and keeps "abcd".
    const std::vector<case_t> cases{
        {"view, two tracks, one label",
         {{0, view_payload()},
          {2, track_payload(1, top_level, 'A')},
          {2, track_payload(2, top_level, 'B')},
          {1, {0x03, 0x01, 'x'}}},
         "1(A) 2(B) ",
         {},
         ""},
        {"a track before the view", {{2, track_payload(1, top_level, 'A')}}, "", {}, "result != std::nullopt"},
        {"two views", {{0, view_payload()}, {0, view_payload()}}, "", {}, "result == std::nullopt"},
        {"token 5", {{0, view_payload()}, {5, {}}}, "", {}, "Unexpected metadata token"},
        {"token -1", {{-1, {0xFF}}}, "", {}, "Unexpected metadata token"},
        {"A, B under A, C under B",
         {{0, view_payload()},
          {2, track_payload(1, top_level, 'A')},
          {2, track_payload(2, {0x01}, 'B')},
          {2, track_payload(3, {0x02}, 'C')}},
         "1(A)[2(B)[3(C) ] ] ",
         {},
         ""},
        {"C before B is dropped with a warning",
         {{0, view_payload()},
          {2, track_payload(1, top_level, 'A')},
          {2, track_payload(3, {0x02}, 'C')},
          {2, track_payload(2, {0x01}, 'B')}},
         "1(A)[2(B) ] ",
         {"Could not find parent track #2"},
         ""},
        {"a child of a repeated uid goes under the first",
         {{0, view_payload()},
          {2, track_payload(7, top_level, 'A')},
          {2, track_payload(7, top_level, 'B')},
          {2, track_payload(8, {0x07}, 'C')}},
         "7(A)[8(C) ] 7(B) ",
         {},
         ""},
        {"a repeated uid nested earlier in depth-first order takes the children of both",
         {{0, view_payload()},
          {2, track_payload(1, top_level, 'A')},
          {2, track_payload(7, top_level, 'B')},
          {2, track_payload(7, {0x01}, 'C')},
          {2, track_payload(8, {0x07}, 'D')},
          {2, track_payload(7, {0x08}, 'E')},
          {2, track_payload(9, {0x07}, 'F')}},
         "1(A)[7(C)[8(D)[7(E) ] 9(F) ] ] 7(B) ",
         {},
         ""},
        {"the one-byte -1 parent is top level",
         {{0, view_payload()}, {2, track_payload(1, {0x7F}, 'A')}},
         "1(A) ",
         {},
         ""},
        {"two missing parents of one uid warn once",
         {{0, view_payload()}, {2, track_payload(1, {0x09}, 'A')}, {2, track_payload(2, {0x09}, 'B')}},
         "",
         {"Could not find parent track #9"},
         ""},
        {"a name cut short takes what is there",
         {{0, view_payload()}, {2, {0x01, 0x7F, 0x0A, 'a', 'b', 'c', 'd'}}},
         "1(abcd) ",
         {},
         ""},
        {"trailing bytes are ignored",
         {{0, view_payload()}, {2, {0x01, 0x7F, 0x01, 'a', 0x55, 0x66}}},
         "1(a) ",
         {},
         ""},
        {"a truncated track payload", {{0, view_payload()}, {2, {0x01}}}, "", {}, "chunk too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = load(c.records);
        if (!c.error.empty()) {
            EXPECT_NE(loaded.error.find(c.error), std::string::npos) << loaded.error;
            continue;
        }
        EXPECT_EQ(loaded.error, "");
        ASSERT_TRUE(loaded.view.has_value());
        EXPECT_EQ(tree(loaded.view->tracks), c.tracks);
        EXPECT_EQ(loaded.warnings, c.warnings);
    }
}

// A group may end the number once the rest is below 0x40, not 0x80, because bit 0x40 of the last
// byte is the sign. So 39 takes one byte, while 99 gives 0xE3 0x00.
bytes_t packed(std::uint32_t value)
{
    bytes_t out;
    for (std::uint64_t rest = value;; rest >>= 7) {
        const auto low = static_cast<std::uint8_t>(rest & 0x7F);
        if (rest < 0x40) {
            out.push_back(low);
            return out;
        }
        out.push_back(low | 0x80);
    }
}

// Takes full 32-bit uids and parents, unlike track_payload. The trailing 0x00 is an empty name, so
// these tracks differ by uid and position alone.
record_t track(std::uint32_t uid, std::uint32_t parent)
{
    bytes_t payload = packed(uid);
    const bytes_t parent_bytes = parent == 0xFFFFFFFF ? top_level : packed(parent);
    payload.insert(payload.end(), parent_bytes.begin(), parent_bytes.end());
    payload.push_back(0x00);
    return {2, payload};
}

// The parent of every track record is the node a depth-first pre-order
// search of the tree built so far finds first: many tracks over few uids,
// some parents missing, checked against that search.
TEST(cam_metadata, repeated_uids_resolve_as_the_depth_first_search_finds_them)
{
    // The fixed seed makes each run draw the same records. next takes the upper 31 bits of the
    // state because the low bits of a multiply-add generator modulo 2^64 repeat after short
    // periods.
    std::uint64_t state = 0x9E3779B97F4A7C15;
    const auto next = [&state](std::uint32_t bound) {
        state = state * 6364136223846793005 + 1442695040888963407;
        return static_cast<std::uint32_t>((state >> 33) % bound);
    };
    std::vector<record_t> records{{0, view_payload()}};
    std::vector<cam_track_node_t> expected;
    std::vector<std::string> expected_warnings;
    for (int i = 0; i < 3000; ++i) {
        // uids run from 0 to 39 but parents from 0 to 43, so 40 to 43 are missing at whatever
        // point they are drawn. About one track in eight is top level.
        const std::uint32_t uid = next(40);
        const std::uint32_t parent = next(8) == 0 ? 0xFFFFFFFF : next(44);
        records.push_back(track(uid, parent));
        cam_track_node_t node{uid, parent, {}, ""};
        if (parent == 0xFFFFFFFF) {
            expected.push_back(std::move(node));
        } else if (auto* found = find_cam_track(parent, std::span<cam_track_node_t>(expected))) {
            // found points into expected, so it is used at once: a later push_back may move the
            // nodes.
            found->children.push_back(std::move(node));
        } else {
            const std::string warning = "Could not find parent track #" + std::to_string(parent);
            // Repeats are left out because the loaded warnings hold one entry for a missing uid,
            // however many tracks name it.
            if (std::find(expected_warnings.begin(), expected_warnings.end(), warning) == expected_warnings.end()) {
                expected_warnings.push_back(warning);
            }
        }
    }
    const auto loaded = load(records);
    ASSERT_EQ(loaded.error, "");
    ASSERT_TRUE(loaded.view.has_value());
    EXPECT_EQ(tree(loaded.view->tracks), tree(expected));
    std::sort(expected_warnings.begin(), expected_warnings.end());
    auto warnings = loaded.warnings;
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, expected_warnings);
    // Shows that the draw did reach missing parents; otherwise the comparison above would say
    // nothing about them.
    EXPECT_FALSE(expected_warnings.empty());

    // A copy of the view carries on from its own tree.
    std::optional<cam_view_metadata_t> copy = *loaded.view;
    warning_tracker_t tracker;
    // The first top-level node is the first a depth-first walk meets, so its uid resolves to
    // tracks.front() even if repeated elsewhere. Comparing with the original's child count also
    // shows the trees are separate: had both grown, the difference of one would be gone.
    read_cam_metadata({copy, tracker}, 2, track(99, expected.front().uid).payload);
    ASSERT_EQ(copy->tracks.front().children.size(), loaded.view->tracks.front().children.size() + 1);
    EXPECT_EQ(copy->tracks.front().children.back().uid, 99u);
}

// A track finds its parent in constant work: the bytes the reading
// allocates grow with the tracks, not with the tracks times the depth of
// the chain they form, and the chain goes without recursion.
TEST(cam_metadata, a_deep_track_chain_costs_its_length)
{
    if (!testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "needs the sanitizer allocator hooks";
    }
    // Builds a chain in which track n has parent n - 1, and on request as many further tracks
    // whose parent does not exist, so that failed lookups are measured as well.
    const auto allocated = [](std::uint32_t length, bool parent_missing) {
        std::vector<record_t> records{{0, view_payload()}};
        for (std::uint32_t uid = 1; uid <= length; ++uid) {
            records.push_back(track(uid, uid == 1 ? 0xFFFFFFFF : uid - 1));
        }
        if (parent_missing) {
            for (std::uint32_t i = 0; i < length; ++i) {
                records.push_back(track(length + 1 + i, 0x7FFFFFFF));
            }
        }
        // Created after the records, so building the input is not measured; the inner block ends
        // the loaded view's life before the count is read.
        const testing::allocation_guard_t guard;
        {
            const auto loaded = load(records);
            EXPECT_EQ(loaded.error, "");
        }
        return guard.allocated_bytes();
    };
    for (const bool parent_missing : {false, true}) {
        const std::size_t small = allocated(5000, parent_missing);
        const std::size_t large = allocated(20000, parent_missing);
        // Four times the length may cost up to six times the bytes, which leaves room for
        // container growth; a cost of length times depth would come to about sixteen times.
        EXPECT_LT(large, 6 * small) << parent_missing;
    }
}

TEST(cam_metadata, the_view_record_and_the_first_label_text_of_an_id)
{
    // The first text of a label id stays: "y" for id 3 comes later and is ignored. Id 4 has an
    // empty text and must still be present, or at would throw.
    const auto loaded = load({{0, view_payload()}, {1, {0x03, 0x01, 'x'}}, {1, {0x03, 0x01, 'y'}}, {1, {0x04, 0x00}}});
    ASSERT_TRUE(loaded.view.has_value());
    EXPECT_EQ(loaded.view->view_uid, 9999U);
    EXPECT_EQ(loaded.view->vm_uid, 2);
    EXPECT_EQ(loaded.view->name, "V");
    EXPECT_EQ(loaded.view->process_utid, -1);
    EXPECT_EQ(loaded.view->labels.at(3), "x");
    EXPECT_EQ(loaded.view->labels.at(4), "");
}

TEST(cam_metadata, job_descriptions_and_properties)
{
    // Key 10, values 1 and 2, kind 0 with four values and one attachment
    // whose flags are 0, 2, 255, then the debug labels "a" and "".
    const bytes_t render_pass{0x0A, 0x01, 0x02, 0x00, 0x05, 0x06, 0x07, 0x08, 0x01,
                              0x09, 0x00, 0x02, 0xFF, 0x02, 0x01, 'a',  0x00};
    const bytes_t dispatch{0x0B, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x00};
    // Each of the four properties is a presence byte, followed by a value when it is 1: here 5,
    // nothing, 0x7F = -1 and 42. In absent, four zeros after key 11 leave them all unset.
    const bytes_t properties{0x0A, 0x01, 0x05, 0x00, 0x01, 0x7F, 0x01, 0x2A};
    const bytes_t absent{0x0B, 0x00, 0x00, 0x00, 0x00};
    const auto loaded = load({{0, view_payload()}, {3, render_pass}, {3, dispatch}, {4, properties}, {4, absent}});
    ASSERT_EQ(loaded.error, "");
    ASSERT_TRUE(loaded.view.has_value());
    const auto& pass = loaded.view->job_descriptions.at(10);
    EXPECT_EQ(pass.first_value, 1);
    EXPECT_EQ(pass.second_value, 2);
    ASSERT_EQ(pass.details.index(), 0U);
    const auto& details = std::get<0>(pass.details);
    EXPECT_EQ(details.values, (std::array<std::uint32_t, 4>{5, 6, 7, 8}));
    ASSERT_EQ(details.attachments.size(), 1U);
    EXPECT_EQ(details.attachments[0].value, 9U);
    EXPECT_EQ(details.attachments[0].flags, (std::array<bool, 3>{false, true, true}));
    EXPECT_EQ(pass.debug_label, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(loaded.view->job_descriptions.at(11).details.index(), 1U);
    EXPECT_EQ(std::get<1>(loaded.view->job_descriptions.at(11).details).values, (std::array<std::int64_t, 3>{1, 2, 3}));
    EXPECT_EQ(loaded.view->job_properties.at(10), (cam_job_properties_t{5, std::nullopt, -1, 42}));
    EXPECT_EQ(loaded.view->job_properties.at(11), cam_job_properties_t{});

    struct case_t {
        const char* name;
        std::vector<record_t> records;
        std::string error;
    };
    // The 2^62 counts are eight 0x80 bytes and then 0xC0, whose group 0x40 starts at bit 56; the
    // 0x00 keeps the sign clear. They have to fail by running out of payload: an attempt to
    // reserve that many entries would throw something load does not catch. Ten groups of seven
    // bits cover 64 bits, so an eleventh byte is an encoding error.
    const std::vector<case_t> failures{
        {"a repeated description key", {{0, view_payload()}, {3, dispatch}, {3, dispatch}}, "inserted"},
        {"a repeated properties key", {{0, view_payload()}, {4, absent}, {4, absent}}, "inserted"},
        {"kind 7", {{0, view_payload()}, {3, {0x0B, 0x00, 0x00, 0x07, 0x00}}}, "Invalid index for tag list"},
        {"a description before the view", {{3, dispatch}}, "result != std::nullopt"},
        {"a debug label count of 2^62",
         {{0, view_payload()},
          {3, {0x0B, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x00}}},
         "failed to unpack value; chunk too short"},
        {"an attachment count of 2^62",
         {{0, view_payload()},
          {3,
           {0x0B, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0,
            0x00}}},
         "failed to unpack value; chunk too short"},
        {"an 11-byte packed int",
         {{0, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}},
         "failed to unpack value; invalid encoding"},
        {"properties cut before a presence byte", {{0, view_payload()}, {4, {0x0B, 0x00}}}, "chunk too short"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        const auto failed = load(c.records);
        EXPECT_NE(failed.error.find(c.error), std::string::npos) << failed.error;
    }
}

TEST(cam_metadata, every_cut_of_a_payload_fails_cleanly_or_reads_a_prefix)
{
    const std::vector<record_t> records{
        {0, view_payload()},
        {2, track_payload(1, top_level, 'A')},
        {1, {0x03, 0x01, 'x'}},
        {3, {0x0A, 0x01, 0x02, 0x00, 0x05, 0x06, 0x07, 0x08, 0x01, 0x09, 0x00, 0x02, 0xFF, 0x02, 0x01, 'a', 0x00}},
        {4, {0x0A, 0x01, 0x05, 0x00, 0x01, 0x7F, 0x01, 0x2A}},
    };
    // Starting at 1 keeps the view record whole, and dropping the records after r makes the
    // damaged one the last to be read.
    for (std::size_t r = 1; r < records.size(); ++r) {
        for (std::size_t cut = 0; cut < records[r].payload.size(); ++cut) {
            auto damaged = records;
            damaged[r].payload.resize(cut);
            damaged.resize(r + 1);
            const auto loaded = load(damaged);
            // Either a decoding failure, or a string cut short: never a crash.
            if (!loaded.error.empty()) {
                EXPECT_NE(loaded.error.find("failed to unpack value"), std::string::npos) << loaded.error;
            }
        }
    }
}

} // namespace
} // namespace vantor::analysis::report
