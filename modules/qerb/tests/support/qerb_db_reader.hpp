#pragma once

// Reads a generated qerb database back through the database reader: streams
// found by their directory path from the root, records decoded as tagged
// records.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "core/mapped_file.hpp"
#include "db/codec/codec.hpp"
#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "testing/qerb_trace_writer.hpp"

namespace vantor::testing::qerb {

template <class record_t>
struct keyed_record_t {
    std::int64_t key = 0;
    std::uint64_t sequence = 0;
    record_t record;
};

class qerb_db_reader_t {
public:
    using root_t = ::vantor::db::read::db_root_base_t<::vantor::db::db_root_type_key_t>;

    explicit qerb_db_reader_t(const std::filesystem::path& db_directory)
        : root_(std::make_unique<root_t>(
              std::make_shared<const ::vantor::db::read::db_page_mmap_file_t>(mapped_file_t(db_directory / "data.db")),
              ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(),
                                                         read_file_bytes(db_directory / "index.db"))))
    {}

    // The directory reached from the root through the keys, if it exists.
    std::optional<std::uint64_t> directory(std::initializer_list<std::uint64_t> keys) const
    {
        std::uint64_t id = 0;
        for (const auto key : keys) {
            const auto found = child(root_->contents().directories, id, key);
            if (!found) {
                return std::nullopt;
            }
            id = *found;
        }
        return id;
    }

    std::optional<std::uint64_t> stream(std::initializer_list<std::uint64_t> directory_keys,
                                        std::uint64_t stream_key) const
    {
        const auto parent = directory(directory_keys);
        return parent ? child(root_->contents().streams, *parent, stream_key) : std::nullopt;
    }

    // Every record of the stream in index order; texts point into data.db.
    template <class variant_t>
    std::vector<keyed_record_t<variant_t>> records(std::uint64_t stream_id) const
    {
        std::vector<keyed_record_t<variant_t>> out;
        for (auto cursor = root_->read_stream(stream_id); cursor.has_current(); cursor.advance()) {
            const auto& entry = cursor.current();
            out.push_back({entry.key, entry.sequence,
                           ::vantor::db::codec::read_tag_list<variant_t>(root_->read(entry.offset, entry.size))});
        }
        return out;
    }

    // The capture CAM records of a stream in index order, decoded by the CAM
    // analysis' reader; texts point into data.db.
    std::vector<std::pair<std::int64_t, ::vantor::db::codec::cam_capture_record_t>>
    cam_records(std::uint64_t stream_id) const
    {
        std::vector<std::pair<std::int64_t, ::vantor::db::codec::cam_capture_record_t>> out;
        for (const auto& [key, bytes] : raw_records(stream_id)) {
            out.emplace_back(key, ::vantor::db::codec::read_cam_capture_record(bytes));
        }
        return out;
    }

    // The bytes of every record of the stream in index order.
    std::vector<std::pair<std::int64_t, std::span<const std::uint8_t>>> raw_records(std::uint64_t stream_id) const
    {
        std::vector<std::pair<std::int64_t, std::span<const std::uint8_t>>> out;
        for (auto cursor = root_->read_stream(stream_id); cursor.has_current(); cursor.advance()) {
            const auto& entry = cursor.current();
            out.emplace_back(entry.key, root_->read(entry.offset, entry.size));
        }
        return out;
    }

    const root_t& root() const { return *root_; }

private:
    template <class map_t>
    static std::optional<std::uint64_t> child(const map_t& map, std::uint64_t parent, std::uint64_t key)
    {
        const auto children = map.find(parent);
        if (children == map.end()) {
            return std::nullopt;
        }
        const auto found = children->second.find(key);
        return found == children->second.end() ? std::nullopt : std::optional(found->second);
    }

    std::unique_ptr<root_t> root_;
};

} // namespace vantor::testing::qerb
