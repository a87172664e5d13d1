// The SPE family over a real database: where a record's pc lies in its
// thread's address space (the thread's process mappings, then the kernel
// image and modules of the idle thread), what becomes referenced, the
// per-thread streams with one sequence for all, the feature switch and the
// end of a thread's life.

#include "ozqformat/db/spe_stream_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "pass_two_test_support.hpp"

namespace vantor::ozqformat::db {
namespace {

using analysis::db::executable_path_id_t;
using ::testing::ElementsAre;

constexpr vm_uid_t vm0{0};
// With the lengths given in the fixture, the module ends before 0xffff800010010000 and the kernel
// image before 0xffff800009000000. The ranges do not overlap, so an address lies in one of them at
// most.
constexpr std::uint64_t module_start = 0xffff800010000000;
constexpr std::uint64_t kernel_start = 0xffff800008000000;

// Keeps the raw bytes beside the decoded record, because one test looks at the last encoded byte.
struct stored_t {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    analysis::db::write::spe_thread_record_t record;
    std::vector<std::uint8_t> bytes;
};

// A writer with the real families over a tracker whose idle thread maps
// the kernel image and one module.
struct fixture_t {
    // Members are initialised in the order of their declaration, whatever the order here. The
    // root, the pool, the referenced set and the kernel mappings must therefore stay declared
    // before the tracker, writer and dispatcher that are built from them.
    explicit fixture_t(bool spe_on = true)
        : flags(true, true, true, true, spe_on),
          root(files.open_root(flags)), kernel{{module_start, 0x10000, "nfs", {}}, {kernel_start, 0x1000000, "", {}}},
          tracker(vm0, allocator, pool, referenced, kernel),
          writer(std::make_unique<db_writer_event_consumer_t>(flags, vm0, *root, tracker, false, false,
                                                              input_set_t<counter_key_t>{},
                                                              make_db_stream_families)),
          dispatch(tracker, *writer)
    {}

    // Events go through the dispatcher over tracker and writer, so an mmap or exit sent earlier
    // affects how later samples are placed.
    template <class event_t>
    void send(std::int64_t timestamp, event_t event)
    {
        dispatch(timestamp, event);
    }

    // Sends a record with fixed payload values, among them 0xFFFF, the largest a 16-bit counter
    // can hold. Without a delta argument has_delta is false and the 0 in delta carries no meaning,
    // which keeps "no delta" distinct from a delta of zero.
    void sample(std::int64_t timestamp, task_id_t task, std::uint64_t pc, std::optional<std::int64_t> delta = {})
    {
        events::spe_record_event_t e;
        e.cpu = 1;
        e.task = task;
        e.pc = pc;
        e.counters = {{0, 0xFFFF}, {2, 5}};
        e.events = 0x42;
        e.data_source = 3;
        e.operation_class = 1;
        e.operation_field_bits = 7;
        e.delta = delta.value_or(0);
        e.has_delta = delta.has_value();
        send(timestamp, std::move(e));
    }

    // Every stream's records by utid, after the database is complete.
    std::map<std::uint64_t, std::vector<stored_t>> close()
    {
        // The writer works on *root, so it has to go first; closing and releasing the root then
        // completes the files before they are read. Afterwards writer and root are null and the
        // dispatcher refers to a destroyed writer, so a test must not send events or call close()
        // again.
        writer.reset();
        root->close();
        root.reset();
        const auto reader = files.read(flags);
        const auto& contents = reader->contents();
        std::map<std::uint64_t, std::vector<stored_t>> streams;
        const auto top = test::find_child(contents.directories, ::vantor::db::db_root_id,
                                          ::vantor::db::db_key_of(::vantor::db::db_root_type_key_t::spe));
        EXPECT_TRUE(top);
        const auto vm = test::find_child(contents.directories, *top, ::vantor::db::db_key_of(vm0));
        EXPECT_TRUE(vm);
        // The VM's directory can exist without any stream, as with SPE switched off; the result is
        // then an empty map.
        if (!contents.streams.contains(*vm)) {
            return streams;
        }
        for (const auto& [utid, stream] : contents.streams.at(*vm)) {
            auto& records = streams[utid];
            for (auto cursor = reader->read_stream(stream); cursor.has_current(); cursor.advance()) {
                stored_t stored;
                stored.timestamp = cursor.current().key;
                stored.sequence = cursor.current().sequence;
                // The bytes are copied because the result outlives the reader, which is local to
                // this function.
                const auto bytes = reader->read(cursor.current().offset, cursor.current().size);
                stored.bytes.assign(bytes.begin(), bytes.end());
                EXPECT_TRUE(analysis::db::write::read_spe_thread_record(bytes, stored.record).empty());
                records.push_back(std::move(stored));
            }
        }
        return streams;
    }

    // Returns -1 for a name the pool lacks, the same value a record uses for "no path". Tests that
    // compare ids therefore first assert that the id is at least 3.
    std::int64_t path_id_of(const std::string& name) const
    {
        for (const analysis::db::executable_path_t& entry : pool.entries()) {
            if (entry.path == name) {
                return static_cast<std::int64_t>(entry.id);
            }
        }
        return -1;
    }

    ::vantor::db::dbgen_feature_flags_t flags;
    test::capture_db_files_t files;
    // Held by pointer, like the writer, so that close() can end both lives before the fixture
    // itself is destroyed.
    std::unique_ptr<capture_root_t> root;
    capture::detail::unique_thread_id_allocator_t allocator;
    pass_two::executable_path_pool_t pool;
    // Shared with the tracker: tests read here which paths the samples caused to be marked.
    pass_two::referenced_executable_paths_t referenced;
    ds::lnx::kallsyms_module_mappings_t kernel;
    pass_two::linux_task_state_tracker_t tracker;
    std::unique_ptr<db_writer_event_consumer_t> writer;
    pass_two::vm_sorted_event_consumer_t dispatch;
};

// app and app_thread are two threads of process 7, so a mapping sent for one also resolves
// addresses for the other. The idle thread has tid 0 and no process.
const task_id_t app{7, 7};
const task_id_t app_thread{7, 8};
const task_id_t idle{std::nullopt, 0};

struct location_case_t {
    const char* name;
    task_id_t task;
    std::uint64_t pc;
    std::int64_t location;
    const char* path; // "" none (-1), "kernel" (2), else the pool's name
    std::uint8_t attribute;
};

// Sends one sample per case, gathers the records from all threads' streams and restores the case
// order by timestamp. Examples: 0x1234 in the mapping at 0x1000 with file offset 0x8000 gives
// 0x8000 + 0x234 = 0x8234. 0xc0ff800010000400 splits into attribute 0xc0 and an address that is
// 0xffff800010000400 in canonical form, which is 0x400 into the module.
TEST(spe_stream_writer, locations_paths_and_attribute_bytes)
{
    const std::vector<location_case_t> cases = {
        // The file offset of the mapping's start plus the distance to it.
        {"mapped file", app, 0x1234, 0x8234, "/lib/libx.so", 0},
        {"attribute byte kept apart", app_thread, 0x8000000000001234, 0x8234, "/lib/libx.so", 0x80},
        {"mapping without a file", app, 0x5010, 0x5010, "", 0},
        {"user address in no mapping", app, 0x9000, 0x9000, "", 0},
        // The module's canonical address is found from the 56-bit one.
        {"kernel module", app, 0x00ff800010000400, 0x400, "nfs", 0},
        {"kernel module, attribute byte", app, 0xc0ff800010000400, 0x400, "nfs", 0xc0},
        {"kernel image keeps the 56-bit address", app, 0x00ff800008000010, 0x00ff800008000010, "kernel", 0},
        {"kernel address in nothing", app, 0x00ff900000000000, 0x00ff900000000000, "kernel", 0},
        {"idle thread, kernel address in nothing", idle, 0x00ff900000000000, 0x00ff900000000000, "kernel", 0},
    };
    fixture_t f;
    // Both mappings are sent before the samples that look them up. This one covers 0x1000 to
    // 0x2fff and the next 0x5000 to 0x5fff, so 0x9000 lies in neither.
    f.send(1, events::thread_mmap_event_t{app, 0x8000, 0x1000, 0x2000, "/lib/libx.so", {}});
    f.send(1, events::thread_mmap_event_t{app, 0, 0x5000, 0x1000, "//anon", {}});
    std::int64_t t = 10;
    // A timestamp of its own for each case is what lets the sort below bring the records back into
    // table order.
    for (const location_case_t& c : cases) {
        f.sample(t++, c.task, c.pc);
    }
    const std::int64_t libx = f.path_id_of("/lib/libx.so");
    const std::int64_t nfs = f.path_id_of("nfs");
    ASSERT_GE(libx, 3);
    ASSERT_GE(nfs, 3);
    EXPECT_TRUE(f.referenced.contains(static_cast<executable_path_id_t>(libx)));
    EXPECT_TRUE(f.referenced.contains(static_cast<executable_path_id_t>(nfs)));
    // Marked as well, through the cases that end up with path id 2.
    EXPECT_TRUE(f.referenced.contains(executable_path_id_t::kernel));

    const auto streams = f.close();
    std::vector<stored_t> all;
    for (const auto& [utid, records] : streams) {
        all.insert(all.end(), records.begin(), records.end());
    }
    std::sort(all.begin(), all.end(), [](const stored_t& a, const stored_t& b) { return a.timestamp < b.timestamp; });
    ASSERT_EQ(all.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const location_case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = c.path;
        // The pool belongs to the fixture and not to the database, so names can still be looked up
        // after close().
        const std::int64_t id = path.empty() ? -1 : path == "kernel" ? 2 : f.path_id_of(path);
        const auto& h = all[i].record.header;
        EXPECT_EQ(h.cpu, 1u);
        EXPECT_EQ(h.location, c.location);
        EXPECT_EQ(h.executable_path_id, id);
        EXPECT_EQ(h.pc_attribute, c.attribute);
        // The cases are spread over three threads, yet the sequence numbers run from 0 without a
        // gap, since they are given out across streams.
        EXPECT_EQ(all[i].sequence, i);
    }
    // The payload as the event carried it.
    const auto& sample = all.front().record.sample;
    EXPECT_THAT(sample.payload.counters, ElementsAre(std::pair<std::uint8_t, std::uint16_t>{0, 0xFFFF},
                                                     std::pair<std::uint8_t, std::uint16_t>{2, 5}));
    EXPECT_EQ(sample.payload.events, 0x42u);
    EXPECT_EQ(sample.payload.present_fields, 7u);
    EXPECT_FALSE(sample.time_since_last_sample);
    EXPECT_EQ(all.front().bytes.back(), 0u); // no delta: field 12 is 0 and ends the record
}

// The samples get sequence 0 (app at 5), 1 (app_thread at 5) and 2 (app at 6). The app stream thus
// holds 0 and 2, and the two records at time 5 are still ordered by sequence.
TEST(spe_stream_writer, threads_share_one_sequence_and_exited_lives_write_nothing)
{
    fixture_t f;
    f.sample(5, app, 0x1000);
    f.sample(5, app_thread, 0x1000, 250);
    // The utid is taken while the thread is alive, because it names this life of the thread and is
    // needed after the exit.
    const unique_thread_id_t ended = f.tracker.find_or_create_thread(5, app_thread).utid;
    f.sample(6, app, 0x1000, 1);
    f.send(7, events::thread_exit_event_t{app_thread});
    // The stream set drops what arrives for an ended life.
    f.writer->stream_sets().spe.write_record(8, ended, {}, {}, std::nullopt);
    // Has to be asked before close(), which destroys the writer and its stream sets.
    EXPECT_TRUE(f.writer->stream_sets().spe.has_exited(ended));
    const auto streams = f.close();
    // Two streams, with a single key in the ended thread's one below, show that the write at 8
    // left nothing behind.
    ASSERT_EQ(streams.size(), 2u);
    std::vector<std::pair<std::int64_t, std::uint64_t>> app_keys;
    std::vector<std::pair<std::int64_t, std::uint64_t>> thread_keys;
    for (const auto& [utid, records] : streams) {
        for (const stored_t& s : records) {
            (utid == static_cast<std::uint64_t>(ended) ? thread_keys : app_keys).emplace_back(s.timestamp, s.sequence);
        }
    }
    EXPECT_THAT(app_keys, ElementsAre(std::pair<std::int64_t, std::uint64_t>{5, 0},
                                      std::pair<std::int64_t, std::uint64_t>{6, 2}));
    EXPECT_THAT(thread_keys, ElementsAre(std::pair<std::int64_t, std::uint64_t>{5, 1}));
    EXPECT_EQ(streams.at(static_cast<std::uint64_t>(ended)).front().record.sample.time_since_last_sample, 250);
}

// The switch stops the records, not the bookkeeping: placing the sample still marks the library
// and the thread as referenced.
TEST(spe_stream_writer, with_spe_off_the_thread_and_path_are_still_marked)
{
    fixture_t f(false);
    f.send(1, events::thread_mmap_event_t{app, 0x8000, 0x1000, 0x2000, "/lib/libx.so", {}});
    f.sample(10, app, 0x1234);
    EXPECT_TRUE(f.referenced.contains(static_cast<executable_path_id_t>(f.path_id_of("/lib/libx.so"))));
    // The sample at 10 has already created this thread, so the lookup returns it with its mark.
    EXPECT_TRUE(f.tracker.find_or_create_thread(10, app).referenced);
    // -1 means that no record has set a timestamp. It is read before close() for the same reason
    // as any other use of the writer.
    EXPECT_EQ(f.writer->last_timestamp(), -1);
    EXPECT_TRUE(f.close().empty());
}

} // namespace
} // namespace vantor::ozqformat::db
