#pragma once

// The read side of a database: an immutable root over the parsed index and
// the mapped data file, answering which nodes lie under a node, which keyed
// records an id owns and which L0 entries index a stream. Any number of
// threads may query one root at the same time.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "db/db_format.hpp"
#include "db/read/db_l1_index_iterator.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"

namespace vantor::db::read {

// The id of the child (parent id, key) in the directories or the streams map.
std::uint64_t find_child(const db_children_map_t& map, std::uint64_t parent_id, std::uint64_t key);

// Each entry of a stream must follow the previous one in (key, sequence,
// offset) order.
template <l1_entry_type entry_t>
void check_l1_order(const std::optional<entry_t>& last_entry, const entry_t& l1_entry)
{
    VANTOR_ASSERT_MSG((!last_entry) || (*last_entry < l1_entry), "(!last_entry) || (*last_entry < l1_entry)");
}

template <class root_key_t, class page_file_t = db_page_mmap_file_t>
class db_root_base_t {
public:
    db_root_base_t(std::shared_ptr<const page_file_t> page_file, db_metadata_contents_t contents)
        : page_file_(std::move(page_file)), contents_(std::move(contents))
    {
        if (const auto found = contents_.directories.find(db_root_id); found != contents_.directories.end()) {
            for (const auto& [key, id] : found->second) {
                root_keys_.insert(key);
            }
        }
    }

    // Whether the root has a child directory with that key. A database
    // without any directory, which an empty report leaves, has none.
    bool has_child(root_key_t key) const noexcept { return root_keys_.contains(db_key_of(key)); }

    // The id of the root's child directory (which must exist).
    std::uint64_t child_directory_id(root_key_t key) const
    {
        return find_child(contents_.directories, db_root_id, db_key_of(key));
    }

    // The root's child directory keys, in order.
    const std::set<std::uint64_t>& root_keys() const noexcept { return root_keys_; }

    std::span<const l0_index_entry_t> find_stream_entries(std::uint64_t stream_id) const noexcept
    {
        const auto found = contents_.l0_index.find(stream_id);
        return found == contents_.l0_index.end() ? std::span<const l0_index_entry_t>{} : found->second;
    }

    std::span<const keyed_record_t> find_keyed_records(std::uint64_t owner_id) const noexcept
    {
        const auto found = contents_.keyed_records.find(owner_id);
        return found == contents_.keyed_records.end() ? std::span<const keyed_record_t>{} : found->second;
    }

    // The merged reader of a stream's records in index order.
    template <l1_entry_type entry_t = l1_index_entry_t>
    stream_cursor_set_t<entry_t, page_file_t> read_stream(std::uint64_t stream_id) const
    {
        return make_stream_reader_set<entry_t, page_file_t>(page_file_, find_stream_entries(stream_id));
    }

    // The bytes of a record (or of any range) of data.db.
    std::span<const std::uint8_t> read(std::uint64_t offset, std::uint64_t size) const
    {
        return page_file_->read(offset, size);
    }

    const std::shared_ptr<const page_file_t>& page_file() const noexcept { return page_file_; }
    const db_metadata_contents_t& contents() const noexcept { return contents_; }

private:
    std::shared_ptr<const page_file_t> page_file_;
    db_metadata_contents_t contents_;
    std::set<std::uint64_t> root_keys_;
};

template <class root_key_t, class page_file_t = db_page_mmap_file_t>
std::unique_ptr<db_root_base_t<root_key_t, page_file_t>> open_db_root(std::shared_ptr<const page_file_t> page_file,
                                                                      db_metadata_contents_t contents)
{
    return std::make_unique<db_root_base_t<root_key_t, page_file_t>>(std::move(page_file), std::move(contents));
}

// A directory as the reader sees it: its id and the ordered, shared set of
// the keys of its children (directories or streams, by the child kind).
template <class root_t, class child_key_t>
class db_directory_base_t {
public:
    db_directory_base_t(const root_t& root, std::uint64_t id, db_node_kind_t child_kind) : root_(&root), id_(id)
    {
        const auto& map =
            child_kind == db_node_kind_t::directory ? root.contents().directories : root.contents().streams;
        auto keys = std::make_shared<std::set<child_key_t>>();
        if (const auto found = map.find(id); found != map.end()) {
            for (const auto& [key, child_id] : found->second) {
                keys->insert(db_key_from<child_key_t>(key));
            }
        }
        children_ = std::move(keys);
    }

    std::uint64_t id() const noexcept { return id_; }
    const root_t& root() const noexcept { return *root_; }

    const std::set<child_key_t>& child_keys() const
    {
        VANTOR_ASSERT_MSG(children_ != nullptr, "children != nullptr");
        return *children_;
    }

    std::shared_ptr<const std::set<child_key_t>> shared_child_keys() const noexcept { return children_; }

private:
    const root_t* root_;
    std::shared_ptr<const std::set<child_key_t>> children_;
    std::uint64_t id_;
};

} // namespace vantor::db::read
