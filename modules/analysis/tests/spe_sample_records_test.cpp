/*
 * Checks the byte format of a sample payload and of the thread record that puts a header before
 * it, and how a sampled address becomes a location and a path id. The packed helpers allocate the
 * computed bound, pack into it and trim the tail, so their use also tests that the bound suffices.
 * Fixed bytes, cuts at every length and a second encoder in Python pin the format, and the last
 * test sends records through a capture database. Assertions are compared by text, so the tests
 * depend on their wording.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/codec/spe_sample_payload.hpp"
#include "analysis/db/write/spe/spe_sample_location.hpp"
#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "counter_streams_fixture.hpp"
#include "temporary_directory.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::analysis::db::write {

// Gives gtest a readable location when a comparison fails. It stands outside the unnamed
// namespace, where argument-dependent lookup would not find it. The stream goes back to decimal
// before the path id, because std::hex sticks.
inline std::ostream& operator<<(std::ostream& out, const spe_sample_location_t& where)
{
    return out << "{location 0x" << std::hex << where.location << std::dec << ", path " << where.executable_path_id
               << "}";
}

namespace {

using bytes_t = std::vector<std::uint8_t>;
using codec::spe_sample_payload_t;
using codec::unpacked_spe_sample_t;
using test::assertion_text_of;

// The packer returns the part of the buffer it did not fill, so the size less that rest is the
// record's length. If the bound were too small, the packer would assert.
bytes_t packed(const spe_sample_payload_t& payload, std::optional<std::int64_t> time)
{
    bytes_t out(codec::spe_sample_payload_bound(payload.counters.size(), time.has_value()));
    const auto rest = codec::pack_spe_sample_record(out, payload, time);
    out.resize(out.size() - rest.size());
    return out;
}

bytes_t packed(const spe_thread_record_header_t& header, const spe_sample_payload_t& payload,
               std::optional<std::int64_t> delta)
{
    bytes_t out(spe_thread_record_bound(payload.counters.size(), delta.has_value()));
    const auto rest = pack_spe_thread_record(out, header, payload, delta);
    out.resize(out.size() - rest.size());
    return out;
}

unpacked_spe_sample_t unpacked(const bytes_t& bytes)
{
    unpacked_spe_sample_t sample;
    const auto rest = codec::unpack_spe_sample_record(bytes, sample);
    EXPECT_TRUE(rest.empty());
    return sample;
}

// Values at the edges: counter indexes 0 and 31, counts 0 and 0xFFFF, and events with its top bit
// set, which makes it negative when packed as a signed integer.
spe_sample_payload_t full_payload()
{
    spe_sample_payload_t p;
    p.counters = {{0, 0xFFFF}, {1, 12}, {2, 0}, {31, 4095}};
    p.events = 0x8000000000000042ull;
    p.data_source = 0xFFFF;
    p.operation_type = {2, 0xFF};
    p.present_fields = 7;
    return p;
}

TEST(spe_sample_payload, golden_bytes)
{
    spe_sample_payload_t payload;
    payload.counters = {{0, 0xFFFF}};
    payload.operation_type.klass = 1;
    payload.present_fields = 0x04;
    // The count 1, index 0 as a plain byte, 0xFFFF as FF FF 03, zero events and data source, klass
    // 1, subclass 0, present fields 4, and 00 for no time. 0xFFFF needs a third byte because each
    // carries seven bits.
    EXPECT_EQ(packed(payload, std::nullopt),
              (bytes_t{0x01, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00}));
    EXPECT_EQ(unpacked(packed(payload, std::nullopt)), (unpacked_spe_sample_t{payload, std::nullopt}));

    // A time follows its presence byte as a signed packed integer.
    EXPECT_EQ(packed(spe_sample_payload_t{}, -1), (bytes_t{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7F}));
}

TEST(spe_sample_payload, round_trip_and_every_short_span)
{
    for (const std::optional<std::int64_t> time :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(INT64_MIN),
          std::optional<std::int64_t>(123456789)}) {
        const spe_sample_payload_t payload = full_payload();
        const bytes_t bytes = packed(payload, time);
        EXPECT_EQ(unpacked(bytes), (unpacked_spe_sample_t{payload, time}));
        // Tries each length from empty to one byte short. Wherever the cut falls, within a
        // counter, a fixed byte or the time, both the packer and the reader have to notice it.
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            bytes_t out(size);
            EXPECT_EQ(assertion_text_of([&] { codec::pack_spe_sample_record(out, payload, time); }),
                      "unexpected short write")
                << size;
            const bytes_t cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
            unpacked_spe_sample_t sample;
            EXPECT_EQ(assertion_text_of([&] { codec::unpack_spe_sample_record(cut, sample); }),
                      "failed to unpack value; chunk too short")
                << size;
        }
    }
}

// These bytes are written by hand because the packer does not produce them: a presence byte of 2,
// the value 80 80 04, which is 4 << 14 = 65536 and so keeps 0 in its low 16 bits, and index 7
// before 1. Such input is accepted, whereas a repeated index trips an assertion, so no counter
// silently replaces another.
TEST(spe_sample_payload, reader_rules)
{
    // Any non-zero presence byte means a time follows.
    EXPECT_EQ(unpacked({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x05}).time_since_last_sample, 5);
    // A value wider than 16 bits keeps its low 16 bits.
    EXPECT_EQ(unpacked({0x01, 0x02, 0x80, 0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}).payload.counters,
              (codec::spe_counter_map_t{{2, 0}}));
    // Entries out of order are still kept sorted.
    EXPECT_EQ(unpacked({0x02, 0x07, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}).payload.counters,
              (codec::spe_counter_map_t{{1, 2}, {7, 1}}));
    unpacked_spe_sample_t sample;
    const bytes_t repeated{0x02, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(assertion_text_of([&] { codec::unpack_spe_sample_record(repeated, sample); }), "inserted");
}

// A counter count is held against the bytes left before anything
// is reserved.
TEST(spe_sample_payload, count_larger_than_the_record)
{
    // 2^40 packs into six bytes, and 20 more bytes follow it, far too few for that many counters.
    bytes_t bytes(12, 0);
    const std::size_t n = ::vantor::codec::pack_packed_int(std::uint64_t{1} << 40, std::span<std::uint8_t>(bytes));
    bytes.resize(n + 20, 0);
    // Starts after the test's own buffer is built, so the peak it sees comes from the unpacking
    // and its failure report. Reserving by the claimed count would go far beyond the limit of 1
    // KiB.
    testing::allocation_guard_t guard;
    unpacked_spe_sample_t sample;
    EXPECT_EQ(assertion_text_of([&] { codec::unpack_spe_sample_record(bytes, sample); }),
              "failed to unpack value; chunk too short");
    if (testing::allocation_guard_t::available()) {
        EXPECT_LT(guard.largest_allocation(), std::size_t{1} << 10);
    }
    // The largest count that the bytes left can hold passes the check.
    const bytes_t ten_entries{0x0A, 0, 1, 1, 1, 2, 1, 6, 1, 7, 1, 16, 1, 17, 1, 18, 1, 19, 1, 20, 1};
    // An entry takes at least two bytes, one for the index and one for the value, so the 20 bytes
    // after the count can hold ten. All ten counters are stored before the reader fails for want
    // of the events that should follow, which is why the size is 10 despite the assertion.
    EXPECT_EQ(assertion_text_of([&] { codec::unpack_spe_sample_record(ten_entries, sample); }),
              "failed to unpack value; chunk too short");
    EXPECT_EQ(sample.payload.counters.size(), 10u);
}

// An independent encoder of the format (signed base-128, widened as the
// format says) agrees with ours on random payloads.
TEST(spe_sample_payload, agrees_with_a_python_encoder)
{
    if (std::system("/usr/bin/python3 -c '' 2>/dev/null") != 0) {
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    }
    std::mt19937_64 random(42);
    std::ostringstream cases;
    std::vector<std::string> ours;
    for (int i = 0; i < 500; ++i) {
        spe_sample_payload_t p;
        const int n = static_cast<int>(random() % 5);
        cases << n;
        for (int c = 0; c < n; ++c) {
            // Each c draws from its own range of seven, 0 to 6, then 7 to 13, and so on up to 27,
            // so indexes neither repeat nor go back. The script writes them in line order while
            // the map yields them sorted, and the two must agree.
            const auto index = static_cast<std::uint8_t>(c * 7 + random() % 7);
            const auto value = static_cast<std::uint16_t>(random());
            p.counters.emplace(index, value);
            cases << " " << int(index) << " " << value;
        }
        const int shift = static_cast<int>(random() % 64);
        p.events = random() >> shift;
        p.data_source = static_cast<std::uint16_t>(random());
        p.operation_type = {static_cast<std::uint8_t>(random() % 3), static_cast<std::uint8_t>(random())};
        p.present_fields = static_cast<std::uint8_t>(random() % 8);
        std::optional<std::int64_t> time;
        if (random() % 2) {
            // Shifting a signed value right keeps its sign, so negative times of many packed
            // lengths come up as well.
            time = static_cast<std::int64_t>(random()) >> (random() % 64);
        }
        // The script unpacks exactly seven numbers after the counters, so an absent time is still
        // written, as 0 after its 0 flag. The int casts keep the uint8_t fields from being printed
        // as characters.
        cases << " " << p.events << " " << p.data_source << " " << int(p.operation_type.klass) << " "
              << int(p.operation_type.subclass) << " " << int(p.present_fields) << " " << (time ? "1 " : "0 ")
              << time.value_or(0) << "\n";
        std::string hex;
        for (const auto byte : packed(p, time)) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", byte);
            hex += digits;
        }
        ours.push_back(hex);
    }
    testing::temporary_directory_t directory;
    const auto script = directory / "encode.py";
    const auto input = directory / "cases.txt";
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete when Python opens them.
    std::ofstream(input) << cases.str();
    // A byte ends the number only if the rest is 0 with bit 0x40 clear, or -1 with it set. 64
    // leaves 0 but has that bit set, so it becomes C0 00. signed64 turns the upper half of the
    // unsigned events into negative numbers, as the C++ packer does.
    std::ofstream(script) << R"(import sys
def packed(v):
    out = bytearray()
    while True:
        group = v & 0x7F
        v >>= 7
        if (v == 0 and not group & 0x40) or (v == -1 and group & 0x40):
            out.append(group)
            return bytes(out)
        out.append(group | 0x80)
def signed64(v):
    return v - (1 << 64) if v >= 1 << 63 else v
for line in open(sys.argv[1]):
    f = [int(x) for x in line.split()]
    n = f[0]
    out = packed(n)
    for i in range(n):
        out += bytes([f[1 + 2 * i]]) + packed(f[2 + 2 * i])
    events, source, klass, sub, present, known, time = f[1 + 2 * n:]
    out += packed(signed64(events)) + packed(source) + bytes([klass, sub, present, known])
    if known:
        out += packed(time)
    print(out.hex())
)";
    FILE* pipe = ::popen(("/usr/bin/python3 " + script.string() + " " + input.string()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> theirs;
    char line[512];
    // The longest record has four counters and two ten-byte integers, 44 bytes in all or 88 hex
    // digits, so one fgets call returns a whole line.
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        theirs.push_back(text);
    }
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(theirs, ours);
}

// The mapping calls take the address of the result, so callers keep it in a local declared before
// the map.
executable_path_t image(std::int64_t id)
{
    return {"/path", nullptr, static_cast<::vantor::analysis::db::executable_path_id_t>(id), 1};
}

// A sample at 0x1234 in a mapping of path 57 that maps [0x1000, 0x3000),
// with no counters and no delta. The location is the offset in the file:
// address - start + the file offset of the mapping's start, as for the
// kernel image, whose ranges carry their start as file offset so that the
// location is the address itself.
TEST(spe_thread_record, golden_bytes)
{
    struct row_t {
        std::uint64_t file_offset;
        bytes_t expected;
    };
    // 0x1234 lies 0x234 into the mapping, so file offset 0x8000 gives the location 0x8234, packed
    // as B4 84 02. The 01 before it is the header's first field and 39 is path 57. The eight zero
    // bytes stand for the attribute, the empty payload and the absent delta.
    const row_t rows[] = {
        {0x8000, {0x01, 0xB4, 0x84, 0x02, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, // 0x8234
        {0x9000, {0x01, 0xB4, 0xA4, 0x02, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, // 0x9234
    };
    for (const auto& row : rows) {
        const auto path_57 = image(57);
        executable_path_map_t process;
        process.add_mapping(row.file_offset, 0x1000, 0x2000, &path_57);
        const executable_path_map_t kernel;
        const std::uint64_t pc = 0x1234;
        const auto where = locate_spe_sample(pc, process, kernel);
        EXPECT_EQ(where, (spe_sample_location_t{static_cast<std::int64_t>(0x234 + row.file_offset), 57}));
        const spe_thread_record_header_t header{1, where.location, where.executable_path_id, spe_pc_attribute(pc)};
        EXPECT_EQ(packed(header, {}, std::nullopt), row.expected);
    }
}

TEST(spe_thread_record, locations)
{
    const auto path_57 = image(57);
    const auto path_58 = image(58);
    const auto module = image(90);
    executable_path_map_t process;
    process.add_mapping(0x8000, 0x1000, 0x2000, &path_57);               // an image
    process.add_mapping(0, 0x5000, 0x1000, nullptr);                     // no executable path
    process.add_mapping(0x100, 0x00FF800020000000ull, 0x1000, &path_58); // a process range at a 56-bit address
    // The idle thread's: the kernel image with its start as file offset,
    // modules from offset 0.
    executable_path_map_t kernel;
    // Kernel ranges are entered at canonical addresses, with the top 16 bits set, while a sample
    // carries only 56 address bits. The lookup has to extend 0x00FF8000... to 0xFFFF8000... before
    // it can match here.
    kernel.add_mapping(0xFFFF800008000000ull, 0xFFFF800008000000ull, 0x1000000,
                       &::vantor::analysis::db::kernel_executable_path());
    kernel.add_mapping(0, 0xFFFF800010000000ull, 0x10000, &module);
    kernel.add_mapping(0, 0xFFFF800030000000ull, 0x1000, nullptr);
    struct row_t {
        const char* name;
        std::uint64_t pc;
        spe_sample_location_t expected;
    };
    // The top byte of pc is not part of the address: 0xC000000000001234 is looked up as 0x1234. A
    // range without a path, or a user address in no range, gives the address itself and path -1,
    // but a kernel address in no range falls back to path 2, the kernel image's. The last row is
    // in no kernel range and resolves through the process map, to 0x10 + 0x100 = 0x110.
    const row_t rows[] = {
        {"in an image, attribute bits aside", 0xC000000000001234ull, {0x8234, 57}},
        {"in a range without a path", 0x5010, {0x5010, -1}},
        {"a user address in no range", 0x7000, {0x7000, -1}},
        {"a module at its canonical kernel address", 0x00FF800010000400ull, {0x400, 90}},
        {"the kernel image keeps the 56-bit address", 0x00FF800008001000ull, {0x00FF800008001000, 2}},
        {"a kernel address in no range", 0x00FF900000000000ull, {0x00FF900000000000, 2}},
        {"a kernel range without a path", 0x00FF800030000010ull, {0x00FF800030000010, -1}},
        {"a kernel address that the process maps", 0x80FF800020000010ull, {0x110, 58}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(locate_spe_sample(row.pc, process, kernel), row.expected) << row.name;
    }
    // The idle thread's own samples: its mappings are the kernel's.
    EXPECT_EQ(locate_spe_sample(0x00FF800010000400ull, kernel, kernel), (spe_sample_location_t{0x400, 90}));
    // One map serves as both process and kernel here, and the fallback to path 2 still applies
    // when neither lookup finds a range.
    EXPECT_EQ(locate_spe_sample(0x00FF900000000000ull, kernel, kernel), (spe_sample_location_t{0x00FF900000000000, 2}));
}

TEST(spe_thread_record, bound_covers_the_largest_record)
{
    spe_sample_payload_t payload;
    for (unsigned i = 0; i < 32; ++i) {
        payload.counters.emplace(static_cast<std::uint8_t>(i), std::uint16_t{0xFFFF});
    }
    // INT64_MAX takes ten bytes as a signed packed integer. With all 64 bits set the value would
    // be -1, a single byte, and would not strain the bound.
    payload.events = ~0ull >> 1;
    payload.data_source = 0xFFFF;
    const spe_thread_record_header_t header{0xFFFFFFFFu, INT64_MAX, INT64_MIN, 0xFF};
    for (const bool with_delta : {false, true}) {
        const std::optional<std::int64_t> delta = with_delta ? std::optional(INT64_MAX) : std::nullopt;
        const bytes_t bytes = packed(header, payload, delta);
        EXPECT_LE(bytes.size(), spe_thread_record_bound(32, with_delta));
    }
    EXPECT_EQ(packed(header, {}, std::nullopt).back(), 0x00); // no delta: ends with its presence byte
}

// Records written into a capture database's SPE streams through the real
// writer read back through the real reader, each entry exactly its bytes.
TEST(spe_thread_record, round_trip_through_the_database)
{
    test::memory_capture_db_t db;
    const auto vm = static_cast<vm_uid_t>(0);
    // What was appended, for comparison with the read-back. The list stays in append order, so
    // timestamps never fall and sequences rise, which the reading loop relies on.
    struct written_t {
        unique_thread_id_t utid;
        std::int64_t timestamp;
        std::uint64_t sequence;
        spe_thread_record_t record;
        std::size_t size;
    };
    std::vector<written_t> written;
    {
        auto& root = db.root();
        const auto top = root.get_or_add_directory(::vantor::db::db_root_type_key_t::spe);
        const auto vm_directory = root.get_or_add_directory(top, ::vantor::db::db_key_of(vm));
        auto first = root.create_stream(vm_directory, ::vantor::db::db_key_of(test::utid(5)));
        auto second = root.create_stream(vm_directory, ::vantor::db::db_key_of(test::utid(9)));
        std::mt19937_64 random(8);
        for (std::uint64_t sequence = 0; sequence < 2000; ++sequence) {
            spe_thread_record_t r;
            r.header = {static_cast<std::uint32_t>(random() % 8), static_cast<std::int64_t>(random() >> 8),
                        static_cast<std::int64_t>(random() % 100) - 1, static_cast<std::uint8_t>(random())};
            // The limit is drawn again on each pass, so a record gets between none and three
            // counters, at indexes 0, 3 and 6.
            for (unsigned i = 0; i < random() % 4; ++i) {
                r.sample.payload.counters.emplace(static_cast<std::uint8_t>(i * 3),
                                                  static_cast<std::uint16_t>(random()));
            }
            r.sample.payload.events = random();
            r.sample.payload.present_fields = 7;
            if (random() % 2) {
                r.sample.time_since_last_sample = static_cast<std::int64_t>(random() % 100000);
            }
            // Every third record goes to thread 9. Sequences 4 and 5 both go to thread 5 at
            // timestamp 200, so a stream also holds equal keys that only the sequence can order.
            const auto utid = test::utid(sequence % 3 == 0 ? 9 : 5);
            // Two threads at the same timestamp get consecutive sequences.
            const auto timestamp = static_cast<std::int64_t>(sequence / 2 * 100);
            write_spe_thread_record(utid == test::utid(5) ? *first : *second, timestamp, sequence, r.header,
                                    r.sample.payload, r.sample.time_since_last_sample);
            // Packed a second time to learn the size that the stream's entry must state. This has
            // to come before the push_back, which moves the record away.
            const auto size = packed(r.header, r.sample.payload, r.sample.time_since_last_sample).size();
            written.push_back({utid, timestamp, sequence, std::move(r), size});
        }
    }
    db.close();

    const auto& contents = db.reader().contents();
    const auto top = contents.directories.at(0).at(::vantor::db::db_key_of(::vantor::db::db_root_type_key_t::spe));
    const auto vm_directory = contents.directories.at(top).at(::vantor::db::db_key_of(vm));
    for (const auto utid : {test::utid(5), test::utid(9)}) {
        const auto stream = contents.streams.at(vm_directory).at(::vantor::db::db_key_of(utid));
        auto expected = written.begin();
        std::size_t count = 0;
        for (auto cursor = db.reader().read_stream(stream); cursor.has_current(); cursor.advance()) {
            // Moves on to this thread's next record, past those of the other. An entry too many
            // runs into the end and fails the check below, and the count after the loop catches
            // entries too few.
            expected = std::find_if(expected, written.end(), [&](const written_t& w) { return w.utid == utid; });
            ASSERT_NE(expected, written.end());
            const auto& entry = cursor.current();
            EXPECT_EQ(entry.key, expected->timestamp);
            EXPECT_EQ(entry.sequence, expected->sequence);
            EXPECT_EQ(entry.size, expected->size);
            spe_thread_record_t r;
            const auto rest = read_spe_thread_record(db.reader().read(entry.offset, entry.size), r);
            EXPECT_TRUE(rest.empty());
            EXPECT_EQ(r, expected->record);
            ++expected;
            ++count;
        }
        EXPECT_EQ(count, static_cast<std::size_t>(std::count_if(written.begin(), written.end(),
                                                                [&](const written_t& w) { return w.utid == utid; })));
    }
}

} // namespace
} // namespace vantor::analysis::db::write
