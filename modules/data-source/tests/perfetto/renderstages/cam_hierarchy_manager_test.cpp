/*
 * Checks the tree of tracks that a manager defines for GPU queues: view, device, process, context
 * and stream. Each test passes queues to get_queue_track while a recording consumer keeps the
 * definitions in the order they arrive. The returned uids and that order together show that
 * parents come before children and that shared tracks are defined once. Uids depend on what the
 * same manager placed earlier, so each case starts with a new consumer and manager.
 */
#include "data-source/perfetto/renderstages/cam_hierarchy_manager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/assertion_failure.hpp"

namespace vantor::ds::perfetto::renderstages {
namespace {

// The consumer checks this uid on each callback, so it does not have to be part of definition_t.
constexpr std::uint32_t view = 20220613;

// One definition as the consumer saw it; a view has parent 0 and uid 0.
struct definition_t {
    bool is_view = false;
    std::int32_t parent = 0;
    std::uint32_t uid = 0;
    std::string name;

    friend bool operator==(const definition_t&, const definition_t&) = default;
};

// GoogleTest prints definitions through this operator when a comparison fails; the quotes make an
// empty name or stray spaces visible.
std::ostream& operator<<(std::ostream& out, const definition_t& d)
{
    return out << (d.is_view ? "view " : "track ") << d.parent << " " << d.uid << " \"" << d.name << "\"";
}

definition_t view_definition()
{
    return {true, 0, 0, "Dulra Timeline"};
}

definition_t track(std::int32_t parent, std::uint32_t uid, std::string name)
{
    return {false, parent, uid, std::move(name)};
}

class recording_consumer_t final : public renderstage_cam_track_event_consumer_t {
public:
    // Parent and uid are set to 0 by hand to match view_definition, since a view has neither. A
    // device track has parent -1 instead.
    void define_view(std::uint32_t view_uid, std::string name) override
    {
        EXPECT_EQ(view_uid, view);
        definitions.push_back({true, 0, 0, std::move(name)});
    }
    void define_track(std::uint32_t view_uid, std::int32_t parent, std::uint32_t uid, std::string name) override
    {
        EXPECT_EQ(view_uid, view);
        definitions.push_back({false, parent, uid, std::move(name)});
    }

    std::vector<definition_t> definitions;
};

// The defaults describe one valid fragment queue, so a case names just the fields it is about.
// Designated initializers have to follow the order of declaration here.
struct queue_t {
    std::uint64_t device = 0;
    std::uint32_t pid = 2;
    std::uint64_t context = 3;
    std::uint64_t queue = 4;
    queue_type_t type = queue_type_t::fragment;
    std::string_view name;
};

struct case_t {
    std::string_view what;
    std::int32_t family;
    std::vector<queue_t> queues;
    std::vector<std::uint32_t> tracks;
    std::vector<definition_t> definitions;
};

TEST(cam_hierarchy_manager, defines_each_track_once_parents_first)
{
    using enum queue_type_t;
    // A new context takes one uid and reserves the next seven for its streams, whether or not they
    // are used. Device 0 gets 1, PID 2 gets 2, context 3 gets 3 and the streams 4 to 10, so the
    // next new track is 11. A second context under the same process is then 11 with streams 12 to
    // 18, and its geometry stream is 13, just as the first context's is 5. The context
    // 0xAB00'0000'0001'0000 loses its top byte and is shown as 0x00010000.
    const std::vector<case_t> cases{
        {"first call: view, device 1, PID 2, context 3, slot 3 of the stream uids 4-10",
         0,
         {{.type = fragment}},
         {7},
         {view_definition(), track(-1, 1, "Device 0"), track(1, 2, "PID 2"), track(2, 3, "Context 3"),
          track(3, 7, "Fragment stream")}},
        {"types 1 and 3 of family 1 share one non-fragment track, defined once",
         1,
         {{.queue = 4, .type = vertex}, {.queue = 5, .type = binning}},
         {6, 6},
         {view_definition(), track(-1, 1, "Device 0"), track(1, 2, "PID 2"), track(2, 3, "Context 3"),
          track(3, 6, "Non-fragment stream")}},
        {"a queue of no known type gets uid 11, named by its id and name",
         0,
         {{.queue = 9, .type = other, .name = "gfx"}, {.queue = 70000, .type = other}},
         {11, 12},
         {view_definition(), track(-1, 1, "Device 0"), track(1, 2, "PID 2"), track(2, 3, "Context 3"),
          track(3, 11, "Stream 9 (gfx)"), track(3, 12, "Stream 0x00011170")}},
        {"a placed queue is looked up, defining nothing",
         0,
         {{.type = compute}, {.type = transfer}},
         {4, 4},
         {view_definition(), track(-1, 1, "Device 0"), track(1, 2, "PID 2"), track(2, 3, "Context 3"),
          track(3, 4, "Compute stream")}},
        {"two devices give two device tracks",
         0,
         {{.device = 0}, {.device = 1}},
         {7, 17},
         {view_definition(), track(-1, 1, "Device 0"), track(1, 2, "PID 2"), track(2, 3, "Context 3"),
          track(3, 7, "Fragment stream"), track(-1, 11, "Device 1"), track(11, 12, "PID 2"), track(12, 13, "Context 3"),
          track(13, 17, "Fragment stream")}},
        {"one queue type on two contexts: a stream track under each",
         5,
         {{.context = 3, .type = vertex}, {.context = 4, .type = vertex}},
         {5, 13},
         {view_definition(), track(-1, 1, "Device 0"), track(1, 2, "PID 2"), track(2, 3, "Context 3"),
          track(3, 5, "Geometry stream"), track(2, 11, "Context 4"), track(11, 13, "Geometry stream")}},
        {"identifier texts: hex from 65536, sign-extended device, context's low 56 bits, pid unsigned",
         6,
         {{.device = 65535, .pid = 0xFFFFFFFF, .context = 0xAB00'0000'0001'0000, .type = main},
          {.device = 65536, .pid = 1, .context = 65535, .type = binning},
          {.device = 0xFFFFFFFFFFFFFFFF, .pid = 1, .context = 1, .type = compute}},
         {10, 19, 24},
         {view_definition(), track(-1, 1, "Device 65535"), track(1, 2, "PID 4294967295"),
          track(2, 3, "Context 0x00010000"), track(3, 10, "Main phase stream"), track(-1, 11, "Device 0x00010000"),
          track(11, 12, "PID 1"), track(12, 13, "Context 65535"), track(13, 19, "Geometry and binning phase stream"),
          track(-1, 21, "Device 0xffffffffffffffff"), track(21, 22, "PID 1"), track(22, 23, "Context 1"),
          track(23, 24, "Compute stream")}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        recording_consumer_t consumer;
        // The consumer is declared first, so it is destroyed after the manager that reports to it.
        cam_hierarchy_manager_t manager(consumer, c.family);
        std::vector<std::uint32_t> tracks;
        for (const queue_t& q : c.queues) {
            // All queues of a case go through one manager, so later ones reuse the tracks and
            // placements of earlier ones. Queue 4 placed as compute stays on track 4 even when it
            // is passed again as transfer.
            tracks.push_back(manager.get_queue_track(q.device, q.pid, q.context, q.queue, q.type, q.name));
        }
        EXPECT_EQ(tracks, c.tracks);
        // Comparing whole vectors also checks the order, so a child defined before its parent or a
        // track defined twice fails here.
        EXPECT_EQ(consumer.definitions, c.definitions);
    }
}

TEST(cam_hierarchy_manager, stream_of_every_family_and_queue_type)
{
    using namespace std::string_view_literals;
    // Rows: families 0 to 6; columns: queue types compute to transfer.
    const std::vector<std::vector<std::string_view>> names{
        {"Compute", "Geometry", "Non-fragment", "Geometry and binning phase", "Fragment", "Main phase", "Transfer"},
        {"Compute", "Non-fragment", "Non-fragment", "Non-fragment", "Fragment", "Fragment", "Transfer"},
        {"Compute", "Non-fragment", "Non-fragment", "Non-fragment", "Fragment", "Fragment", "Transfer"},
        {"Compute", "Non-fragment", "Non-fragment", "Non-fragment", "Fragment", "Fragment", "Transfer"},
        {"Compute", "Non-fragment", "Non-fragment", "Non-fragment", "Fragment", "Fragment", "Transfer"},
        {"Compute", "Geometry", "Geometry", "Geometry", "Fragment", "Fragment", "Transfer"},
        {"Compute", "Geometry and binning phase", "Geometry and binning phase", "Geometry and binning phase",
         "Main phase", "Main phase", "Transfer"},
    };
    // The loop values index the table directly: family picks the row and type the column, so a new
    // family or type needs both a larger bound and more names.
    for (std::int32_t family = 0; family <= 6; ++family) {
        for (std::int32_t type = 0; type <= 6; ++type) {
            recording_consumer_t consumer;
            cam_hierarchy_manager_t manager(consumer, family);
            manager.get_queue_track(0, 0, 0, 0, static_cast<queue_type_t>(type), "");
            // The stream is the last track defined, after view, device, process and context, so
            // back() is the one to compare. For family 5 and type 3 that is "Geometry stream".
            EXPECT_EQ(consumer.definitions.back().name,
                      std::string(names[static_cast<std::size_t>(family)][static_cast<std::size_t>(type)]) + " stream")
                << family << " " << type;
        }
    }
}

TEST(cam_hierarchy_manager, rejects_unknown_family_and_queue_type_when_placing)
{
    struct failure_case_t {
        std::int32_t family;
        std::int32_t type;
        std::string_view message;
    };
    // Each row breaks one value and keeps the other valid, so the message shows which of the two
    // was rejected.
    const std::vector<failure_case_t> cases{
        {7, 4, "Invalid dulra_gpu_family_t"},
        {-1, 0, "Invalid dulra_gpu_family_t"},
        {0, 8, "Invalid queue_type_t"},
        {0, -1, "Invalid queue_type_t"},
    };
    for (const failure_case_t& c : cases) {
        recording_consumer_t consumer;
        // Construction accepts an unknown family; the failure comes when a queue is placed. An
        // assertion thrown here would escape the handler below.
        cam_hierarchy_manager_t manager(consumer, c.family);
        try {
            // View, device, PID and context are defined before the stream is chosen, so these four
            // definitions remain after the failure and no stream track follows them.
            manager.get_queue_track(0, 2, 3, 4, static_cast<queue_type_t>(c.type), "");
            ADD_FAILURE() << "no failure for " << c.family << " " << c.type;
        } catch (const assertion_failure_t& failure) {
            EXPECT_EQ(std::string_view(failure.what()), c.message);
        }
        // The tracks above the queue were already defined.
        EXPECT_EQ(consumer.definitions.size(), 4U);
    }
}

} // namespace
} // namespace vantor::ds::perfetto::renderstages
