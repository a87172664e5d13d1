/*
 * Decodes the file header, the record headers and the payloads of a jitdump file. The file header
 * comes first, as its magic settles the byte order for everything after it; each record header
 * then gives the size of the payload that a matching decoder takes apart. Payload decoders read
 * their fields in file order and expect a reader limited to one record, so that the bytes
 * remaining are that record's own. Names, code and unwinding data are views into the reader's
 * buffer, which must outlive the records. Input that fails a check throws invalid_jitdump_data_t.
 */
#include "jitdump/jitdump.hpp"

#include <algorithm>

namespace vantor::jitdump {
namespace {

// Two 32-bit and four 64-bit fields: 2 * 4 + 4 * 8 = 40. The name and then the code follow them.
constexpr std::size_t code_load_fixed_size = 40;
// Two 32-bit and five 64-bit fields: 2 * 4 + 5 * 8 = 48, with nothing after them.
constexpr std::size_t code_move_size = 48;
// code_addr and nr_entry, then room for one entry's fixed fields.
constexpr std::size_t debug_info_min_size = 32;
constexpr std::size_t unwinding_info_fixed_size = 24;
// An entry is its addr, lineno and discrim, then at least the NUL of its name.
constexpr std::size_t debug_entry_fixed_size = 16;

// The bytes before the next NUL; the reader steps past the NUL.
std::string_view read_nul_terminated(byte_buffer_reader_t& reader)
{
    // The search ends with the reader's buffer, so in a payload reader a name without its NUL
    // cannot run on into the next record.
    const byte_span_t rest = sub_range(reader.buffer(), reader.offset());
    const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (nul == rest.end()) {
        throw invalid_jitdump_data_t("String not null terminated");
    }
    const auto length = static_cast<std::size_t>(nul - rest.begin());
    // For "foo" the length is 3 and four bytes are consumed; an empty name consumes one.
    const byte_span_t text = reader.subspan(length + 1);
    return {reinterpret_cast<const char*>(text.data()), length};
}

// Debug info and extra debug info share this layout; only the message for a short payload differs.
debug_info_record_t decode_debug_info_layout(byte_buffer_reader_t& payload, const char* too_short)
{
    if (payload.remaining() < debug_info_min_size) {
        throw invalid_jitdump_data_t(too_short);
    }
    debug_info_record_t record;
    record.code_addr = payload.read_u64();
    const std::uint64_t nr_entry = payload.read_u64();
    // The count comes from the file: room for no more entries than the
    // payload can hold.
    record.entries.reserve(std::min<std::uint64_t>(nr_entry, payload.remaining() / debug_entry_fixed_size));
    // An entry takes at least 17 bytes, and one that finds no NUL in the rest of the payload
    // throws.
    for (std::uint64_t i = 0; i < nr_entry; ++i) {
        record.entries.push_back(decode_debug_entry(payload));
    }
    return record;
}

} // namespace

jitdump_file_header_t decode_file_header(byte_buffer_reader_t& reader)
{
    jitdump_file_header_t header;
    header.magic = reader.read_u32();
    if (header.magic == jitdump_magic_byte_swapped) {
        // The magic was read as little-endian and came out reversed, so the rest is big-endian.
        // The caller's reader is replaced in place, and the offset carried over keeps the magic
        // from being read again as the version.
        const std::size_t offset = reader.offset();
        reader = byte_buffer_reader_t(reader.buffer(), byte_order_t::big_endian);
        reader.set_offset(offset);
        header.byte_swapped = true;
    } else if (header.magic != jitdump_magic) {
        throw invalid_jitdump_data_t("Error, incorrect jitdump magic, not a jitdump file.");
    }
    header.version = reader.read_u32();
    header.total_size = reader.read_u32();
    // Records are read from file_header_size on, so a header of another size is refused.
    if ((header.version != 1 && header.version != 2) || header.total_size != file_header_size) {
        throw invalid_jitdump_data_t("Error, not a jitdump file.");
    }
    header.elf_mach = reader.read_u32();
    (void)reader.read_u32(); // pad1
    header.pid = reader.read_u32();
    header.timestamp = reader.read_u64();
    header.flags = reader.read_u64();
    return header;
}

jitdump_record_header_t decode_record_header(byte_buffer_reader_t& reader)
{
    jitdump_record_header_t header;
    header.id = reader.read_u32();
    header.total_size = reader.read_u32();
    // total_size counts the header too. A smaller value would wrap when the caller subtracts the
    // header size to get the payload's; an equal one means an empty payload.
    if (header.total_size < record_header_size) {
        throw invalid_jitdump_data_t("Error, invalid jitdump record header, corrupt jitdump file.");
    }
    header.timestamp = reader.read_u64();
    return header;
}

code_load_record_t decode_code_load(byte_buffer_reader_t& payload)
{
    if (payload.remaining() < code_load_fixed_size) {
        throw invalid_jitdump_data_t("Jitdump load record length less than minimum");
    }
    code_load_record_t record;
    record.pid = payload.read_u32();
    record.tid = payload.read_u32();
    record.vma = payload.read_u64();
    record.code_addr = payload.read_u64();
    record.code_size = payload.read_u64();
    record.code_index = payload.read_u64();
    record.name = read_nul_terminated(payload);
    // Compared in 64 bits, before the cast to size_t. Bytes left over after the code are accepted.
    if (payload.remaining() < record.code_size) {
        throw invalid_jitdump_data_t("Jitdump load record code size invalid");
    }
    record.code = payload.subspan(static_cast<std::size_t>(record.code_size));
    return record;
}

code_move_record_t decode_code_move(byte_buffer_reader_t& payload)
{
    // A move has no variable part, so here a longer payload is refused as well.
    if (payload.remaining() != code_move_size) {
        throw invalid_jitdump_data_t("Jitdump move record length does not equal expected length");
    }
    code_move_record_t record;
    record.pid = payload.read_u32();
    record.tid = payload.read_u32();
    record.vma = payload.read_u64();
    record.old_code_addr = payload.read_u64();
    record.new_code_addr = payload.read_u64();
    record.code_size = payload.read_u64();
    record.code_index = payload.read_u64();
    return record;
}

debug_info_record_t decode_debug_info(byte_buffer_reader_t& payload)
{
    return decode_debug_info_layout(payload, "Jitdump debug info record length less than minimum");
}

debug_info_record_t decode_extra_debug_info(byte_buffer_reader_t& payload)
{
    return decode_debug_info_layout(payload, "Jitdump extra debug info record length less than minimum");
}

unwinding_info_record_t decode_unwinding_info(byte_buffer_reader_t& payload)
{
    if (payload.remaining() < unwinding_info_fixed_size) {
        throw invalid_jitdump_data_t("Jitdump unwinding record length less than minimum");
    }
    unwinding_info_record_t record;
    record.unwinding_size = payload.read_u64();
    record.eh_frame_hdr_size = payload.read_u64();
    record.mapped_size = payload.read_u64();
    // The header's size may not exceed the whole, and the whole must fit the payload; mapped_size
    // takes no part in the check.
    if (record.unwinding_size < record.eh_frame_hdr_size || record.unwinding_size > payload.remaining()) {
        throw invalid_jitdump_data_t("Jitdump unwinding record invalid");
    }
    record.data = payload.subspan(static_cast<std::size_t>(record.unwinding_size));
    return record;
}

debug_entry_t decode_debug_entry(byte_buffer_reader_t& reader)
{
    debug_entry_t entry;
    entry.addr = reader.read_u64();
    entry.lineno = reader.read_u32();
    entry.discrim = reader.read_u32();
    entry.name = read_nul_terminated(reader);
    return entry;
}

} // namespace vantor::jitdump
