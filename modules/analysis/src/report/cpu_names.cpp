/*
 * Reduces the many spellings of a processor or counter name to one canonical name and finds the
 * matching row of the processor model table. resolve_cpu_name() settles fixed names and table rows
 * first; only what it leaves open reaches the regular expressions, and a generic family name is
 * the last resort. find_processor_model() then looks up the canonical name exactly to get the row.
 * An unknown name gives an empty string, an unknown model a null pointer. Row pointers lead into
 * the current table and last only as long as its storage.
 */
#include "analysis/report/cpu_names.hpp"

#include <boost/regex.hpp>

#include <algorithm>
#include <locale>
#include <optional>
#include <ostream>

namespace vantor::analysis::profile {

namespace {

constexpr std::string_view other_name = "Other";
constexpr std::string_view perf_hardware_name = "Perf Hardware";

// The patterns are compiled once, on first use; compiling them on every call
// would cost far more than the match and give the same results.
const boost::regex& counter_suffix_pattern()
{
    // Only a known suffix at the very end is cut: "KV8_Brenna_A1_ccnt" leaves "KV8_Brenna_A1",
    // while "Kesh_Q5_Gold" does not match.
    static const boost::regex pattern("^(.+)_(cnt[0-9]+|ccnt|freq|irq|softirq|system|user)$", boost::regex::perl);
    return pattern;
}

// A model of one of the two processor families whose counter sets are named
// after the family word: "<family>-<model>", "Kesh_<family>-<model>",
// "KV8_<family>_<model>" (and "KV8R_..." for the first family), each
// optionally followed by "_" and anything.
struct family_pattern_t {
    std::string_view display_word;
    boost::regex pattern;
};

const std::array<family_pattern_t, 2>& family_patterns()
{
    static const std::array<family_pattern_t, 2> patterns = {{
        {"Brenna", boost::regex("^(?:Brenna-|Kesh_Brenna-|KV[0-9]+_Brenna_|KV[0-9]+R_Brenna_)([^_]*)(?:_.*)?$",
                                boost::regex::perl)},
        {"Velmar", boost::regex("^(?:Velmar-|Kesh_Velmar-|KV[0-9]+_Velmar_)([^_]*)(?:_.*)?$", boost::regex::perl)},
    }};
    return patterns;
}

// Model codes of the Q series ("Q9"), optionally after a vendor or architecture
// tag, optionally with a tier word ("Kesh_Q9_Gold" is "Q9-Gold").
const boost::regex& model_code_pattern()
{
    // Text after the code or tier must start with a separator: "Q9 rev2" gives "Q9", but "Q9x"
    // does not match.
    static const boost::regex pattern(
        "^(?:(?:Kesh|KV[0-9]+R?)_)?(Q[0-9]+)[ _-]*(Prime|Gold|Silver|Bronze|Titan)?(?:[ _-].*)?$", boost::regex::perl);
    return pattern;
}

class case_folder_t {
public:
    case_folder_t() : ctype_(std::use_facet<std::ctype<char>>(locale_)) {}

    // The size check comes first because std::equal reads as many characters from b as a has.
    bool equal(std::string_view a, std::string_view b) const
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [this](char x, char y) {
                   return ctype_.tolower(x) == ctype_.tolower(y);
               });
    }

private:
    // Must stay declared before ctype_: members are initialised in this order, and the facet
    // reference is valid only while a locale holding the facet lives.
    std::locale locale_;
    const std::ctype<char>& ctype_;
};

std::string_view to_view(const boost::csub_match& match)
{
    return {match.first, static_cast<std::size_t>(match.length())};
}

std::string name_from_patterns(std::string_view name)
{
    boost::cmatch match;
    for (const auto& family : family_patterns()) {
        // The model part may match as empty, so "Brenna-" is turned down here instead of giving a
        // name without a model. "KV8_Brenna_A9_x" gives "Brenna-A9".
        if (boost::regex_match(name.data(), name.data() + name.size(), match, family.pattern) &&
            match[1].length() > 0) {
            std::string result(family.display_word);
            result += '-';
            result += to_view(match[1]);
            return result;
        }
    }
    if (boost::regex_match(name.data(), name.data() + name.size(), match, model_code_pattern())) {
        std::string result(to_view(match[1]));
        if (match[2].matched) {
            result += '-';
            result += to_view(match[2]);
        }
        return result;
    }
    return {};
}

const processor_model_t* find_exact(std::string_view name) noexcept
{
    const auto table = processor_model_table();
    // Two passes let a counter set name in a later row win over an equal display name in an
    // earlier one. The comparison is case-sensitive.
    for (const auto& row : table) {
        if (row.counter_set_name == name) {
            return &row;
        }
    }
    for (const auto& row : table) {
        if (row.display_name == name) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

const processor_model_t* find_processor_model_by_cpuid(std::uint32_t cpuid) noexcept
{
    for (const auto& row : processor_model_table()) {
        if (std::find(row.cpu_ids.begin(), row.cpu_ids.end(), cpuid) != row.cpu_ids.end()) {
            return &row;
        }
    }
    return nullptr;
}

const processor_model_t* find_processor_model_by_name(std::string_view name) noexcept
{
    return name.empty() ? nullptr : find_exact(name);
}

// The result is a view into counter_name and must not outlive its text.
std::string_view counter_set_name_of(std::string_view counter_name)
{
    boost::cmatch match;
    if (boost::regex_match(counter_name.data(), counter_name.data() + counter_name.size(), match,
                           counter_suffix_pattern())) {
        return to_view(match[1]);
    }
    return counter_name;
}

namespace {

// What both forms of a canonical name share: an answer for either form, or
// the counter-set part the name patterns are matched against and the generic
// family row the name names, if any.
struct name_resolution_t {
    // Set when the name is settled, even by an empty string for empty input, so test whether it is
    // present and not whether it is empty.
    std::optional<std::string_view> answer;
    // A view into the caller's name, valid only as long as that text.
    std::string_view counter_set;
    const processor_model_t* generic_row = nullptr;
};

name_resolution_t resolve_cpu_name(std::string_view name)
{
    if (name.empty()) {
        return {std::string_view(), {}, nullptr};
    }
    if (name == other_name || name.starts_with("Other_")) {
        return {other_name, {}, nullptr};
    }
    if (name == "Perf_Hardware" || name == perf_hardware_name || name.starts_with("Perf_Hardware_")) {
        return {perf_hardware_name, {}, nullptr};
    }

    const auto counter_set = counter_set_name_of(name);
    const auto table = processor_model_table();
    const case_folder_t folder;
    // Full names are tried in all rows before any family name. Case is ignored, so
    // "kv8_brenna_a1_ccnt" gives "Brenna-A1".
    for (const auto& row : table) {
        if (folder.equal(counter_set, row.counter_set_name) || folder.equal(counter_set, row.display_name)) {
            return {row.display_name, {}, nullptr};
        }
    }
    for (const auto& row : table) {
        if (folder.equal(counter_set, row.family_name)) {
            // A bare product family stands for its first row: "Velmar" gives "Velmar-C1" with the
            // built-in table. A generic family stays open, since the caller decides whether it is
            // accepted.
            if (!is_generic_family(row.family_name)) {
                return {row.display_name, {}, nullptr};
            }
            return {std::nullopt, counter_set, &row};
        }
    }
    return {std::nullopt, counter_set, nullptr};
}

} // namespace

std::string canonical_cpu_name(std::string_view name, bool allow_family)
{
    const name_resolution_t resolution = resolve_cpu_name(name);
    if (resolution.answer) {
        return std::string(*resolution.answer);
    }
    auto result = name_from_patterns(resolution.counter_set);
    // "KV8.2" fits no pattern, so it gives "KV8.2" with allow_family and an empty string without.
    if (result.empty() && allow_family && resolution.generic_row != nullptr) {
        result = resolution.generic_row->family_name;
    }
    return result;
}

canonical_cpu_names_t canonical_cpu_names(std::string_view name)
{
    // Resolving once serves both forms, which equal what canonical_cpu_name() returns for
    // allow_family false and true.
    const name_resolution_t resolution = resolve_cpu_name(name);
    if (resolution.answer) {
        return {std::string(*resolution.answer), std::string(*resolution.answer)};
    }
    canonical_cpu_names_t names;
    names.without_family = name_from_patterns(resolution.counter_set);
    names.with_family = names.without_family.empty() && resolution.generic_row != nullptr
                            ? std::string(resolution.generic_row->family_name)
                            : names.without_family;
    return names;
}

processor_model_match_t find_processor_model(std::string_view name, bool allow_family)
{
    processor_model_match_t match{canonical_cpu_name(name, allow_family), nullptr};
    if (!match.canonical_name.empty()) {
        // A canonical name need not have a row: "KV8_Brenna_A9" gives "Brenna-A9" with a null
        // model, and so does a bare generic family such as "KV8.2".
        match.model = find_exact(match.canonical_name);
    }
    return match;
}

std::ostream& operator<<(std::ostream& out, context_switch_reason_t reason)
{
    switch (reason) {
    case context_switch_reason_t::scheduled:
        return out << "scheduled";
    case context_switch_reason_t::contention:
        return out << "contention";
    case context_switch_reason_t::wait_io:
        return out << "wait_io";
    case context_switch_reason_t::wait_event:
        return out << "wait_event";
    case context_switch_reason_t::stopped:
        return out << "stopped";
    case context_switch_reason_t::exited:
        return out << "exited";
    case context_switch_reason_t::idle:
        return out << "idle";
    }
    // Reached by values outside the listed reasons, which print as their number.
    return out << "context_switch_reason_t(" << static_cast<std::uint32_t>(reason) << ')';
}

} // namespace vantor::analysis::profile
