// Our packet cutting beside perf's own SPE packet dumper: aux data written
// by the test writer goes into a perf.data file as the AUX data of an
// arm_spe event, `perf report -D` prints every packet it finds with its
// offset, bytes and reading, and each must match ours.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data-source/spe/spe_packet.hpp"
#include "data-source/spe/spe_raw_decoder.hpp"
#include "temporary_directory.hpp"
#include "testing/spe_writer.hpp"

namespace vantor::ds::spe {
namespace {

using testing::spe::bytes_t;

struct dumped_packet_t {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string reading;

    friend bool operator==(const dumped_packet_t&, const dumped_packet_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const dumped_packet_t& p)
    {
        return out << p.offset << "+" << p.length << " \"" << p.reading << "\"";
    }
};

std::string run_command(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
}

// The packet lines after each ". ... ARM SPE data" line: ".  OOOOOOOO: "
// then 16 columns of " xx" bytes, then " " and perf's reading.
std::vector<std::vector<dumped_packet_t>> parse_dump(const std::string& dump)
{
    std::vector<std::vector<dumped_packet_t>> buffers;
    std::istringstream lines(dump);
    std::string line;
    bool in_buffer = false;
    while (std::getline(lines, line)) {
        if (line.starts_with(". ... ARM SPE data:")) {
            buffers.emplace_back();
            in_buffer = true;
            continue;
        }
        if (!in_buffer || !line.starts_with(".  ") || line.size() < 13 || line[11] != ':') {
            in_buffer = in_buffer && line.starts_with(".");
            continue;
        }
        dumped_packet_t packet;
        packet.offset = std::stoul(line.substr(3, 8), nullptr, 16);
        std::istringstream bytes(line.substr(13, 48));
        std::string byte;
        while (bytes >> byte) {
            ++packet.length;
        }
        packet.reading = line.size() > 62 ? line.substr(62) : "";
        buffers.back().push_back(packet);
    }
    return buffers;
}

std::string hex(std::uint64_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// What perf prints for a packet as our decoder cut it: the kind and the
// fields we keep. Operation types and events are named by perf bit by bit;
// only the start of the reading is compared for them.
std::string expected_reading(const spe_packet_t& p)
{
    const std::uint8_t h = p.header_type == spe_header_type_t::extended ? p.header1 : p.header0;
    const unsigned index = p.header_type == spe_header_type_t::extended ? ((p.header0 & 3u) << 3) | (h & 7u) : h & 7u;
    if (h == header::padding) {
        return "PAD";
    }
    if (h == header::end) {
        return "END";
    }
    if (h == header::timestamp) {
        return "TS " + std::to_string(p.payload);
    }
    if ((h & header::events_mask) == header::events) {
        return "EV";
    }
    if ((h & 0xCF) == 0x43) {
        return "DATA-SOURCE " + std::to_string(p.payload);
    }
    if ((h & header::operation_type_mask) == header::operation_type) {
        return (h & 3) == 0 ? "OTHER|SVE-OTHER" : (h & 3) == 1 ? ((p.payload & 1) ? "ST" : "LD") : "B";
    }
    if ((h & header::context_mask) == header::context) {
        return "CONTEXT " + hex(p.payload) + " el" + std::to_string((h & 3) + 1);
    }
    if ((h & header::index_mask) == header::counter) {
        const char* names[] = {"TOT", "ISSUE", "XLAT"};
        return "LAT " + std::to_string(p.payload) + " " + (index < 3 ? names[index] : "");
    }
    if ((h & header::index_mask) == header::address && index <= 1) {
        return std::string(index == 0 ? "PC " : "TGT ") + hex(p.payload & 0x00FFFFFFFFFFFFFFull) + " el" +
               std::to_string((p.payload >> 61) & 3) + " ns=" + std::to_string(p.payload >> 63);
    }
    return "?";
}

bool reading_matches(const std::string& expected, const std::string& reading)
{
    if (expected == "EV" || expected == "B" || expected == "LD" || expected == "ST") {
        return reading.starts_with(expected);
    }
    if (expected == "OTHER|SVE-OTHER") {
        return reading.starts_with("OTHER") || reading.starts_with("SVE-OTHER");
    }
    return reading == expected;
}

// Our packets, one at a time, with runs of padding bytes put together as
// perf prints them: up to 16 bytes a line.
std::vector<std::pair<dumped_packet_t, std::string>> our_packets(const bytes_t& aux)
{
    std::vector<std::pair<dumped_packet_t, std::string>> packets;
    spe_raw_decoder_t decoder;
    std::size_t at = 0;
    while (at < aux.size()) {
        spe_packet_t packet;
        const std::size_t n = decoder.feed(std::span<const std::uint8_t>(aux).subspan(at), [&](const spe_packet_t& p) {
            packet = p;
            return true;
        });
        const bool pad = packet.header_type == spe_header_type_t::normal && packet.header0 == header::padding;
        if (pad && !packets.empty() && packets.back().second == "PAD" && packets.back().first.length < 16 &&
            packets.back().first.offset + packets.back().first.length == at) {
            ++packets.back().first.length;
        } else {
            packets.push_back({{at, n, ""}, expected_reading(packet)});
        }
        at += n;
    }
    return packets;
}

TEST(spe_perf_dumper, packets_as_perf_reads_them)
{
    if (std::system("perf version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "perf is not installed";
    }
    // Two CPUs' aux buffers; no packet kind that perf's dumper does not know
    // (an unallocated header byte, an extended prefix from 0x24 on).
    std::vector<bytes_t> buffers;
    for (const std::uint32_t seed : {1u, 2u}) {
        auto samples = testing::spe::random_spe_samples(seed, 150);
        testing::spe::spe_writer_t writer;
        for (auto& sample : samples) {
            sample.skipped_packets = std::min<std::size_t>(sample.skipped_packets, 3);
            writer.sample(sample);
        }
        writer.padding(40);
        while (writer.bytes().size() % 8 != 0) {
            writer.padding();
        }
        buffers.push_back(writer.bytes());
    }
    testing::temporary_directory_t directory;
    const auto file = directory / "spe.data";
    {
        const bytes_t data = testing::spe::arm_spe_perf_data(buffers);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const auto dumped = parse_dump(run_command("perf report -D -i " + file.string() + " 2>/dev/null"));
    ASSERT_EQ(dumped.size(), buffers.size()) << "perf found no arm_spe AUX data";

    for (std::size_t b = 0; b < buffers.size(); ++b) {
        const auto ours = our_packets(buffers[b]);
        EXPECT_GT(ours.size(), 900u);
        ASSERT_EQ(dumped[b].size(), ours.size()) << "buffer " << b;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const auto& theirs = dumped[b][i];
            EXPECT_EQ(theirs.offset, ours[i].first.offset) << "buffer " << b << " packet " << i;
            EXPECT_EQ(theirs.length, ours[i].first.length) << theirs;
            EXPECT_TRUE(reading_matches(ours[i].second, theirs.reading))
                << theirs << " beside our \"" << ours[i].second << "\"";
        }
    }
}

} // namespace
} // namespace vantor::ds::spe
