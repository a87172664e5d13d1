/*
 * Numbers source paths after unifying their separators, and reads an instruction family from the
 * letter in a mapping symbol's name.
 */
#include "elfdwarf/detail/extraction_records.hpp"

#include <algorithm>

namespace vantor::elfdwarf::detail {

source_file_uid_t source_file_table_t::intern(std::string_view path)
{
    if (path.empty() || path == "<invalid>") {
        return source_file_uid_t::none;
    }
    // The first separator in the path picks the style for the whole of it: C:\a/b becomes C:\a\b,
    // and /a\b becomes /a/b. A path with neither passes unchanged.
    const std::size_t slash = path.find('/');
    const std::size_t backslash = path.find('\\');
    const bool to_slash = slash != std::string_view::npos && (backslash == std::string_view::npos || slash < backslash);
    scratch_.assign(path);
    if (to_slash) {
        std::replace(scratch_.begin(), scratch_.end(), '\\', '/');
    } else {
        std::replace(scratch_.begin(), scratch_.end(), '/', '\\');
    }
    const auto found = entries_.find(scratch_);
    if (found != entries_.end()) {
        return found->second;
    }
    // Ids count up from 1 in order of first sight, so the size is read before the insertion.
    const auto uid = static_cast<source_file_uid_t>(entries_.size() + 1);
    entries_.emplace(scratch_, uid);
    return uid;
}

std::optional<instruction_family_t> mapping_symbol_family(std::string_view name)
{
    char kind = 0;
    if (name.size() >= 2 && name[0] == '$') {
        kind = name[1];
    } else if (name.size() >= 7 && name.starts_with("__dl_$")) {
        // The prefix takes indexes 0 to 5, so the letter is at 6; a bare prefix gives no family.
        kind = name[6];
    } else {
        return std::nullopt;
    }
    switch (kind) {
    case 'a':
        return instruction_family_t::a32;
    case 'x':
    case 'c':
        return instruction_family_t::a64;
    case 'd':
        return instruction_family_t::data;
    case 't':
        return instruction_family_t::thumb;
    default:
        return std::nullopt;
    }
}

} // namespace vantor::elfdwarf::detail
