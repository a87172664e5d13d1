#pragma once

// A capture database read back for its CAM records: the VM's (view,
// process) stream pairs, their records decoded as the CAM analysis decodes
// them, and the VM's GPU timeline streams as bytes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "core/codec/packed_int.hpp"
#include "db/codec/codec.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "pass_two_test_support.hpp"

namespace vantor::ozqformat::test {

using ::vantor::db::db_key_of;
using ::vantor::db::db_root_type_key_t;
using ::vantor::db::l1_index_entry_t;
using ::vantor::db::codec::cam_capture_record_t;
using ::vantor::db::codec::cam_view_stream_kind_t;
using ::vantor::db::codec::read_cam_capture_record;

inline constexpr vm_uid_t vm0{0};

inline std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const auto b : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// One record of a stream: its index entry and its bytes.
struct stream_row_t {
    std::int64_t key;
    std::uint64_t sequence;
    std::span<const std::uint8_t> bytes;
};

// One CAM record with where it is indexed.
struct cam_row_t {
    std::int64_t key;
    std::uint64_t sequence;
    cam_capture_record_t record;

    friend bool operator==(const cam_row_t&, const cam_row_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const cam_row_t& row)
    {
        return out << "{" << row.key << ", " << row.sequence << ", tag " << row.record.index() << "}";
    }
};

// The capture database read back: the VM's CAM pairs and GPU streams. The
// decoded texts are views into the mapped data, which lives as long as this.
class capture_reader_t {
public:
    explicit capture_reader_t(std::unique_ptr<capture_db_files_t::read_root_t> reader) : reader_(std::move(reader)) {}

    const capture_db_files_t::read_root_t& reader() const { return *reader_; }

    std::optional<std::uint64_t> vm_directory(db_root_type_key_t root_key) const
    {
        const auto& directories = reader_->contents().directories;
        const auto root = find_child(directories, ::vantor::db::db_root_id, db_key_of(root_key));
        return root ? find_child(directories, *root, db_key_of(vm0)) : std::nullopt;
    }

    // The pair directories under the VM's CAM directory, by number.
    std::map<std::uint64_t, std::uint64_t> cam_pairs() const
    {
        const auto& directories = reader_->contents().directories;
        const auto found = directories.find(vm_directory(db_root_type_key_t::cam).value());
        if (found == directories.end()) {
            return {};
        }
        return {found->second.begin(), found->second.end()};
    }

    // The streams of a pair directory, by kind.
    std::map<std::uint64_t, std::uint64_t> pair_streams(std::uint64_t pair) const
    {
        const auto& streams = reader_->contents().streams;
        const auto found = streams.find(cam_pairs().at(pair));
        if (found == streams.end()) {
            return {};
        }
        return {found->second.begin(), found->second.end()};
    }

    std::vector<cam_row_t> cam_rows(std::uint64_t pair, cam_view_stream_kind_t kind) const
    {
        std::vector<cam_row_t> rows;
        for (const auto& row : stream_rows(pair_streams(pair).at(static_cast<std::uint64_t>(kind)))) {
            rows.push_back({row.key, row.sequence, read_cam_capture_record(row.bytes)});
        }
        return rows;
    }

    // The VM's stream under a root key (GPU layer timeline, Perfetto trace).
    std::uint64_t vm_stream(db_root_type_key_t root_key) const
    {
        const auto& directories = reader_->contents().directories;
        const auto root = find_child(directories, ::vantor::db::db_root_id, db_key_of(root_key)).value();
        return find_child(reader_->contents().streams, root, db_key_of(vm0)).value();
    }

    // The stream of a counter series: under the root key, the series'
    // directory, then VM 0.
    std::optional<std::uint64_t> series_stream(db_root_type_key_t root_key, std::uint64_t directory) const
    {
        const auto& contents = reader_->contents();
        const auto top = find_child(contents.directories, ::vantor::db::db_root_id, db_key_of(root_key));
        if (!top) {
            return std::nullopt;
        }
        const auto series = find_child(contents.directories, *top, directory);
        return series ? find_child(contents.streams, *series, 0) : std::nullopt;
    }

    std::vector<stream_row_t> stream_rows(std::uint64_t stream) const
    {
        std::vector<stream_row_t> rows;
        for (auto cursor = reader_->read_stream(stream); cursor.has_current(); cursor.advance()) {
            const l1_index_entry_t& entry = cursor.current();
            rows.push_back({entry.key, entry.sequence, reader_->read(entry.offset, entry.size)});
        }
        return rows;
    }

    std::vector<std::string> stream_hex(db_root_type_key_t root_key) const
    {
        std::vector<std::string> lines;
        for (const auto& row : stream_rows(vm_stream(root_key))) {
            lines.push_back(std::to_string(row.key) + "/" + std::to_string(row.sequence) + ": " + hex(row.bytes));
        }
        return lines;
    }

    // The keyed records of the VM's stream under a root key, found by
    // lookup, as "key: bytes".
    std::vector<std::string> keyed_hex(db_root_type_key_t root_key) const
    {
        std::vector<std::string> lines;
        for (const auto& record : reader_->find_keyed_records(vm_stream(root_key))) {
            lines.push_back(std::to_string(record.key) + ": " + hex(reader_->read(record.offset, record.size)));
        }
        return lines;
    }

private:
    std::unique_ptr<capture_db_files_t::read_root_t> reader_;
};

// The counter value records of a series stream, one line each: "time/
// sequence: device thread duration value", the thread -1 for none.
inline std::vector<std::string> counter_value_lines(const capture_reader_t& reader, std::uint64_t stream)
{
    std::vector<std::string> lines;
    for (const auto& row : reader.stream_rows(stream)) {
        byte_span_t rest = row.bytes;
        std::string line = std::to_string(row.key) + "/" + std::to_string(row.sequence) + ":";
        for (int field = 0; field < 4; ++field) {
            line += " " + std::to_string(::vantor::codec::consume_packed_int<std::int64_t>(rest));
        }
        lines.push_back(line);
    }
    return lines;
}

// A record as one line: its index key (ns into the capture, -1 for a
// definition) and fields.
inline std::string row_text(const cam_row_t& row)
{
    namespace codec = ::vantor::db::codec;
    std::ostringstream out;
    out << row.key << ' ';
    std::visit(
        [&](const auto& record) {
            using record_t = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<record_t, codec::cam_view_definition_record_t>) {
                out << "view " << record.view_uid << " process " << record.process_utid << " '" << record.name << "'";
            } else if constexpr (std::is_same_v<record_t, codec::cam_track_definition_record_t>) {
                out << "track " << record.track_uid << " parent " << static_cast<std::int32_t>(record.parent_track_uid)
                    << " '" << record.name << "'";
            } else if constexpr (std::is_same_v<record_t, codec::cam_job_record_t>) {
                out << "job " << record.job_uid << " track " << record.track_uid << " duration " << record.duration
                    << " ordinal " << record.ordinal << " linked " << static_cast<std::int32_t>(record.linked_job_uid)
                    << " '" << record.label << "' '" << record.text << "' [";
                for (std::size_t i = 0; i < record.dependencies.size(); ++i) {
                    out << (i == 0 ? "" : ", ") << record.dependencies[i];
                }
                out << "]";
            } else if constexpr (std::is_same_v<record_t, codec::cam_job_start_record_t>) {
                out << "start " << record.job_uid << " track " << record.track_uid << " ordinal " << record.ordinal
                    << " '" << record.label << "' '" << record.text << "'";
            } else if constexpr (std::is_same_v<record_t, codec::cam_job_stop_record_t>) {
                out << "stop " << record.job_uid;
            } else if constexpr (std::is_same_v<record_t, codec::cam_job_dependencies_record_t>) {
                out << "dependency " << record.job_uid << " on " << record.linked_job_uid << " ["
                    << record.dependencies.size() << "]";
            }
        },
        row.record);
    return out.str();
}

// Every record of every CAM pair, definitions then jobs, pair by pair.
inline std::vector<std::string> cam_lines(const capture_reader_t& reader)
{
    std::vector<std::string> lines;
    for (const auto& [pair, directory] : reader.cam_pairs()) {
        for (const auto kind : {cam_view_stream_kind_t::definitions, cam_view_stream_kind_t::jobs}) {
            for (const auto& row : reader.cam_rows(pair, kind)) {
                lines.push_back("pair " + std::to_string(pair) + ": " + row_text(row));
            }
        }
    }
    return lines;
}

} // namespace vantor::ozqformat::test
