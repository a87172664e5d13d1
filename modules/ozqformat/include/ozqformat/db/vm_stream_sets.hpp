#pragma once

// The two shapes of a VM's stream set in the capture database: one stream
// keyed by the VM under a root key, and a directory keyed by the VM with one
// stream per thread life, opened at the thread's first record.

#include <cstdint>
#include <memory>

#include "core/types/ids.hpp"
#include "core/types/input_owner_map.hpp"
#include "db/db_format.hpp"
#include "db/write/db_structure_base.hpp"

namespace vantor::ozqformat::db {

using ::vantor::db::db_root_type_key_t;

using capture_root_t = ::vantor::db::write::capture_db_root_t<>;
using capture_stream_t = capture_root_t::stream_writer_type;
using capture_directory_t = ::vantor::db::write::db_directory_base_t<capture_root_t, std::uint64_t>;

// One stream keyed by the VM in the directory of a root key, with the
// sequence of its next record.
struct vm_stream_set_t {
    vm_stream_set_t(capture_root_t& root, db_root_type_key_t root_key, vm_uid_t vm)
        : stream(root.open_root_key_stream(root_key, vm))
    {}

    std::unique_ptr<capture_stream_t> stream;
    std::uint64_t sequence = 0;
};

// A directory keyed by the VM under a root key, with one stream per thread
// life; one sequence counts the records of all of them.
struct per_thread_stream_set_t {
    per_thread_stream_set_t(capture_root_t& root, db_root_type_key_t root_key, vm_uid_t vm)
        : directory(root.root_directory<std::uint64_t>(root_key).get_or_add_child_directory<std::uint64_t>(
              ::vantor::db::db_key_of(vm)))
    {}

    // The thread's stream, opened under its utid on first use.
    capture_stream_t& get_or_open_thread_stream(unique_thread_id_t utid)
    {
        if (const auto found = streams.find(utid); found != streams.end()) {
            return *found->second;
        }
        auto stream = directory.open_stream(static_cast<std::uint64_t>(utid));
        return *streams.emplace(utid, std::move(stream)).first->second;
    }

    // The thread's life ended: its stream writes its last index entries and
    // is dropped. Nothing for a thread without stream.
    void complete_thread_stream(unique_thread_id_t utid)
    {
        const auto found = streams.find(utid);
        if (found == streams.end()) {
            return;
        }
        found->second->close();
        streams.erase(found);
    }

    capture_directory_t directory;
    // The streams of threads alive at the end complete as the set is
    // destroyed, in ascending utid.
    input_owner_map_t<unique_thread_id_t, std::unique_ptr<capture_stream_t>> streams;
    std::uint64_t sequence = 0;
};

} // namespace vantor::ozqformat::db
