/*
 * Builds trace fixtures for tests: fixed 32-byte records with little-endian fields, trace files
 * made of one header record followed by data records, and the XML and pid/tid text files that go
 * with them. The record builders feed concatenate, whose bytes write_trace_file stores directly or
 * passes through a Python script for compression. The header record stays uncompressed, so the
 * script works only on what follows byte 32. python_decompress runs the same script the other way
 * and returns the plain record bytes without the header.
 */
#include "testing/qerb_trace_writer.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "testing/shell_text.hpp"

namespace vantor::testing::qerb {

namespace {

// Stores the low byte first whatever the host's byte order: 0x1234 at offset 4 puts 0x34 in byte 4
// and 0x12 in byte 5.
void put_u16(record_bytes_t& record, std::size_t at, std::uint16_t value)
{
    record[at] = static_cast<std::uint8_t>(value);
    record[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(record_bytes_t& record, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        record[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void put_u64(record_bytes_t& record, std::size_t at, std::uint64_t value)
{
    for (std::size_t i = 0; i < 8; ++i) {
        record[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Compresses or decompresses everything after the first 32 bytes of a file.
constexpr const char* python_script = R"(import lzma, sys, zlib
action, kind, source, target = sys.argv[1:5]
dictionary = int(sys.argv[5]) if len(sys.argv) > 5 else 128 << 20
data = open(source, 'rb').read()
head, body = data[:32], data[32:]
if action == 'compress':
    if kind == 'zlib':
        coder = zlib.compressobj(3)
        body = coder.compress(body) + coder.flush()
    else:
        lzma2 = {'id': lzma.FILTER_LZMA2, 'dict_size': dictionary, 'lc': 0, 'lp': 4, 'pb': 4,
                 'mode': lzma.MODE_FAST, 'nice_len': 256, 'mf': lzma.MF_HC3}
        body = lzma.compress(body, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, filters=[lzma2])
    open(target, 'wb').write(head + body)
else:
    body = zlib.decompress(body) if kind == 'zlib' else lzma.decompress(body, format=lzma.FORMAT_XZ)
    open(target, 'wb').write(body)
)";

// Writes the script on first use in a directory and reuses it afterwards, so a changed
// python_script takes effect only where no earlier copy exists. The temporary stream closes at the
// end of its statement, so the file is complete before Python opens it.
std::filesystem::path script_beside(const std::filesystem::path& path)
{
    const auto script = path.parent_path() / "qerb_fixture_codec.py";
    if (!std::filesystem::exists(script)) {
        std::ofstream(script) << python_script;
    }
    return script;
}

// Argument order must match the script's sys.argv unpacking: action, kind, source, target,
// dictionary. Anything other than zlib is passed as xz. The dictionary size matters only for xz
// compression; the script ignores it for zlib and when decompressing.
void run_codec(const char* action, compression_t compression, const std::filesystem::path& source,
               const std::filesystem::path& target, std::uint32_t dictionary = writer_dictionary_size)
{
    const auto script = script_beside(target);
    if (!run_python(script, {action, compression == compression_t::zlib ? "zlib" : "xz", source.string(),
                             target.string(), std::to_string(dictionary)})) {
        throw std::runtime_error(std::string("python ") + action + " failed for " + source.string());
    }
}

// An absent value writes nothing, while a present but empty one still writes name="". The leading
// space lets calls follow an open tag directly.
void add_attribute(std::ostringstream& out, const char* name, const std::optional<std::string>& value)
{
    if (value) {
        out << ' ' << name << "=\"" << *value << '"';
    }
}

} // namespace

// Bytes 0 to 3 hold the magic, 4 and 5 the version, 8 to 15 the mode flags and 16 to 23 the
// content flags. Bytes that no builder sets remain zero from the brace initialisation, here and in
// the builders below.
record_bytes_t header_bytes(std::uint8_t major, std::uint8_t minor, std::uint64_t mode_flags,
                            std::uint64_t content_flags)
{
    record_bytes_t record{'Q', 'E', 'R', 'B', major, minor};
    put_u64(record, 8, mode_flags);
    put_u64(record, 16, content_flags);
    return record;
}

record_bytes_t timestamp_bytes(std::uint64_t time, std::uint8_t unit)
{
    record_bytes_t record{'E', unit};
    put_u64(record, 8, time);
    return record;
}

record_bytes_t instruction_bytes(std::uint32_t encoding)
{
    record_bytes_t record{1};
    put_u32(record, 4, encoding);
    return record;
}

// Packs two registers into one record: classes in bytes 2 and 3, numbers at offsets 4 and 6,
// values at 8 and 16.
record_bytes_t register_bytes(std::uint8_t first_class, std::uint16_t first_number, std::uint64_t first_value,
                              std::uint8_t second_class, std::uint16_t second_number, std::uint64_t second_value)
{
    record_bytes_t record{2, 0, first_class, second_class};
    put_u16(record, 4, first_number);
    put_u16(record, 6, second_number);
    put_u64(record, 8, first_value);
    put_u64(record, 16, second_value);
    return record;
}

record_bytes_t exception_bytes(std::uint8_t class_bits)
{
    return record_bytes_t{5, 0, class_bits};
}

// The flags sit in the last byte before the first 64-bit value, so they are set by index instead
// of in the initialiser.
record_bytes_t context_switch_bytes(std::uint8_t flags, std::uint64_t first, std::uint64_t second)
{
    record_bytes_t record{8};
    record[7] = flags;
    put_u64(record, 8, first);
    put_u64(record, 16, second);
    return record;
}

// Fills the payload with a pattern that shows misplaced or altered bytes. The step 37 is odd, so
// the 31 filled bytes all differ; with seed 1, byte 1 is 38 and byte 7 is 260, which wraps to 4.
record_bytes_t opaque_bytes(std::uint8_t type, std::uint8_t seed)
{
    record_bytes_t record{};
    record[0] = type;
    for (std::size_t i = 1; i < record.size(); ++i) {
        record[i] = static_cast<std::uint8_t>(seed + 37 * i);
    }
    return record;
}

// Produces a pseudo-random mix driven by the seed. The first record is a timestamp even for a
// count of 0, so the result holds at least one record.
std::vector<record_bytes_t> sample_records(std::size_t count, std::uint32_t seed)
{
    std::vector<record_bytes_t> records;
    records.reserve(count);
    std::uint32_t state = seed;
    // A linear congruential generator modulo 2^32. Its low bits repeat after short periods, so
    // they are shifted out, leaving 24-bit results.
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    std::uint64_t time = 1000;
    records.push_back(timestamp_bytes(time));
    while (records.size() < count) {
        // Choices 0 to 4 pick the rarer kinds and 5 to 15 fall through to instructions, so about
        // 11 of 16 records are instructions.
        const auto choice = next() % 16;
        if (choice == 0) {
            // Steps of 0 to 49 keep time from going backwards, though neighbouring timestamps may
            // be equal.
            time += next() % 50;
            records.push_back(timestamp_bytes(time));
        } else if (choice == 1) {
            records.push_back(
                context_switch_bytes(static_cast<std::uint8_t>(0x80 | (next() % 4)), next() % 100, next() % 1000));
        } else if (choice == 2) {
            records.push_back(register_bytes(1, static_cast<std::uint16_t>(next() % 31), next()));
        } else if (choice == 3) {
            records.push_back(exception_bytes(static_cast<std::uint8_t>(next())));
        } else if (choice == 4) {
            const std::uint8_t types[] = {7, 'C', 'D'};
            records.push_back(opaque_bytes(types[next() % 3], static_cast<std::uint8_t>(next())));
        } else {
            // Only the low 21 bits vary, so encodings lie between 0xD2800000 and 0xD29FFFFF.
            records.push_back(instruction_bytes(0xD2800000u | (next() & 0x1FFFFF)));
        }
    }
    return records;
}

std::vector<std::uint8_t> concatenate(const std::vector<record_bytes_t>& records)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(records.size() * 32);
    for (const auto& record : records) {
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

// Bit 0 is set for both compressed kinds and bit 1 for zlib alone. write_trace_file does not put
// these flags into the header, so the caller must build a header that agrees with the compression
// it asks for.
std::uint64_t mode_flags_of(compression_t compression)
{
    switch (compression) {
    case compression_t::raw:
        return 0;
    case compression_t::zlib:
        return 3;
    case compression_t::xz:
        return 1;
    }
    return 0;
}

// Header and records are joined first because the codec takes one input file and copies its first
// 32 bytes through unchanged. The dictionary size has no effect on raw or zlib output.
void write_trace_file(const std::filesystem::path& path, const record_bytes_t& header,
                      const std::vector<record_bytes_t>& records, compression_t compression,
                      std::uint32_t xz_dictionary_size)
{
    auto bytes = concatenate({header});
    const auto body = concatenate(records);
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (compression == compression_t::raw) {
        write_file_bytes(path, bytes);
        return;
    }
    auto plain = path;
    // Appending with += extends the file name instead of adding a directory level: a/trace.bin
    // becomes a/trace.bin.plain.
    plain += ".plain";
    write_file_bytes(plain, bytes);
    run_codec("compress", compression, plain, path, xz_dictionary_size);
    std::filesystem::remove(plain);
}

// Meant for zlib and xz files, since the script has no raw case. The result starts at the first
// record, so it can be compared with concatenate(records).
std::vector<std::uint8_t> python_decompress(const std::filesystem::path& path, compression_t compression)
{
    auto target = path;
    target += ".decompressed";
    run_codec("decompress", compression, path, target);
    auto bytes = read_file_bytes(target);
    std::filesystem::remove(target);
    return bytes;
}

// Every argument is quoted separately, so paths with spaces reach the script whole. Only a zero
// result from the shell counts as success; the output is not captured.
bool run_python(const std::filesystem::path& script, const std::vector<std::string>& arguments)
{
    std::string command = "/usr/bin/python3 " + shell_quoted(script.string());
    for (const auto& argument : arguments) {
        command += ' ' + shell_quoted(argument);
    }
    return std::system(command.c_str()) == 0;
}

std::string qerb_trace_xml_text(const trace_description_t& description)
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<qerb-trace name=\"" << description.name << "\" created-on=\"" << description.created_on << "\">\n";
    out << "  <clusters>\n";
    for (const auto& cluster : description.clusters) {
        out << "    <cluster id=\"" << cluster.id << "\" name=\"" << cluster.name << "\">\n";
        for (const auto& core : cluster.cores) {
            // The tag is left open here so that the optional relativeid attribute can still be
            // added before the closing bracket.
            out << "      <core id=\"" << core.id << "\" name=\"" << core.name << "\" cpuid=\"" << core.cpuid << '"';
            add_attribute(out, "relativeid", core.relativeid);
            out << ">\n        <data-files>\n";
            for (const auto& file : core.data_files) {
                out << "          <data-file>" << file << "</data-file>\n";
            }
            out << "        </data-files>\n      </core>\n";
        }
        out << "    </cluster>\n";
    }
    out << "  </clusters>\n";
    // The optional elements are left out entirely when unset, which differs from writing them
    // empty.
    if (description.pid_tid_mapping_file) {
        out << "  <pid-tid-mapping-file>" << *description.pid_tid_mapping_file << "</pid-tid-mapping-file>\n";
    }
    if (description.collect_linux_syscalls) {
        out << "  <collect-linux-syscalls>" << *description.collect_linux_syscalls << "</collect-linux-syscalls>\n";
    }
    out << "</qerb-trace>\n";
    return out.str();
}

void write_qerb_trace_xml(const std::filesystem::path& directory, const trace_description_t& description)
{
    std::ofstream(directory / "qerb-trace.xml", std::ios::binary) << qerb_trace_xml_text(description);
}

// The line end follows each line including the last. Binary mode keeps it exactly as passed, so
// "\r\n" and "\n" files can both be produced.
void write_pid_tid_file(const std::filesystem::path& path, std::initializer_list<std::string> lines,
                        const char* line_end)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& line : lines) {
        out << line << line_end;
    }
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace vantor::testing::qerb
