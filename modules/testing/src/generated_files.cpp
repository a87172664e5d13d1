/*
 * Reads a directory tree into memory and compares two such trees by path and content. Paths are
 * relative to the root, so trees from different directories can be matched, and the creation time
 * is cut from state.xml so that it doesn't count as a difference.
 */
#include "testing/generated_files.hpp"

#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

namespace vantor::testing {

namespace {

constexpr std::string_view creation_time_attribute = " created=\"";

std::string without_creation_time(std::string text)
{
    const std::size_t at = text.find(creation_time_attribute);
    if (at != std::string::npos) {
        // The search starts after the opening quote, so it finds the closing one. With no closing
        // quote, everything from the attribute on is removed.
        const std::size_t end = text.find('"', at + creation_time_attribute.size());
        text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    return text;
}

} // namespace

file_tree_t read_generated_files(const std::filesystem::path& root)
{
    file_tree_t tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (entry.path().filename() == "state.xml") {
            bytes = without_creation_time(std::move(bytes));
        }
        tree.emplace(std::filesystem::relative(entry.path(), root).string(), std::move(bytes));
    }
    return tree;
}

// Walks both trees in step, relying on their ascending key order. For {a, b} and {b, c} with equal
// b, the result is a, c.
std::vector<std::string> differing_files(const file_tree_t& first, const file_tree_t& second)
{
    std::vector<std::string> paths;
    auto a = first.begin();
    auto b = second.begin();
    while (a != first.end() || b != second.end()) {
        if (b == second.end() || (a != first.end() && a->first < b->first)) {
            paths.push_back((a++)->first);
        } else if (a == first.end() || b->first < a->first) {
            paths.push_back((b++)->first);
        } else {
            if (a->second != b->second) {
                paths.push_back(a->first);
            }
            ++a;
            ++b;
        }
    }
    return paths;
}

} // namespace vantor::testing
