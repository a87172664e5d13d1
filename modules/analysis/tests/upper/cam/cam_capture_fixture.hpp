#pragma once

// A capture database with CAM data, written by the capture's own CAM stream
// writer (one pair of streams per VM, view and process), plus render-stage
// and GPU-layer timeline streams (root keys 15 and 14) of raw records, then
// read back for the analysis.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "analysis/cam/readers.hpp"
#include "analysis/db/codec/cam_capture_record.hpp"
#include "analysis/db/write/cam/db_cam_event_streams.hpp"
#include "analysis/db/write/stream_record.hpp"
#include "core/binary_file_sink.hpp"
#include "core/mapped_file.hpp"
#include "core/types/ids.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/write/db_structure_base.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::cam::test {

class cam_capture_t {
public:
    using root_t = ::vantor::db::write::capture_db_root_t<>;

    // Threads are their own processes here.
    struct thread_tracker_t {
        unique_thread_id_t get_process_utid(unique_thread_id_t thread) const noexcept { return thread; }
    };
    using cam_streams_t = ::vantor::analysis::db::write::db_cam_event_streams_t<thread_tracker_t, root_t>;

    // The database's files go into db_directory, by default a temporary
    // directory of the fixture's own.
    explicit cam_capture_t(std::filesystem::path db_directory = {})
        : path_(db_directory.empty() ? directory_.path() : std::move(db_directory)),
          root_(std::make_unique<root_t>(
              ::vantor::db::all_features_policy(), std::make_unique<binary_file_sink_t>(path_ / "index.db"),
              std::make_unique<binary_file_sink_t>(path_ / "data.db"), ::vantor::db::db_data_chunk_alignment))
    {}

    // Creates root key 6 even when no record follows.
    void add_cam_directory() { root_->root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::cam); }

    // One record of the pair (vm, view, process), in the stream its kind
    // belongs to.
    void write(std::uint64_t vm, std::int64_t key, std::uint32_t view,
               const ::vantor::db::codec::cam_capture_record_t& record, std::int64_t process = -1)
    {
        streams(vm).write_to_process(key, view, static_cast<unique_thread_id_t>(process), record);
    }

    // A record placed in the other stream of its pair than its kind's.
    void write_misplaced(std::uint64_t vm, std::int64_t key, std::uint32_t view,
                         const ::vantor::db::codec::cam_capture_record_t& record, std::int64_t process = -1)
    {
        auto& pair = streams(vm).pair_writer(view, static_cast<unique_thread_id_t>(process));
        if (::vantor::db::codec::cam_stream_kind_of(record) == ::vantor::db::codec::cam_view_stream_kind_t::jobs) {
            ::vantor::analysis::db::write::write_stream_record(*pair.first, ::vantor::db::codec::cam_definition_key,
                                                               pair.first_count++, record);
        } else {
            ::vantor::analysis::db::write::write_stream_record(*pair.second, key, pair.second_count++, record);
        }
    }

    // Raw bytes as one record of the VM's stream under root key 14 or 15.
    void write_raw(::vantor::db::db_root_type_key_t root_key, std::uint64_t vm, std::int64_t key,
                   std::span<const std::uint8_t> bytes)
    {
        auto& stream = raw_stream(root_key, vm);
        stream.writer->add_l1_entry(key, stream.sequence++, write_bytes(*stream.writer, bytes));
    }

    // Raw bytes as one keyed record of the VM's stream under root key 14 or
    // 15: a definition of the render-stage stream.
    void write_raw_definition(::vantor::db::db_root_type_key_t root_key, std::uint64_t vm, std::uint64_t key,
                              std::span<const std::uint8_t> bytes)
    {
        auto& stream = raw_stream(root_key, vm);
        stream.writer->add_keyed_record_entry(key, write_bytes(*stream.writer, bytes));
    }

    // Closes the database and opens it for reading.
    const capture_db_reader_t& read()
    {
        if (!reader_) {
            for (auto& [vm, streams] : cam_streams_) {
                streams->close();
            }
            for (auto& [key, stream] : raw_streams_) {
                stream.writer->close();
            }
            cam_streams_.clear();
            raw_streams_.clear();
            root_->close();
            const mapped_file_t index(path_ / "index.db");
            reader_ = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
                ::vantor::db::read::open_db_page_file(mapped_file_t(path_ / "data.db")),
                ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(), index.span()));
        }
        return *reader_;
    }

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    cam_streams_t& streams(std::uint64_t vm)
    {
        auto& streams = cam_streams_[vm];
        if (!streams) {
            streams = std::make_unique<cam_streams_t>(*root_, static_cast<vm_uid_t>(vm), threads_);
        }
        return *streams;
    }

    struct raw_stream_t {
        std::unique_ptr<root_t::stream_writer_type> writer;
        std::uint64_t sequence = 0;
    };

    raw_stream_t& raw_stream(::vantor::db::db_root_type_key_t root_key, std::uint64_t vm)
    {
        auto& stream = raw_streams_[{root_key, vm}];
        if (!stream.writer) {
            stream.writer = root_->open_root_key_stream(root_key, vm);
        }
        return stream;
    }

    static ::vantor::db::chunk_reservation_t write_bytes(root_t::stream_writer_type& writer,
                                                         std::span<const std::uint8_t> bytes)
    {
        auto out = writer.allocate(bytes.size());
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return writer.commit(out.size() - bytes.size());
    }

    ::vantor::testing::temporary_directory_t directory_;
    std::filesystem::path path_;
    std::unique_ptr<root_t> root_;
    thread_tracker_t threads_;
    std::map<std::uint64_t, std::unique_ptr<cam_streams_t>> cam_streams_;
    std::map<std::pair<::vantor::db::db_root_type_key_t, std::uint64_t>, raw_stream_t> raw_streams_;
    std::unique_ptr<capture_db_reader_t> reader_;
};

} // namespace vantor::analysis::cam::test
