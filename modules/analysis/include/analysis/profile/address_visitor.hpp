#pragma once

// Resolving sampled addresses. A frame resolves, in this order, to a symbol
// of an image of the image map, to a kernel symbol of its VM, or to jitted
// code; the report names whatever it resolved to by one global symbol uid.
// For jitted code, the report generation collects every function that
// samples hit as one resolved symbol; the jitted code metadata writer lays
// them out as one synthetic image.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "analysis/images/function_header_footer.hpp"
#include "analysis/images/name_files.hpp"
#include "analysis/profile/frame_registers.hpp"
#include "analysis/profile/global_symbol_tracker.hpp"
#include "core/span_utils.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "jitdump/jitdump.hpp"

namespace vantor::jitdump {
struct jitted_code_entry_t;
} // namespace vantor::jitdump

namespace vantor::analysis::db::read {
class kernel_symbols_metadata_t;
} // namespace vantor::analysis::db::read

namespace vantor::analysis::images {
class image_map_t;
class jitted_code_map_wrapper_t;
class function_record_map_t;
struct frame_location_row_t;
} // namespace vantor::analysis::images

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

// The jitted functions that one report generation's samples hit. Shared by
// its tasks: the resolve step runs under the resolver's mutex, which is never
// held while another lock is taken. The wrapper is only read.
class jitted_symbol_resolver_t {
public:
    explicit jitted_symbol_resolver_t(const images::jitted_code_map_wrapper_t& wrapper) noexcept : wrapper_(wrapper) {}
    jitted_symbol_resolver_t(const jitted_symbol_resolver_t&) = delete;
    jitted_symbol_resolver_t& operator=(const jitted_symbol_resolver_t&) = delete;

    [[nodiscard]] const images::jitted_code_map_wrapper_t& wrapper() const noexcept { return wrapper_; }

    // The resolved symbol of an entry, made on the first sample in it (same
    // pid, code address and load time). Elements are never removed or
    // changed, so the reference stays valid as long as the resolver.
    const resolved_jitted_symbol_t& resolve(const jitdump::jitted_code_entry_t& entry);

    // For the metadata writer, once every task has ended: the symbols in
    // symbol uid order and the names of the inlined code their debug entries
    // name (key: discriminator + 1).
    [[nodiscard]] std::vector<resolved_jitted_symbol_t> symbols_in_uid_order() const;
    [[nodiscard]] const images::inline_name_table_t& inline_names() const noexcept { return inline_names_; }
    [[nodiscard]] std::uint64_t next_file_offset() const noexcept { return next_file_offset_; }

private:
    struct key_t {
        std::uint32_t pid = 0;
        std::uint64_t code_address = 0;
        std::uint64_t timestamp = 0;

        friend bool operator==(const key_t&, const key_t&) = default;
        // The JIT dump files choose all three.
        friend std::tuple<std::uint32_t, std::uint64_t, std::uint64_t> input_hash_parts(const key_t& key) noexcept
        {
            return {key.pid, key.code_address, key.timestamp};
        }
    };

    const images::jitted_code_map_wrapper_t& wrapper_;
    std::mutex mutex_;
    input_map_t<key_t, resolved_jitted_symbol_t> resolved_symbols_;
    std::uint64_t next_file_offset_ = 0;
    images::inline_name_table_t inline_names_;
};

// What one sampled address resolved to.
struct visit_result_t {
    bool kernel_address = false;
    // Resolved to an image symbol, a kernel symbol or a jitted function.
    bool has_symbol = false;
    // Lies in known code: an image of the image map, a kernel symbol or
    // jitted code.
    bool has_image = false;
    // Both point into the image's function record map, which the task's
    // image map lease keeps alive.
    const images::function_frame_setup_t* frame_setup = nullptr;
    const images::frame_location_row_t* frame_location = nullptr;
    // The offset within the symbol; for an image without a symbol there, the
    // offset the image map gave; the address itself when nothing resolved.
    std::uint64_t pos = 0;
    global_symbol_uid_t uid = global_symbol_uid_t::unknown;
};

// What a visit needs besides the frame; one per sample.
struct visit_context_t {
    const db::read::kernel_symbols_metadata_t& kernel_symbols;
    images::image_map_t& image_map;
    jitted_symbol_resolver_t& jitted_symbols;
    vm_uid_t vm{};
    unique_thread_id_t thread{};
    std::int64_t sample_time = 0;
};

// A report frame as the SPE report stores it.
struct resolved_frame_t {
    global_symbol_uid_t uid = global_symbol_uid_t::unknown;
    std::uint64_t pos = 0;
    std::uint8_t flags = 0;
    std::uint8_t kernel_address = 0;

    friend bool operator==(const resolved_frame_t&, const resolved_frame_t&) = default;
};

struct flagged_frame_t {
    std::uint64_t address = 0;
    const db::executable_path_t* mapping = nullptr;
    std::uint8_t flags = 0;
};

class address_visitor_t {
public:
    explicit address_visitor_t(global_symbol_tracker_t& tracker) noexcept : tracker_(&tracker) {}

    // Failures: a symbol whose regions do not hold the position ("... has no
    // reg"), region indices past the map's table (std::out_of_range), and
    // whatever the tracker, the image map or the jitted code map raise.
    visit_result_t visit(const visit_context_t& context, const frame_t& frame) const;

private:
    visit_result_t visit_record_map(const visit_context_t& context, const frame_t& frame,
                                    const images::function_record_map_t& record_map, std::uint64_t value,
                                    bool kernel) const;
    visit_result_t visit_kernel(const visit_context_t& context, std::uint64_t address) const;
    visit_result_t visit_jitted(const visit_context_t& context, std::uint64_t address) const;

    global_symbol_tracker_t* tracker_;
};

inline visit_result_t visit(const visit_context_t& context, global_symbol_tracker_t& tracker, const frame_t& frame)
{
    return address_visitor_t(tracker).visit(context, frame);
}

resolved_frame_t resolve_to_frame(const visit_context_t& context, global_symbol_tracker_t& tracker,
                                  const flagged_frame_t& frame);

// Whether an address with this mapping record is kernel code: bit 63 without
// a record; the reserved records (none, idle, kernel); a bare file name that
// is one of the VM's kernel modules.
bool is_kernel_address(const db::read::kernel_symbols_metadata_t& kernel_symbols, vm_uid_t vm, const frame_t& frame);

} // namespace vantor::analysis::profile
