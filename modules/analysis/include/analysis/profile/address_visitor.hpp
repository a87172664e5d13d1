#pragma once

// Resolving sampled addresses. For jitted code, the report generation
// collects every function that samples hit as one resolved symbol; the
// jitted code metadata writer lays them out as one synthetic image.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/span_utils.hpp"
#include "jitdump/jitdump.hpp"

namespace vantor::analysis::profile {

// One jitted function that samples hit, copied from its jitted code entry.
struct resolved_jitted_symbol_t {
    std::uint64_t jitted_code_entry_uid = 0;
    // 1 for the first function resolved, then 2, 3, ...: its symbol uid in
    // the jitted code image.
    std::uint64_t symbol_uid = 0;
    // Where its code starts in the synthetic image, which lays the
    // functions' code end to end in symbol uid order.
    std::uint64_t file_offset = 0;
    std::uint64_t code_index = 0;
    std::uint64_t code_address = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t pid = 0;
    std::uint32_t elf_machine = 0;
    std::uint8_t byte_swapped = 0;
    std::string_view name; // into the jitdump file
    // Entries sorted by address, then line, then discriminator.
    std::optional<jitdump::debug_info_record_t> debug_info;
    // Entries in record order.
    std::optional<jitdump::debug_info_record_t> extra_debug_info;
    byte_span_t code; // into the jitdump file
};

} // namespace vantor::analysis::profile
