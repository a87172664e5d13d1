/*
 * Renders a database as sorted text so that two databases can be compared as strings. It opens the
 * index and data files, works out a key path for each node reachable from the root, then prints
 * each stream entry with its path, key, sequence and bytes in hex. Paths are built from keys, so
 * node ids do not appear in the text.
 */
#include "support/database_dump.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "core/mapped_file.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"

namespace vantor::hoskel::testing {
namespace {

std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        // High digit first: 0x2F becomes "2f".
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

} // namespace

std::string dump_database(const std::filesystem::path& db_directory)
{
    std::ifstream in(db_directory / "index.db", std::ios::binary);
    const std::vector<std::uint8_t> index{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto contents = db::read::parse_db_metadata_file(db::all_features_policy(), index);
    const auto root = db::read::open_db_root<db::db_root_type_key_t>(
        db::read::open_db_page_file(mapped_file_t(db_directory / "data.db")), std::move(contents));

    // The key path of every node.
    std::map<std::uint64_t, std::string> paths{{db::db_root_id, ""}};
    // The maps are ordered by parent id, so a child may be visited before the path of its parent
    // is known. Passes repeat until one adds nothing.
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto* children : {&root->contents().directories, &root->contents().streams}) {
            for (const auto& [parent, keys] : *children) {
                const auto parent_path = paths.find(parent);
                if (parent_path == paths.end()) {
                    continue;
                }
                for (const auto& [key, id] : keys) {
                    // try_emplace reports true only for a new id, which lets the loop end even if
                    // a node is met again; the first path found stays. Key 5 under key 1 of the
                    // root gives "/1/5".
                    grew |= paths.try_emplace(id, parent_path->second + "/" + std::to_string(key)).second;
                }
            }
        }
    }
    // Sorts the lines as text and keeps equal ones. Key 10 therefore comes before key 2 within a
    // stream.
    std::multiset<std::string> lines;
    for (const auto& [parent, keys] : root->contents().streams) {
        for (const auto& [key, id] : keys) {
            // Throws std::out_of_range if the stream was not reached from the root.
            const std::string& path = paths.at(id);
            std::vector<std::string> records;
            for (auto cursors = root->read_stream(id); cursors.has_current(); cursors.advance()) {
                const auto& entry = cursors.current();
                records.push_back(path + " " + std::to_string(entry.key) + "/" + std::to_string(entry.sequence) + ": " +
                                  hex(root->read(entry.offset, entry.size)));
            }
            // A stream without entries still gets a line, so its presence shows in a comparison.
            if (records.empty()) {
                records.push_back(path + " (empty)");
            }
            lines.insert(records.begin(), records.end());
        }
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

} // namespace vantor::hoskel::testing
