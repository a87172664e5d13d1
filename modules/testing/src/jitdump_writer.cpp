/*
 * Builds the bytes of a jitdump file in memory and writes finished bytes to disk. The constructor
 * lays down the file header; the typed record methods encode a payload with the matching free
 * function, and record() puts a header in front and appends the result through raw(). The writer
 * passes its own order_ to the payload functions, so headers and payloads share one byte order. A
 * size or count set by the caller replaces the derived one, so the written fields can disagree
 * with the contents.
 */
#include "testing/jitdump_writer.hpp"

#include <fstream>
#include <stdexcept>

#include "testing/hoskel_writer.hpp"

namespace vantor::testing::jitdump {
namespace {

// A 32-bit id, a 32-bit total size and a 64-bit timestamp, as record() writes them. The total size
// counts these 16 bytes too.
constexpr std::uint32_t record_header_size = 16;

// Ordered fixed-width fields; pointers are not used here.
hoskel::byte_writer_t fields(byte_order_t order)
{
    return hoskel::byte_writer_t(order, true);
}

} // namespace

bytes_t code_load_payload(byte_order_t order, const code_load_t& load)
{
    auto out = fields(order);
    out.u32(load.pid).u32(load.tid).u64(load.vma).u64(load.code_addr);
    // A set code_size changes this field alone; the bytes appended below are still the whole of
    // load.code.
    out.u64(load.code_size.value_or(load.code.size())).u64(load.code_index);
    out.text(load.name);
    // Optional, unlike the zero after a debug entry's name. The code bytes follow directly, with
    // no padding or length in between.
    if (load.name_terminated) {
        out.u8(0);
    }
    out.raw(load.code);
    return out.take();
}

bytes_t code_move_payload(byte_order_t order, const code_move_t& move)
{
    auto out = fields(order);
    out.u32(move.pid).u32(move.tid).u64(move.vma).u64(move.old_code_addr).u64(move.new_code_addr);
    out.u64(move.code_size).u64(move.code_index);
    return out.take();
}

bytes_t debug_info_payload(byte_order_t order, const debug_info_t& info)
{
    auto out = fields(order);
    // A set nr_entry replaces the count but not the loop: a count of 5 with two entries still
    // writes two.
    out.u64(info.code_addr).u64(info.nr_entry.value_or(info.entries.size()));
    for (const debug_entry_t& entry : info.entries) {
        out.u64(entry.addr).u32(entry.lineno).u32(entry.discrim).text(entry.name).u8(0);
    }
    return out.take();
}

bytes_t unwinding_info_payload(byte_order_t order, const unwinding_info_t& info)
{
    auto out = fields(order);
    out.u64(info.unwinding_size.value_or(info.data.size())).u64(info.eh_frame_hdr_size).u64(info.mapped_size);
    out.raw(info.data);
    return out.take();
}

jitdump_writer_t::jitdump_writer_t(byte_order_t order, const file_header_t& header) : order_(order)
{
    auto out = fields(order);
    // Six 32-bit and two 64-bit fields make 40 bytes. total_size is the caller's value and is not
    // computed from them.
    out.u32(header.magic).u32(header.version).u32(header.total_size).u32(header.elf_mach).u32(header.pad1);
    out.u32(header.pid).u64(header.timestamp).u64(header.flags);
    bytes_ = out.take();
}

jitdump_writer_t& jitdump_writer_t::record(std::uint32_t id, std::uint64_t timestamp, const bytes_t& payload,
                                           std::optional<std::uint32_t> total_size)
{
    // The derived total must fit 32 bits with the header included, so the largest payload is
    // 4294967295 - 16 = 4294967279 bytes. With an explicit total nothing is derived, and the check
    // is skipped.
    if (!total_size && payload.size() > 0xFFFFFFFFu - record_header_size) {
        throw std::invalid_argument("a jitdump record holds less than 4 GiB");
    }
    auto out = fields(order_);
    // A 20-byte payload gets a total of 36.
    out.u32(id).u32(total_size.value_or(static_cast<std::uint32_t>(record_header_size + payload.size())));
    out.u64(timestamp).raw(payload);
    return raw(out.bytes());
}

jitdump_writer_t& jitdump_writer_t::code_load(std::uint64_t timestamp, const code_load_t& load)
{
    return record(static_cast<std::uint32_t>(record_id_t::code_load), timestamp, code_load_payload(order_, load));
}

jitdump_writer_t& jitdump_writer_t::code_move(std::uint64_t timestamp, const code_move_t& move)
{
    return record(static_cast<std::uint32_t>(record_id_t::code_move), timestamp, code_move_payload(order_, move));
}

jitdump_writer_t& jitdump_writer_t::debug_info(std::uint64_t timestamp, const debug_info_t& info)
{
    return record(static_cast<std::uint32_t>(record_id_t::code_debug_info), timestamp,
                  debug_info_payload(order_, info));
}

jitdump_writer_t& jitdump_writer_t::extra_debug_info(std::uint64_t timestamp, const debug_info_t& info)
{
    // Same payload layout as debug_info(); the record id alone tells them apart.
    return record(static_cast<std::uint32_t>(record_id_t::extra_debug_info), timestamp,
                  debug_info_payload(order_, info));
}

jitdump_writer_t& jitdump_writer_t::unwinding_info(std::uint64_t timestamp, const unwinding_info_t& info)
{
    return record(static_cast<std::uint32_t>(record_id_t::code_unwinding_info), timestamp,
                  unwinding_info_payload(order_, info));
}

jitdump_writer_t& jitdump_writer_t::code_close(std::uint64_t timestamp)
{
    // With an empty payload the record is just its header, so its total size is 16.
    return record(static_cast<std::uint32_t>(record_id_t::code_close), timestamp, {});
}

jitdump_writer_t& jitdump_writer_t::raw(const bytes_t& bytes)
{
    // Appends without a header or a check, so a direct caller can place arbitrary bytes between
    // records.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

void write_file(const std::filesystem::path& path, const bytes_t& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here as well, since writing to a stream that is not open sets its
    // error state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace vantor::testing::jitdump
