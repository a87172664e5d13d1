/*
 * Builds a report database on disk for the tests and turns what was written back into plain values
 * they can compare. cam_report_db_t lives in two phases: writers are opened on cam_directory()
 * first, and the first reading call closes the database and reopens it from its two files, after
 * which nothing more can be written. stream() then gathers one stream's definitions and decoded L1
 * blocks, record() fetches the bytes an L1 entry points at, and describe() turns a definition into
 * a line that is easy to compare.
 */
#pragma once

// A CAM report database written to files in a temporary directory and read
// back with nothing but the database reader and the packed-integer decoder:
// the definitions of a stream as (token, payload bytes) in index.db order,
// and its L1 blocks decoded here from their bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "analysis/cam/cam_report_stream_writer.hpp"
#include "core/codec/packed_int.hpp"
#include "core/mapped_file.hpp"
#include "db/db_format.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::cam::test {

using bytes_t = std::vector<std::uint8_t>;
using read_root_t = ::vantor::db::read::db_root_base_t<::vantor::db::report_root_type_key_t>;

// The token is the key of the keyed record it was read from and the payload is that record's
// bytes, still encoded. Defaulted equality lets a test compare a whole stream's definitions with a
// literal list.
struct definition_t {
    std::int64_t token = 0;
    bytes_t payload;
    friend bool operator==(const definition_t&, const definition_t&) = default;
};

// The definition as one line: "view 9999 vm 3 GPU -1", "track 6 5 name",
// "label 0 text"; other tokens as "token N".
inline std::string describe(const definition_t& definition)
{
    using ::vantor::codec::consume_packed_int;
    std::span<const std::uint8_t> rest(definition.payload);
    const auto text = [&] {
        const auto length = static_cast<std::size_t>(consume_packed_int<std::int64_t>(rest));
        // The length is clamped to what is left, so a length beyond the payload yields a shortened
        // text and not a read past its end. A negative length becomes a huge size_t and is clamped
        // the same way.
        std::string value(reinterpret_cast<const char*>(rest.data()), std::min(length, rest.size()));
        rest = rest.subspan(value.size());
        return value;
    };
    std::string line;
    switch (definition.token) {
    case 0: {
        line = "view " + std::to_string(consume_packed_int<std::uint32_t>(rest));
        // Every field that follows is appended in a statement of its own. Each read advances rest,
        // and the operands of one + may be evaluated in either order, so joining two reads in one
        // expression could swap the fields.
        line += " vm " + std::to_string(consume_packed_int<std::int64_t>(rest));
        line += " " + text();
        line += " " + std::to_string(consume_packed_int<std::int64_t>(rest));
        break;
    }
    case 1:
        line = "label " + std::to_string(consume_packed_int<std::uint32_t>(rest));
        line += " " + text();
        break;
    case 2: {
        line = "track " + std::to_string(consume_packed_int<std::uint32_t>(rest));
        const auto parent = consume_packed_int<std::uint32_t>(rest);
        line += parent == cam_no_uid ? std::string(" -") : " " + std::to_string(parent);
        line += " " + text();
        break;
    }
    default:
        // Returns before the check for leftover bytes, because the payload of these tokens is not
        // decoded here.
        return "token " + std::to_string(definition.token);
    }
    // A payload longer than its fields fails the test, but the line is still returned so that the
    // comparison in the caller is reported too.
    EXPECT_TRUE(rest.empty()) << line;
    return line;
}

struct stream_contents_t {
    std::vector<definition_t> definitions;
    // One vector of four-field entries per L0 entry, in L0 order.
    std::vector<std::vector<::vantor::db::l1_index_entry_t>> blocks;

    std::vector<std::string> described_definitions() const
    {
        std::vector<std::string> lines;
        for (const auto& definition : definitions) {
            lines.push_back(describe(definition));
        }
        return lines;
    }
};

class cam_report_db_t {
public:
    cam_report_db_t()
        : root_(
              std::make_unique<report_db_root_t>(std::make_unique<binary_file_sink_t>(directory_.path() / "index.db"),
                                                 std::make_unique<binary_file_sink_t>(directory_.path() / "data.db"))),
          cam_(root_->root_directory<cam_stream_counter_t>(::vantor::db::report_root_type_key_t::cam))
    {}

    // To be called only before the first read(), stream_keys(), stream() or record(): each of
    // those destroys the root that cam_ was taken from.
    cam_report_directory_t& cam_directory()
    {
        EXPECT_NE(root_, nullptr) << "written after it was read";
        return cam_;
    }

    // Closes the database (every writer must be gone) and opens it for
    // reading.
    const read_root_t& read()
    {
        // Runs once; later calls return the same root. The writing root is closed and destroyed
        // before the files are mapped, so that the reader sees them complete. The index mapping
        // lasts only for this block, while the mapping of data.db is handed to the page file that
        // the root reads from.
        if (!read_) {
            root_->close();
            root_.reset();
            const mapped_file_t index(directory_.path() / "index.db");
            auto contents =
                ::vantor::db::read::parse_db_metadata_file(::vantor::db::no_features_policy(), index.span());
            read_ = ::vantor::db::read::open_db_root<::vantor::db::report_root_type_key_t>(
                ::vantor::db::read::open_db_page_file(mapped_file_t(directory_.path() / "data.db")),
                std::move(contents));
        }
        return *read_;
    }

    // The keys of the CAM directory's streams.
    std::vector<cam_stream_counter_t> stream_keys()
    {
        const auto& root = read();
        std::vector<cam_stream_counter_t> keys;
        if (!root.has_child(::vantor::db::report_root_type_key_t::cam)) {
            return keys;
        }
        const auto directory = root.child_directory_id(::vantor::db::report_root_type_key_t::cam);
        // A directory without an entry in the stream map gives an empty list, like a missing
        // directory. The keys are sorted below so that tests can compare them with a literal list
        // whatever order the map yields.
        if (const auto found = root.contents().streams.find(directory); found != root.contents().streams.end()) {
            for (const auto& [key, id] : found->second) {
                keys.push_back(key);
            }
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // The stream of the CAM directory with that key.
    stream_contents_t stream(cam_stream_counter_t key)
    {
        const auto& root = read();
        const auto directory = root.child_directory_id(::vantor::db::report_root_type_key_t::cam);
        const auto id = ::vantor::db::read::find_child(root.contents().streams, directory, key);
        stream_contents_t contents;
        for (const auto& record : root.find_keyed_records(id)) {
            const auto bytes = root.read(record.offset, record.size);
            contents.definitions.push_back(
                {static_cast<std::int64_t>(record.key), bytes_t(bytes.begin(), bytes.end())});
        }
        for (const auto& l0 : root.find_stream_entries(id)) {
            contents.blocks.push_back(decode_block(root.read(l0.l1_offset.offset, l0.l1_offset.size)));
        }
        return contents;
    }

    // The first absolute, every later one as the four differences.
    static std::vector<::vantor::db::l1_index_entry_t> decode_block(std::span<const std::uint8_t> bytes)
    {
        std::vector<::vantor::db::l1_index_entry_t> entries;
        std::array<std::uint64_t, 4> fields{};
        while (!bytes.empty()) {
            for (auto& field : fields) {
                // The sum is kept unsigned, so negative values and falling fields work by
                // wrapping. Keys -5 and 10 are stored as -5 and 15: the first is held as 2^64 - 5,
                // and adding 15 wraps round to 10. Offsets can fall as well, when a job that
                // starts earlier is written later.
                field += static_cast<std::uint64_t>(::vantor::codec::consume_packed_int<std::int64_t>(bytes));
            }
            entries.push_back(::vantor::db::l1_index_entry_t::from_fields(fields));
        }
        return entries;
    }

    bytes_t record(const ::vantor::db::l1_index_entry_t& entry)
    {
        const auto bytes = read().read(entry.offset, entry.size);
        return bytes_t(bytes.begin(), bytes.end());
    }

private:
    ::vantor::testing::temporary_directory_t directory_;
    // The declaration order matters: root_ creates its files inside directory_ and cam_ is taken
    // from root_. Destruction runs backwards, so the reader goes first and the directory last.
    std::unique_ptr<report_db_root_t> root_;
    cam_report_directory_t cam_;
    std::unique_ptr<read_root_t> read_;
};

} // namespace vantor::analysis::cam::test
