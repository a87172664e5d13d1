/*
 * Parses the text of the kernel symbol table and derives address ranges for modules. next_entry
 * reads one usable line at a time, add_entry widens the range of the entry's module, and
 * make_module_mappings turns the collected ranges into mappings, attaching build ids from the
 * tracker. The ranges are an estimate, since the input gives where symbols start but not how long
 * they are.
 */
#include "data-source/linux/kallsyms_parser.hpp"

#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "core/types/number_text.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <tuple>
#include <vector>

namespace vantor::ds::lnx {

namespace {

// A module's range reaches at most this far past its last code symbol.
constexpr std::uint64_t max_code_extension = 0x4000;

std::optional<std::uint64_t> parse_address(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = integer_digit_value(c);
        if (digit >= 16) {
            return std::nullopt;
        }
        // Tested before the shift, which would push out the top four bits. Leading zeros do no
        // harm, so 17 digits pass when the first is 0.
        if (value >> 60 != 0) {
            return std::nullopt; // a significant digit past 64 bits
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool is_printable_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80;
    });
}

std::string made_up_symbol(std::uint64_t address)
{
    char text[32];
    if (address < (std::uint64_t{1} << 32)) {
        std::snprintf(text, sizeof text, "symbol_at_%08" PRIx64, address);
    } else {
        std::snprintf(text, sizeof text, "symbol_at_%16" PRIx64, address);
    }
    return text;
}

// The entry of one line without its newline, or nothing when the line is not
// usable.
std::optional<kallsyms_entry_t> parse_line(std::string_view line)
{
    // For a line with an address, t, foo, a tab and [bar], the entry has name foo and module bar;
    // without the tab the module is empty.
    const auto first_space = line.find(' ');
    if (first_space == std::string_view::npos || first_space == 0 || first_space + 1 == line.size()) {
        return std::nullopt;
    }
    const auto second_space = line.find(' ', first_space + 1);
    if (second_space != first_space + 2) {
        return std::nullopt; // no second space, or a type field that is not one byte
    }

    auto name = line.substr(second_space + 1);
    std::string_view module;
    if (const auto tab = name.find('\t'); tab != std::string_view::npos) {
        const auto field = name.substr(tab + 1);
        // Brackets with nothing between them are refused, so an empty module name stands for a
        // line that had no module field.
        if (field.size() < 3 || field.front() != '[' || field.back() != ']') {
            return std::nullopt;
        }
        module = field.substr(1, field.size() - 2);
        name = name.substr(0, tab);
    }

    const auto address = parse_address(line.substr(0, first_space));
    if (!address) {
        return std::nullopt;
    }
    // An unprintable name does not cost the line: its address still counts towards the module's
    // range.
    return kallsyms_entry_t{
        std::string(module),
        is_printable_name(name) ? std::string(name) : made_up_symbol(*address),
        *address,
        static_cast<kallsyms_entry_type_t>(line[first_space + 1]),
    };
}

} // namespace

bool kallsyms_module_mapping_less_t::operator()(const kallsyms_module_mapping_t& a,
                                                const kallsyms_module_mapping_t& b) const noexcept
{
    return std::tie(a.start_address, a.name, a.size) < std::tie(b.start_address, b.name, b.size);
}

void kallsyms_modules_tracker_t::add_module_build_id(std::string name, const build_id_t& build_id)
{
    // try_emplace keeps the first build id, so a conflicting later one is logged and dropped. The
    // log takes the name from the map because the argument may have been moved from.
    const auto [it, inserted] = build_ids_.try_emplace(std::move(name), build_id);
    if (!inserted && !(it->second == build_id)) {
        VANTOR_LOG(warning) << "Two different build-id values were received for module " << it->first;
    }
}

const build_id_t* kallsyms_modules_tracker_t::find(std::string_view name) const
{
    const auto it = build_ids_.find(name);
    return it == build_ids_.end() ? nullptr : &it->second;
}

// Returns the text after the line it used, to be passed in again for the next entry. Unusable
// lines are skipped, and an empty result means the text is used up.
std::optional<std::pair<std::string_view, kallsyms_entry_t>> kallsyms_parser_t::next_entry(std::string_view text)
{
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (auto entry = parse_line(line)) {
            return std::pair{text, std::move(*entry)};
        }
    }
    return std::nullopt;
}

void kallsyms_parser_t::add_entry(const kallsyms_entry_t& entry)
{
    // Absolute symbols hold plain values rather than places in a module's sections, and could
    // stretch its range far beyond the code.
    if (entry.type == kallsyms_entry_type_t::absolute_local || entry.type == kallsyms_entry_type_t::absolute_global) {
        return;
    }
    const auto it = ranges_.find(entry.module);
    if (it == ranges_.end()) {
        const bool inserted =
            ranges_.try_emplace(entry.module, module_range_t{entry.start_address, entry.start_address, entry.type})
                .second;
        VANTOR_ASSERT(inserted);
        return;
    }
    auto& range = it->second;
    if (entry.start_address < range.lowest) {
        range.lowest = entry.start_address;
    } else if (entry.start_address > range.highest) {
        // The type is kept along with the highest address because make_module_mappings extends a
        // range past a text symbol and no other.
        range.highest = entry.start_address;
        range.highest_type = entry.type;
    }
}

kallsyms_module_mappings_t kallsyms_parser_t::make_module_mappings(const kallsyms_modules_tracker_t& modules) const
{
    std::vector<std::uint64_t> starts;
    starts.reserve(ranges_.size());
    for (const auto& [name, range] : ranges_) {
        starts.push_back(range.lowest);
    }
    std::sort(starts.begin(), starts.end());

    kallsyms_module_mappings_t mappings;
    for (const auto& [name, range] : ranges_) {
        auto end = range.highest;
        if (range.highest_type == kallsyms_entry_type_t::text_local ||
            range.highest_type == kallsyms_entry_type_t::text_global) {
            // The next module's start, or 0 when none starts above this one;
            // the difference wraps, so a next module that starts below the last
            // symbol allows the full extension, as does none at all.
            const auto next = std::upper_bound(starts.begin(), starts.end(), range.lowest);
            const std::uint64_t next_start = next == starts.end() ? 0 : *next;
            // With the last symbol at 0x5000, a next start of 0x6000 adds 0x1000, while one of
            // 0x20000 is cut to 0x4000 and gives an end of 0x9000.
            end += std::min(next_start - end, max_code_extension);
        }
        // A module with a single address that is not a text symbol has no extent, so it gets no
        // mapping.
        if (end == range.lowest) {
            continue;
        }
        const auto* build_id = modules.find(name);
        mappings.insert({range.lowest, end - range.lowest, name, build_id != nullptr ? *build_id : build_id_t()});
    }
    return mappings;
}

} // namespace vantor::ds::lnx
