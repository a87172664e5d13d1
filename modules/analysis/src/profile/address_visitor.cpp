/*
 * Turns a frame, an address with an optional mapping, into a symbol uid and a position inside that
 * symbol. The image map is asked first: a frame it has a record map for is looked up there, and
 * the rest go to the kernel symbols or the jitted code, depending on whether the address counts as
 * a kernel one. Jitted hits pass through a resolver shared between calls, which numbers each
 * distinct code entry on first sight under its mutex and returns the stored symbol afterwards.
 * Kernel and jitted lookups that find nothing give the unknown uid and keep the raw address as the
 * position.
 */
#include "analysis/profile/address_visitor.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "analysis/db/executable_path.hpp"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "core/assertion_failure.hpp"
#include "jitdump/jitted_code_map.hpp"

namespace vantor::analysis::profile {
namespace {

bool is_reserved(const db::executable_path_t& path) noexcept
{
    return static_cast<std::uint64_t>(path.id) < static_cast<std::uint64_t>(db::executable_path_id_t::first_pooled);
}

[[noreturn]] void fail_no_region(const frame_t& frame, const images::function_record_map_t& record_map,
                                 const images::function_record_t& symbol, std::uint64_t pos)
{
    std::ostringstream text;
    text << "{ executable_path=";
    if (frame.mapping != nullptr) {
        text << frame.mapping->path;
    } else {
        text << "<nullptr>";
    }
    // Without the switch back to decimal, pos at the end of the message would be printed in hex
    // too.
    text << ", relative_offset_or_address=0x" << std::hex << frame.address << std::dec
         << " } = " << record_map.location() << " : " << symbol << ", but pos = " << pos << " has no reg";
    throw_assertion_failure(text.str(), VANTOR_CURRENT_LOCATION());
}

// The debug entries of a resolved symbol: by address, then line, then
// discriminator, all unsigned.
void sort_debug_entries(jitdump::debug_info_record_t& info)
{
    // Stable, so entries equal in all three fields keep the order they had in the entry.
    std::stable_sort(info.entries.begin(), info.entries.end(), [](const auto& a, const auto& b) {
        return std::tie(a.addr, a.lineno, a.discrim) < std::tie(b.addr, b.lineno, b.discrim);
    });
}

} // namespace

// The reference is used after the lock is released, so the map must keep its elements in place
// while other threads insert.
const resolved_jitted_symbol_t& jitted_symbol_resolver_t::resolve(const jitdump::jitted_code_entry_t& entry)
{
    // The timestamp is part of the key, so code loaded later at the same address of the same
    // process becomes a symbol of its own.
    const key_t key{entry.pid, entry.code_addr, entry.timestamp};
    std::lock_guard lock(mutex_);
    if (const auto found = resolved_symbols_.find(key); found != resolved_symbols_.end()) {
        return found->second;
    }
    resolved_jitted_symbol_t symbol;
    symbol.jitted_code_entry_uid = entry.uid;
    // Uids start at 1 and have no gaps, as the size is read under the lock and nothing here
    // erases: the third symbol gets 3. symbols_in_uid_order relies on this for its indexes.
    symbol.symbol_uid = resolved_symbols_.size() + 1;
    // Symbols are laid out end to end in the order they are first resolved. With the next offset
    // at 100 and a code size of 40, this symbol gets 100 and the following one 140.
    symbol.file_offset = next_file_offset_;
    symbol.code_index = entry.code_index;
    symbol.code_address = entry.code_addr;
    symbol.timestamp = entry.timestamp;
    symbol.pid = entry.pid;
    symbol.elf_machine = entry.elf_mach;
    symbol.byte_swapped = entry.byte_swapped;
    symbol.name = entry.name;
    if (entry.debug_info) {
        symbol.debug_info = *entry.debug_info;
        // Only the copy is sorted; the entry is const and keeps its own order.
        sort_debug_entries(*symbol.debug_info);
    }
    if (entry.extra_debug_info) {
        symbol.extra_debug_info = *entry.extra_debug_info;
    }
    symbol.code = entry.code;
    const auto [it, inserted] = resolved_symbols_.emplace(key, std::move(symbol));
    VANTOR_ASSERT(inserted);
    next_file_offset_ += entry.code_size;
    if (entry.debug_info) {
        for (const jitdump::debug_entry_t& debug : entry.debug_info->entries) {
            if (debug.discrim == 0) {
                continue;
            }
            // Widened before the addition, so the highest 32-bit discriminator does not wrap to 0,
            // the uid visit_record_map passes for code that is not inlined. Discriminator 1 gives
            // uid 2.
            const auto inline_uid = static_cast<images::inlined_subroutine_uid_t>(std::uint64_t{debug.discrim} + 1);
            // The first name found for a uid stays. A lookup without a name stores nothing, so a
            // later symbol with the same discriminator tries again.
            if (!inline_names_.contains(inline_uid)) {
                // inlines.xml holds no nameless subroutine (its reader refuses
                // one): code inlined from an index no load named is written
                // as not inlined.
                const std::string_view name = wrapper_.find_code_name(debug.discrim).value_or(std::string_view());
                if (name.empty()) {
                    continue;
                }
                images::symbol_names_t names;
                names.name = std::string(name);
                inline_names_.emplace(inline_uid, std::move(names));
            }
        }
    }
    return it->second;
}

// Takes no lock, so no resolve may run at the same time. Returns copies, with uid 1 at index 0.
std::vector<resolved_jitted_symbol_t> jitted_symbol_resolver_t::symbols_in_uid_order() const
{
    std::vector<resolved_jitted_symbol_t> symbols(resolved_symbols_.size());
    for (const auto& [key, symbol] : resolved_symbols_) {
        symbols[symbol.symbol_uid - 1] = symbol;
    }
    return symbols;
}

// The tests run from cheapest to dearest and the first that applies decides. Only a mapping that
// is not reserved and has a zero name_offset reaches the module lookup, where its path must be
// listed for this very vm; a vm without modules gives false.
bool is_kernel_address(const db::read::kernel_symbols_metadata_t& kernel_symbols, vm_uid_t vm, const frame_t& frame)
{
    if (frame.mapping == nullptr) {
        // With no mapping the top bit decides: 0xffffffff81000000 is a kernel address,
        // 0x00007f0000001000 is not.
        return (frame.address >> 63) != 0;
    }
    if (is_reserved(*frame.mapping)) {
        return true;
    }
    if (frame.mapping->name_offset != 0) {
        return false;
    }
    const auto& modules = kernel_symbols.modules_by_vm();
    const auto it = modules.find(vm);
    return it != modules.end() && it->second.contains(std::string(frame.mapping->path));
}

visit_result_t address_visitor_t::visit(const visit_context_t& context, const frame_t& frame) const
{
    const auto [record_map, value] = context.image_map.resolve_mapping(frame.mapping, context.vm, frame.address);
    // Worked out before the branches because the record map path needs it as well, for its result
    // and for its fallback.
    const bool kernel = is_kernel_address(context.kernel_symbols, context.vm, frame);
    if (record_map != nullptr) {
        return visit_record_map(context, frame, *record_map, value, kernel);
    }
    if (kernel) {
        return visit_kernel(context, frame.address);
    }
    return visit_jitted(context, frame.address);
}

visit_result_t address_visitor_t::visit_record_map(const visit_context_t& context, const frame_t& frame,
                                                   const images::function_record_map_t& record_map, std::uint64_t value,
                                                   bool kernel) const
{
    images::record_lookup_t found{nullptr, value};
    if (record_map.header().absolute_addresses) {
        found = record_map.find_record_by_address(value);
    }
    // Also tried when the address lookup above missed. Its second member then replaces the earlier
    // one, and is the position reported if no record matches at all.
    if (found.first == nullptr) {
        found = record_map.find_record_by_file_offset(value);
    }
    const auto image = record_map.get_image_instance_uid();
    if (const images::function_record_t* symbol = found.first) {
        const std::uint64_t pos = found.second;
        // The first test keeps the subtraction in the second from wrapping. With 10 regions, a
        // first_region of 12 stops at once, while 8 with a count of 3 fails because only 2 are
        // left.
        if (symbol->first_region > record_map.regions().size() ||
            symbol->region_count > record_map.regions().size() - symbol->first_region) {
            throw std::out_of_range("invalid vector subscript");
        }
        const images::region_t* region = record_map.find_region(*symbol, pos);
        if (region == nullptr) {
            fail_no_region(frame, record_map, *symbol, pos);
        }
        const images::inlined_subroutine_range_t* inlined = region->find_inlined_subroutine(pos);
        visit_result_t result;
        result.kernel_address = kernel;
        result.has_symbol = true;
        result.has_image = true;
        // Points into the symbol record, so the result must not be used after that record is gone.
        result.frame_setup = &symbol->header_footer;
        result.frame_location = region->find_frame_locations(pos);
        result.pos = pos;
        result.uid = tracker_->get_inlined_symbol_uid(image, symbol->uid,
                                                      inlined != nullptr ? inlined->inlined_subroutine_uid
                                                                         : images::inlined_subroutine_uid_t{});
        return result;
    }
    if (kernel) {
        // The image has no record here, so the kernel symbols get a try. They are searched by the
        // frame's own address, not by the value resolve_mapping returned.
        if (const auto* symbol = context.kernel_symbols.find_containing_symbol(context.vm, frame.address)) {
            return {true,
                    true,
                    true,
                    nullptr,
                    nullptr,
                    frame.address - symbol->start_address,
                    tracker_->get_symbol_uid(context.vm, *symbol)};
        }
    }
    // Every image has one uid for all its addresses outside known symbols.
    return {kernel,
            false,
            true,
            nullptr,
            nullptr,
            found.second,
            tracker_->get_inlined_symbol_uid(image, images::symbol_uid_t{}, images::inlined_subroutine_uid_t{})};
}

// A hit reports the offset from the symbol's start: 0x1050 in a symbol starting at 0x1000 gives
// 0x50.
visit_result_t address_visitor_t::visit_kernel(const visit_context_t& context, std::uint64_t address) const
{
    if (const auto* symbol = context.kernel_symbols.find_containing_symbol(context.vm, address)) {
        return {true,
                true,
                true,
                nullptr,
                nullptr,
                address - symbol->start_address,
                tracker_->get_symbol_uid(context.vm, *symbol)};
    }
    return {true, false, false, nullptr, nullptr, address, global_symbol_uid_t::unknown};
}

visit_result_t address_visitor_t::visit_jitted(const visit_context_t& context, std::uint64_t address) const
{
    // The sample time takes part in the lookup, since one address can hold different code at
    // different times.
    const jitdump::jitted_code_entry_t* entry =
        context.jitted_symbols.wrapper().find_code(context.vm, context.thread, context.sample_time, address);
    if (entry == nullptr) {
        return {false, false, false, nullptr, nullptr, address, global_symbol_uid_t::unknown};
    }
    // The resolver's lock is released before the tracker takes its own.
    const resolved_jitted_symbol_t& symbol = context.jitted_symbols.resolve(*entry);
    return {false,
            true,
            true,
            nullptr,
            nullptr,
            address - symbol.code_address,
            tracker_->get_key_uid({symbol.jitted_code_entry_uid, symbol.symbol_uid})};
}

// The flags take no part in the lookup and are copied to the result unchanged.
resolved_frame_t resolve_to_frame(const visit_context_t& context, global_symbol_tracker_t& tracker,
                                  const flagged_frame_t& frame)
{
    const visit_result_t result = visit(context, tracker, {frame.address, frame.mapping});
    return {result.uid, result.pos, frame.flags, static_cast<std::uint8_t>(result.kernel_address ? 1 : 0)};
}

} // namespace vantor::analysis::profile
