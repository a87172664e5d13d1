#pragma once

// A writer of SPE aux data in the published packet format, written from the
// format's header tables rather than from our decoder (it includes none of
// its headers), so that decoder tests meet bytes that no decoder wrote. Also
// the perf.data file that carries such bytes as the AUX data of an arm_spe
// event, for perf's own packet dumper.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vantor::testing::spe {

using bytes_t = std::vector<std::uint8_t>;

// Exception levels of a context packet.
enum class context_level_t : std::uint8_t { el1 = 0, el2 = 1 };

// The fields of one sample record, written in the order hardware writes
// them: addresses, counters, events, data source, operation type, context,
// then the timestamp that closes the record.
struct spe_sample_t {
    std::optional<std::uint64_t> pc;
    std::vector<std::pair<unsigned, std::uint16_t>> counters; // index 0..31
    std::optional<std::uint64_t> events;
    unsigned events_width = 2; // bytes: 1, 2, 4 or 8
    std::optional<std::uint16_t> data_source;
    unsigned data_source_width = 2;                                      // bytes: 1 or 2
    std::optional<std::pair<std::uint8_t, std::uint8_t>> operation_type; // class 0..3, subclass
    std::optional<std::uint32_t> context;
    context_level_t context_level = context_level_t::el1;
    std::optional<std::uint64_t> timestamp; // none: the record ends with an End packet
    bool end_after_timestamp = false;
    // Packets that carry nothing the decoder keeps, written before the
    // fields: padding, a branch target address, a 4-byte data source, an
    // extended prefix from 0x24 on, an unallocated header byte.
    std::size_t skipped_packets = 0;
};

// Samples of every shape, the same for the same seed: with and without pc,
// timestamp and context, counters of kept indices in any order, each field
// width, and skipped packets before some.
std::vector<spe_sample_t> random_spe_samples(std::uint32_t seed, std::size_t count);

class spe_writer_t {
public:
    // A normal header with the payload width its bits 5..4 say (none below
    // 0x20); the payload's low bytes are written little-endian.
    spe_writer_t& normal(std::uint8_t header, std::uint64_t payload = 0);
    // An extended header: prefix 0x20..0x3F, second byte, payload as above.
    spe_writer_t& extended(std::uint8_t prefix, std::uint8_t second, std::uint64_t payload = 0);
    spe_writer_t& raw(std::span<const std::uint8_t> bytes);
    spe_writer_t& raw(std::initializer_list<std::uint8_t> bytes);

    spe_writer_t& padding(std::size_t count = 1);
    spe_writer_t& end();
    spe_writer_t& timestamp(std::uint64_t value);
    spe_writer_t& events(std::uint64_t bits, unsigned width_bytes = 2);
    spe_writer_t& data_source(std::uint16_t value, unsigned width_bytes = 2);
    spe_writer_t& operation_type(std::uint8_t operation_class, std::uint8_t subclass);
    spe_writer_t& context(std::uint32_t value, context_level_t level = context_level_t::el1);
    // Index 0..7 in a normal header, 8..31 in an extended one.
    spe_writer_t& counter(unsigned index, std::uint16_t value);
    spe_writer_t& address(unsigned index, std::uint64_t value);
    spe_writer_t& sample(const spe_sample_t& sample);

    const bytes_t& bytes() const noexcept { return bytes_; }
    // Where each packet starts in bytes(), and its length (raw() adds none).
    const std::vector<std::pair<std::size_t, std::size_t>>& packets() const noexcept { return packets_; }

private:
    void begin_packet() { packet_start_ = bytes_.size(); }
    void end_packet() { packets_.emplace_back(packet_start_, bytes_.size() - packet_start_); }
    void put_payload(std::uint8_t header_byte, std::uint64_t payload);

    bytes_t bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> packets_;
    std::size_t packet_start_ = 0;
};

// Spans over bytes: the ways a reader meets a stream.
using span_list_t = std::vector<std::span<const std::uint8_t>>;
// Cut into pieces of at most piece_size bytes.
span_list_t pieces_of(std::span<const std::uint8_t> bytes, std::size_t piece_size);
// Whole; split in two at every inner byte; one byte per span.
std::vector<span_list_t> split_plans(std::span<const std::uint8_t> bytes);

// A perf.data file (file mode) with one arm_spe attribute of PMU type
// pmu_type, its AUXTRACE_INFO record and one AUXTRACE record per aux buffer,
// each padded with zero bytes to a multiple of 8 as perf record pads them.
bytes_t arm_spe_perf_data(const std::vector<bytes_t>& aux_buffers, std::uint32_t pmu_type = 8);

} // namespace vantor::testing::spe
