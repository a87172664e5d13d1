#pragma once

// The last stage of pass two for one VM over real files in a temporary
// directory, all switches on, the database's own families: the database
// writer event consumer with the sorted-event dispatch in front of it. The
// benchmarks build one per run, untimed.

#include <memory>
#include <unordered_set>

#include "core/binary_file_sink.hpp"
#include "core/types/input_hash.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"
#include "temporary_directory.hpp"

namespace vantor::bench {

struct pass_two_writer_fixture_t {
    pass_two_writer_fixture_t()
        : root(flags, std::make_unique<binary_file_sink_t>(directory.path() / "index.db"),
               std::make_unique<binary_file_sink_t>(directory.path() / "data.db"), 64),
          tracker(vm_uid_t{0}, allocator, pool, referenced, {}),
          writer(std::make_unique<ozqformat::db::db_writer_event_consumer_t>(
              flags, vm_uid_t{0}, root, tracker, false, false, input_set_t<counter_key_t>{},
              [](ozqformat::db::db_writer_event_consumer_t& consumer) {
                  return ozqformat::db::make_db_stream_families(consumer);
              })),
          dispatch(tracker, *writer)
    {}

    // Completes the files.
    void close()
    {
        writer.reset();
        root.close();
    }

    const db::dbgen_feature_flags_t flags{true, true, true, true, true};
    const testing::temporary_directory_t directory;
    ozqformat::db::capture_root_t root;
    ozqformat::capture::detail::unique_thread_id_allocator_t allocator;
    ozqformat::pass_two::executable_path_pool_t pool;
    ozqformat::pass_two::referenced_executable_paths_t referenced;
    ozqformat::pass_two::linux_task_state_tracker_t tracker;
    std::unique_ptr<ozqformat::db::db_writer_event_consumer_t> writer;
    ozqformat::pass_two::vm_sorted_event_consumer_t dispatch;
};

} // namespace vantor::bench
