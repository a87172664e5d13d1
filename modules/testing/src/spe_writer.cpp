/*
 * Encodes Arm SPE packets into a byte buffer and builds test data from them. Most packet methods
 * choose a header byte and go through normal or extended, where bits of the header determine the
 * payload width. sample strings the packets of one record together, and random_spe_samples
 * supplies varied input for it. The splitting helpers cut a byte stream at different places for
 * feeding a reader in pieces, and arm_spe_perf_data wraps finished streams in a minimal perf.data
 * file.
 */
#include "testing/spe_writer.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vantor::testing::spe {
namespace {

// Header bytes of the published SPE packet format.
constexpr std::uint8_t padding_header = 0x00;
constexpr std::uint8_t end_header = 0x01;
constexpr std::uint8_t timestamp_header = 0x71;
constexpr std::uint8_t events_header = 0x42;      // | size code << 4
constexpr std::uint8_t data_source_header = 0x43; // | size code << 4
constexpr std::uint8_t operation_type_header = 0x48;
constexpr std::uint8_t context_header = 0x64;
constexpr std::uint8_t counter_header = 0x98;
constexpr std::uint8_t address_header = 0xB0;
constexpr std::uint8_t extended_prefix = 0x20;

// Returns the base-2 logarithm of the width, so that 1 << code gives the width back in
// put_payload.
std::uint8_t size_code_of(unsigned width_bytes)
{
    switch (width_bytes) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 3;
    default:
        throw std::invalid_argument("an SPE payload is 1, 2, 4 or 8 bytes");
    }
}

void put_le(bytes_t& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

// Bits 4 and 5 of the header give the payload size as a power of two: 0x71 has 3 there and takes 8
// bytes, 0x98 has 1 and takes 2. Headers below 0x20 carry no payload. Payload bits beyond the
// width are dropped.
void spe_writer_t::put_payload(std::uint8_t header_byte, std::uint64_t payload)
{
    if (header_byte >= 0x20) {
        put_le(bytes_, payload, std::size_t{1} << ((header_byte >> 4) & 3));
    }
}

spe_writer_t& spe_writer_t::normal(std::uint8_t header, std::uint64_t payload)
{
    begin_packet();
    bytes_.push_back(header);
    // Bytes 0x20 to 0x3F are extended prefixes, so none of them gets a payload here. The test
    // repeats what put_payload does for low headers but adds this upper range.
    if (header < 0x20 || header >= 0x40) {
        put_payload(header, payload);
    }
    end_packet();
    return *this;
}

// The second byte alone sets the payload size; the prefix carries only upper index bits.
spe_writer_t& spe_writer_t::extended(std::uint8_t prefix, std::uint8_t second, std::uint64_t payload)
{
    begin_packet();
    bytes_.push_back(prefix);
    bytes_.push_back(second);
    put_payload(second, payload);
    end_packet();
    return *this;
}

// Appends bytes without marking packet boundaries, unlike normal and extended, so partial or
// malformed packets can be written.
spe_writer_t& spe_writer_t::raw(std::span<const std::uint8_t> bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

spe_writer_t& spe_writer_t::raw(std::initializer_list<std::uint8_t> bytes)
{
    return raw(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

spe_writer_t& spe_writer_t::padding(std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        normal(padding_header);
    }
    return *this;
}

spe_writer_t& spe_writer_t::end()
{
    return normal(end_header);
}

spe_writer_t& spe_writer_t::timestamp(std::uint64_t value)
{
    return normal(timestamp_header, value);
}

// The shift binds tighter than the OR: a width of 4 has size code 2 and gives header 0x62. Other
// widths than 1, 2, 4 and 8 throw before anything is written.
spe_writer_t& spe_writer_t::events(std::uint64_t bits, unsigned width_bytes)
{
    return normal(static_cast<std::uint8_t>(events_header | size_code_of(width_bytes) << 4), bits);
}

spe_writer_t& spe_writer_t::data_source(std::uint16_t value, unsigned width_bytes)
{
    return normal(static_cast<std::uint8_t>(data_source_header | size_code_of(width_bytes) << 4), value);
}

// Only the low two bits of the class fit in the header; the subclass is the one-byte payload.
spe_writer_t& spe_writer_t::operation_type(std::uint8_t operation_class, std::uint8_t subclass)
{
    return normal(static_cast<std::uint8_t>(operation_type_header | (operation_class & 3)), subclass);
}

spe_writer_t& spe_writer_t::context(std::uint32_t value, context_level_t level)
{
    return normal(static_cast<std::uint8_t>(context_header | static_cast<std::uint8_t>(level)), value);
}

// The short form has three index bits. Higher indices put bits 3 and 4 into the prefix: 20 becomes
// 0x22 followed by 0x9C, then the 2-byte value. Indices up to 31 can be represented.
spe_writer_t& spe_writer_t::counter(unsigned index, std::uint16_t value)
{
    if (index < 8) {
        return normal(static_cast<std::uint8_t>(counter_header | index), value);
    }
    return extended(static_cast<std::uint8_t>(extended_prefix | ((index >> 3) & 3)),
                    static_cast<std::uint8_t>(counter_header | (index & 7)), value);
}

spe_writer_t& spe_writer_t::address(unsigned index, std::uint64_t value)
{
    if (index < 8) {
        return normal(static_cast<std::uint8_t>(address_header | index), value);
    }
    return extended(static_cast<std::uint8_t>(extended_prefix | ((index >> 3) & 3)),
                    static_cast<std::uint8_t>(address_header | (index & 7)), value);
}

// Writes the fields that are set, in a fixed order with the timestamp last, because a timestamp or
// an end packet closes a record. A sample with nothing set still produces an end packet.
spe_writer_t& spe_writer_t::sample(const spe_sample_t& sample)
{
    // Packets placed before the real fields to exercise skipping. The five kinds repeat in turn,
    // so a count of 6 ends with a second padding packet.
    for (std::size_t i = 0; i < sample.skipped_packets; ++i) {
        switch (i % 5) {
        case 0:
            padding();
            break;
        case 1:
            address(1, 0xFFFF000000001000ull + i); // branch target
            break;
        case 2:
            normal(0x63, 0xAABBCCDD); // a data source of 4 bytes
            break;
        case 3:
            extended(0x24, 0xB0, 0x1234); // an extended prefix without meaning
            break;
        default:
            normal(0x80, 0x7F); // unallocated
            break;
        }
    }
    if (sample.pc) {
        address(0, *sample.pc);
    }
    for (const auto& [index, value] : sample.counters) {
        counter(index, value);
    }
    if (sample.events) {
        events(*sample.events, sample.events_width);
    }
    if (sample.data_source) {
        data_source(*sample.data_source, sample.data_source_width);
    }
    if (sample.operation_type) {
        operation_type(sample.operation_type->first, sample.operation_type->second);
    }
    if (sample.context) {
        context(*sample.context, sample.context_level);
    }
    if (sample.timestamp) {
        timestamp(*sample.timestamp);
        // The timestamp has already closed the record, so an end packet here is an extra one that
        // adds no sample data.
        if (sample.end_after_timestamp) {
            end();
        }
    } else {
        end();
    }
    return *this;
}

// Uses the raw mt19937 output with a modulo, because the standard fixes that sequence but leaves
// the results of its distributions to the library.
std::vector<spe_sample_t> random_spe_samples(std::uint32_t seed, std::size_t count)
{
    std::mt19937 random(seed);
    const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    const auto chance = [&](std::uint32_t percent) { return below(100) < percent; };
    // Covers indices below 8, written in the short form, and above it, written in the extended
    // form.
    static constexpr unsigned kept_counter_indices[] = {0, 1, 2, 6, 7, 16, 17, 20, 31};
    static constexpr unsigned widths[] = {1, 2, 4, 8};

    std::vector<spe_sample_t> samples(count);
    std::uint64_t time = 1000;
    for (auto& s : samples) {
        if (chance(90)) {
            // User and kernel addresses, with attribute bits in the top byte.
            s.pc =
                chance(50) ? 0x0000AAAA00000000ull + below(1u << 20) * 4 : 0x80FFFF8000100000ull + below(1u << 20) * 4;
        }
        // An upper limit of 0 to 3; since each index is taken with a 40 percent chance, fewer may
        // result.
        const std::uint32_t counter_count = below(4);
        for (unsigned index : kept_counter_indices) {
            if (s.counters.size() < counter_count && chance(40)) {
                s.counters.emplace_back(index, static_cast<std::uint16_t>(random()));
            }
        }
        // Half the time the counters descend, so a reader cannot depend on ascending indices.
        if (chance(50)) {
            std::reverse(s.counters.begin(), s.counters.end());
        }
        if (chance(85)) {
            s.events_width = widths[below(4)];
            const std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
            // Width 8 needs its own case because shifting a 64-bit value by 64 is undefined. For
            // width 2 the mask is 0xFFFF.
            s.events = s.events_width == 8 ? bits : bits & ((std::uint64_t{1} << (8 * s.events_width)) - 1);
        }
        if (chance(70)) {
            s.data_source_width = 1 + below(2);
            s.data_source = static_cast<std::uint16_t>(s.data_source_width == 1 ? below(0x100) : below(0x10000));
        }
        if (chance(80)) {
            s.operation_type = {static_cast<std::uint8_t>(below(3)), static_cast<std::uint8_t>(below(0x100))};
        }
        if (chance(60)) {
            s.context = 100 + below(50);
            s.context_level = chance(20) ? context_level_t::el2 : context_level_t::el1;
        }
        if (chance(90)) {
            // Time starts at 1000 and never falls, but two samples may share a timestamp.
            time += below(5000);
            s.timestamp = time;
            s.end_after_timestamp = chance(10);
        }
        s.skipped_packets = chance(20) ? below(6) : 0;
    }
    return samples;
}

// The last piece may be shorter: 10 bytes in pieces of 4 give 4, 4 and 2. piece_size must not be
// 0, or the loop would not advance. The spans point into the caller's bytes, which must outlive
// them.
span_list_t pieces_of(std::span<const std::uint8_t> bytes, std::size_t piece_size)
{
    span_list_t pieces;
    for (std::size_t at = 0; at < bytes.size(); at += piece_size) {
        pieces.push_back(bytes.subspan(at, std::min(piece_size, bytes.size() - at)));
    }
    return pieces;
}

// Gives the whole input, each cut into two parts, and single bytes. Three bytes yield 4 plans: 3,
// 1+2, 2+1 and 1+1+1. Empty input yields one empty span and one plan without pieces.
std::vector<span_list_t> split_plans(std::span<const std::uint8_t> bytes)
{
    std::vector<span_list_t> plans;
    plans.push_back({bytes});
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        plans.push_back({bytes.first(cut), bytes.subspan(cut)});
    }
    plans.push_back(pieces_of(bytes, 1));
    return plans;
}

namespace {

// perf.data layout, file mode, as perf 6.1 writes it.
constexpr std::uint64_t perf_file_magic = 0x32454C4946524550ull; // "PERFILE2"
constexpr std::uint64_t perf_file_header_size = 104;
constexpr std::uint32_t perf_attr_size = 128; // PERF_ATTR_SIZE_VER7
// Each attribute is followed by a 16-byte section, offset and size, for its id list.
constexpr std::uint64_t perf_file_attr_size = perf_attr_size + 16;
constexpr std::uint32_t record_auxtrace_info = 70;
constexpr std::uint32_t record_auxtrace = 71;
constexpr std::uint32_t auxtrace_type_arm_spe = 4;
constexpr std::uint64_t sample_ip_tid_time_cpu = 0x1 | 0x2 | 0x4 | 0x80;
constexpr std::uint64_t attr_flag_sample_id_all = std::uint64_t{1} << 18;

void put_u16(bytes_t& out, std::uint16_t v)
{
    put_le(out, v, 2);
}
void put_u32(bytes_t& out, std::uint32_t v)
{
    put_le(out, v, 4);
}
void put_u64(bytes_t& out, std::uint64_t v)
{
    put_le(out, v, 8);
}

} // namespace

// Buffer i is presented as the aux data of CPU i. The data section is built first, because the
// file header must state its size.
bytes_t arm_spe_perf_data(const std::vector<bytes_t>& aux_buffers, std::uint32_t pmu_type)
{
    bytes_t data;
    // AUXTRACE_INFO: type, reserved, then the arm_spe private words: PMU
    // type and whether the aux buffers are per CPU.
    put_u32(data, record_auxtrace_info);
    put_u16(data, 0);
    put_u16(data, 8 + 8 + 16);
    put_u32(data, auxtrace_type_arm_spe);
    put_u32(data, 0);
    put_u64(data, pmu_type);
    put_u64(data, 1);
    std::uint64_t aux_offset = 0;
    for (std::size_t i = 0; i < aux_buffers.size(); ++i) {
        const bytes_t& aux = aux_buffers[i];
        // Rounds up to a multiple of 8, so 13 bytes become 16; the zero fill reads as SPE padding
        // packets.
        const std::size_t padded = (aux.size() + 7) / 8 * 8;
        put_u32(data, record_auxtrace);
        put_u16(data, 0);
        // The record size covers these 48 bytes only. The aux bytes follow outside the record,
        // with their length in the next field.
        put_u16(data, 48);
        put_u64(data, padded);
        put_u64(data, aux_offset);
        put_u64(data, 0);                             // reference
        put_u32(data, static_cast<std::uint32_t>(i)); // mmap index
        put_u32(data, 0xFFFFFFFFu);                   // tid: per CPU
        put_u32(data, static_cast<std::uint32_t>(i)); // cpu
        put_u32(data, 0);
        data.insert(data.end(), aux.begin(), aux.end());
        data.resize(data.size() + (padded - aux.size()), 0);
        // Offsets run on across buffers: after one of 13 bytes the next starts at 16.
        aux_offset += padded;
    }

    bytes_t file;
    const std::uint64_t attrs_offset = perf_file_header_size;
    // The attribute entry comes straight after the header, so data starts at 104 + 144 = 248; the
    // writes below must add up to that.
    const std::uint64_t data_offset = attrs_offset + perf_file_attr_size;
    put_u64(file, perf_file_magic);
    put_u64(file, perf_file_header_size);
    put_u64(file, perf_file_attr_size);
    put_u64(file, attrs_offset);
    put_u64(file, perf_file_attr_size);
    put_u64(file, data_offset);
    put_u64(file, data.size());
    put_u64(file, 0); // event types
    put_u64(file, 0);
    file.resize(file.size() + 32, 0); // no feature sections

    const std::size_t attr_start = file.size();
    put_u32(file, pmu_type);
    put_u32(file, perf_attr_size);
    put_u64(file, 0); // config
    put_u64(file, 0); // sample period
    put_u64(file, sample_ip_tid_time_cpu);
    put_u64(file, 0); // read format
    put_u64(file, attr_flag_sample_id_all);
    // Zero-fills the fields not written above up to the declared attribute size.
    file.resize(attr_start + perf_attr_size, 0);
    put_u64(file, 0); // no id list
    put_u64(file, 0);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

} // namespace vantor::testing::spe
