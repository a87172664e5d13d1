#pragma once

// The frames a report shows of one loaded backtrace: inlined functions
// expanded or folded, the frames that start a thread and trailing unknown
// frames dropped, and the leaf chosen that the sample is charged to.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "analysis/profile/backtrace_sample.hpp"
#include "analysis/report/load_arguments.hpp"
#include "analysis/report/profile_metadata.hpp"

namespace vantor::analysis::report {

// The frame a sample is charged to.
struct leaf_properties_t {
    profile::global_symbol_uid_t original_uid{};
    // Of the first kept entry made from the frame.
    std::size_t index = 0;
    // The inlined symbol when inlined frames are expanded, else the function.
    profile::global_symbol_uid_t leaf_uid{};
    const symbol_definition_t* leaf_symbol = nullptr;
    // The function holding the leaf, and the position in it.
    profile::global_symbol_uid_t function_uid{};
    const symbol_definition_t* function_symbol = nullptr;
    std::uint64_t pos = 0;
};

struct backtrace_filter_result_t {
    // Leaf first, up to the thread's root.
    std::vector<profile::backtrace_frame_t> modified_backtrace;
    // Per kept entry, the index of the frame it came from.
    std::vector<std::size_t> modified_to_original;
    // Present whenever modified_backtrace is not empty.
    std::optional<leaf_properties_t> leaf_properties;
};

// Pure; frames of uids the definitions lack throw from
// find_symbol_definition.
backtrace_filter_result_t filter_backtrace(std::span<const profile::backtrace_frame_t> original_backtrace,
                                           const profile_metadata_t::symbol_definition_map_t& symbols,
                                           std::string_view executable_name, bool main_thread,
                                           const load_options_t& options);

} // namespace vantor::analysis::report
