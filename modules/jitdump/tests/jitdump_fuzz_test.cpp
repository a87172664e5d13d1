/*
 * Feeds damaged jitdump files to the reader and checks that it still returns a map whose views
 * stay inside the mapped files. The seeds are a synthesised dump in each byte order and, where
 * node can be run, the start of a real one. mutator_t damages copies of them, drawing from a
 * generator with a fixed seed, and the test then walks the entries of the result and looks each
 * one up again. record_offsets() serves both the mutator, which aims at record starts, and
 * real_seed(), which cuts at one.
 */
#include <gtest/gtest.h>

#include <random>

#include "jitdump_test_support.hpp"
#include "node_jitdump.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::jitdump {
namespace {

using namespace testing;

// A synthesised dump with every record kind, two processes, code loaded over
// code, moves and debug information.
enc::bytes_t synthesised_seed(byte_order_t order)
{
    enc::jitdump_writer_t file(order, {.elf_mach = enc::elf_mach_aarch64});
    std::uint64_t time = 1;
    for (std::uint32_t pid : {10u, 11u}) {
        for (std::uint64_t i = 0; i < 6; ++i) {
            // Loads 4 and 5 land on the addresses of loads 0 and 1 again, and the sizes, growing
            // from 0x40 by 4, make the loads after the first longer than the 0x40 step between
            // addresses.
            const std::uint64_t address = 0x4000 + (i % 4) * 0x40;
            file.debug_info(
                time, {.code_addr = address, .entries = {{address, 10, 0, "a.js"}, {address + 8, 12, 3, "b.js"}}});
            file.extra_debug_info(time, {.code_addr = address, .entries = {{address + 8, 40, 0, "c.js"}}});
            file.code_load(time++, load(pid, address, 0x40 + i * 4, "f" + std::to_string(i), i));
            file.unwinding_info(time++, {.eh_frame_hdr_size = 4, .data = enc::bytes_t(12, 0x5A)});
        }
        // The move starts 0x10 bytes into the code at 0x4000, which by then has been loaded twice,
        // by loads 0 and 4.
        file.code_move(
            time++,
            {.pid = pid, .old_code_addr = 0x4010, .new_code_addr = 0x9000, .code_size = 0x20, .code_index = 99});
        file.record(0x55, time++, {1, 2, 3});
    }
    file.code_close(time);
    return file.bytes();
}

// The records' offsets in a dump that starts sound.
std::vector<std::size_t> record_offsets(const enc::bytes_t& bytes)
{
    std::vector<std::size_t> offsets;
    // The first magic byte is 0x4A in a big-endian file. After a mutation of that byte the sizes
    // are simply read in the other order.
    const bool swapped = bytes.size() >= 4 && bytes[0] == 0x4A;
    const auto u32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t byte = bytes[at + static_cast<std::size_t>(swapped ? 3 - i : i)];
            value |= byte << (8 * i);
        }
        return value;
    };
    // Records begin after the 40-byte file header, and one needs at least its own 16-byte header,
    // with the total size at offset 4.
    for (std::size_t at = 40; at + 16 <= bytes.size();) {
        offsets.push_back(at);
        const std::uint32_t size = u32(at + 4);
        // A size of 0 would keep the walk at one place for ever, and one past the end would leave
        // the buffer. The offset is already stored, so a damaged record can still be mutated
        // further.
        if (size < 16 || size > bytes.size() - at) {
            break;
        }
        at += size;
    }
    return offsets;
}

// The first records of a real node dump, cut at a record boundary.
std::optional<enc::bytes_t> real_seed(const temporary_directory_t& directory)
{
    if (!have_command("node")) {
        return std::nullopt;
    }
    const auto dump = run_node_with_perf_prof(directory.path(), 50);
    if (!dump) {
        return std::nullopt;
    }
    const std::string text = vantor::testing::read_text_file(*dump);
    enc::bytes_t bytes(text.begin(), text.end());
    // A few dozen records keep each round quick.
    std::size_t cut = 40;
    for (const std::size_t offset : record_offsets(bytes)) {
        if (offset > 16384) {
            break;
        }
        // The record starting at the cut is left out whole, so the ones before it stay complete.
        // If no record is found, the cut stays at the end of the file header.
        cut = offset;
    }
    bytes.resize(cut);
    return bytes;
}

class mutator_t {
public:
    explicit mutator_t(std::uint64_t seed) : random_(seed) {}

    enc::bytes_t mutate(enc::bytes_t bytes)
    {
        const int steps = 1 + static_cast<int>(random_() % 3);
        // A cut can leave no bytes at all, and the remainders by bytes.size() below need at least
        // one.
        for (int step = 0; step < steps && !bytes.empty(); ++step) {
            // Found anew in each step, because an earlier step may have moved, cut or damaged
            // records.
            const std::vector<std::size_t> records = record_offsets(bytes);
            switch (random_() % 6) {
            case 0: // bit flips anywhere
                for (int flips = 0; flips < 3; ++flips) {
                    bytes[random_() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random_() % 8));
                }
                break;
            case 1: // a record field: total_size, a count, a size or an address
            case 2: {
                const std::size_t base = records.empty() ? 0 : records[random_() % records.size()];
                // Twelve steps of 4 reach offsets 0 to 44: the record's 16-byte header and the
                // first fields of its payload. When no record was found the base is 0 and the file
                // header is hit instead.
                const std::size_t at = base + 4 * (random_() % 12);
                overwrite(bytes, at, interesting(bytes.size()), random_() % 2 == 0 ? 4 : 8);
                break;
            }
            case 3: // cut anywhere
                bytes.resize(random_() % bytes.size());
                break;
            case 4: // a record repeated or moved elsewhere
                if (records.size() >= 2) {
                    const std::size_t from = records[random_() % (records.size() - 1)];
                    const std::size_t to = records[random_() % records.size()];
                    // The length, 64 to 319 bytes, ignores the record's own size, so the chunk may
                    // hold part of a record or several; the end of the file limits it.
                    const std::size_t length = std::min<std::size_t>(64 + random_() % 256, bytes.size() - from);
                    // Copied out first, because a vector must not insert a range of its own
                    // elements.
                    const enc::bytes_t chunk(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size())), chunk.begin(),
                                 chunk.end());
                }
                break;
            default: // random bytes inserted
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(random_() % bytes.size()), 1 + random_() % 24,
                             static_cast<std::uint8_t>(random_()));
                break;
            }
        }
        return bytes;
    }

private:
    std::uint64_t interesting(std::size_t file_size)
    {
        // Values at the edges of the format's sizes, 15 to 17 around the record header and 39 and
        // 40 around the file header, next to large ones that overflow a sum or a count times an
        // element size.
        const std::uint64_t values[] = {
            0,         1,     15,         16,         17,
            39,        40,    48,         0x7fffffff, 0xffffffff,
            file_size, ~0ull, 1ull << 60, 0x7f00,     static_cast<std::uint64_t>(random_())};
        return values[random_() % std::size(values)];
    }

    // Writes the lowest byte first whatever the file's order, so a 4-byte 16 reads as 0x10000000
    // in a big-endian dump. Bytes past the end are dropped and the file keeps its length.
    static void overwrite(enc::bytes_t& bytes, std::size_t at, std::uint64_t value, std::size_t width)
    {
        for (std::size_t i = 0; i < width && at + i < bytes.size(); ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    std::mt19937_64 random_;
};

bool inside(const void* begin, std::size_t size, const jitted_code_map_t& map)
{
    const auto* at = static_cast<const std::uint8_t*>(begin);
    for (const mapped_file_t& file : map.files()) {
        const byte_span_t bytes = file.span();
        // The size is compared first so that bytes.size() - size cannot wrap. In a file of 100
        // bytes a view of 4 may start at offsets 0 to 96.
        if (at >= bytes.data() && size <= bytes.size() &&
            at - bytes.data() <= static_cast<std::ptrdiff_t>(bytes.size() - size)) {
            return true;
        }
    }
    // An empty view has no byte that could lie outside, so its pointer does not matter.
    return size == 0;
}

// Mutated sound and real dumps, alone and in pairs: the read always returns a
// map, reports at most two warnings a file (its records, then their
// processing), allocates nothing sized by a damaged field, and every view of
// the map lies inside a mapped file.
TEST(jitdump_fuzz, mutated_dumps_give_a_map_and_warnings)
{
    const temporary_directory_t directory;
    std::vector<enc::bytes_t> seeds = {synthesised_seed(byte_order_t::little_endian),
                                       synthesised_seed(byte_order_t::big_endian)};
    if (auto real = real_seed(directory)) {
        seeds.push_back(std::move(*real));
    }
    mutator_t mutator(0x5eedda7a);
    std::size_t entries = 0;
    std::size_t warnings = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<enc::bytes_t> files;
        // Even rounds read one file and odd rounds two from neighbouring seeds: round 1 takes
        // seeds 1 and 0 of two, or 1 and 2 of three.
        const std::size_t count = 1 + static_cast<std::size_t>(round % 2);
        for (std::size_t i = 0; i < count; ++i) {
            files.push_back(mutator.mutate(seeds[(static_cast<std::size_t>(round) + i) % seeds.size()]));
        }
        vantor::testing::allocation_guard_t guard;
        parse_result_t parsed;
        ASSERT_NO_THROW(parsed = parse_files(directory, files)) << "round " << round;
        if (vantor::testing::allocation_guard_t::available()) {
            // 16 MiB is far above what dumps this small need and far below a field such as
            // 0x7fffffff or 2^60 taken at its word.
            ASSERT_LT(guard.largest_allocation(), std::size_t{16} << 20) << "round " << round;
        }
        ASSERT_LE(parsed.warnings.size(), 2 * count) << "round " << round;
        warnings += parsed.warnings.size();
        for (const auto& [pid, timeline] : parsed.map.timelines()) {
            for (const jitted_code_generation_t& generation : timeline.generations) {
                for (const jitted_code_entry_t& entry : generation.entries) {
                    ++entries;
                    ASSERT_TRUE(inside(entry.name.data(), entry.name.size(), parsed.map));
                    ASSERT_TRUE(inside(entry.code.data(), entry.code.size(), parsed.map));
                    for (const auto& info : {entry.debug_info, entry.extra_debug_info}) {
                        // Without debug information the loop runs over an empty vector.
                        for (const debug_entry_t& line : info ? info->entries : std::vector<debug_entry_t>{}) {
                            ASSERT_TRUE(inside(line.name.data(), line.name.size(), parsed.map));
                        }
                    }
                    // The answer need not be this entry: another one of the same time and address
                    // may replace it, and an entry without code answers nowhere. What must not
                    // come back is an entry that does not hold the address.
                    const jitted_code_entry_t* found =
                        parsed.map.lookup_code_entry(pid, entry.timestamp, entry.code_addr);
                    ASSERT_TRUE(found == nullptr || found->contains(entry.code_addr));
                }
            }
        }
    }
    // The mutations neither spare every file nor break every one.
    EXPECT_GT(entries, 2000u);
    // The 400 rounds read 600 files, so this asks for more than one warning per two files.
    EXPECT_GT(warnings, 300u);
}

} // namespace
} // namespace vantor::jitdump
