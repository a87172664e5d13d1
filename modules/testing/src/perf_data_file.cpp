/*
 * Turns the bytes of a little-endian, file-mode perf.data file into attributes, header features
 * and records, and throws perf_data_error_t when a magic, size or section does not fit.
 * read_perf_data() loads the whole file for parse_perf_data(), which parses the header first and
 * then walks the data section. Offsets taken from the file go through file_view_t, which checks
 * them against the buffer before reading. Attributes are parsed before features, because event
 * descriptions put their names on attributes already in the result. for_each_perf_data_record()
 * needs none of that state: it checks the header itself and passes out views into the caller's
 * buffer.
 */
#include "testing/perf_data_file.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace vantor::testing {
namespace {

// "PERFILE2" as a little-endian word; a big-endian writer stores it reversed.
constexpr std::uint64_t perf_magic = 0x32454c4946524550ull;
constexpr std::uint64_t perf_magic_swapped = 0x50455246494c4532ull;
// The file-mode header: magic, size, attr_size, the attrs, data and
// event_types sections, 256 feature bits. A pipe-mode header stops after size.
constexpr std::uint64_t file_header_size = 104;
constexpr std::uint64_t pipe_header_size = 16;
// A section is stored as two u64 words, offset then size. The same pair ends each entry of the
// attribute section, where it locates that attribute's ids.
constexpr std::uint64_t section_size = 16;
// perf_event_attr's first published size.
constexpr std::uint64_t smallest_attr_size = 64;

std::string hex(std::uint64_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// Bounds-checked reads at absolute offsets into a buffer it does not own, so the buffer must
// outlive the view and the spans it returns. The what argument names the field in the error text.
class file_view_t {
public:
    explicit file_view_t(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t u64(std::uint64_t offset, const char* what) const { return read<std::uint64_t>(offset, what); }
    std::uint32_t u32(std::uint64_t offset, const char* what) const { return read<std::uint32_t>(offset, what); }
    std::uint16_t u16(std::uint64_t offset, const char* what) const { return read<std::uint16_t>(offset, what); }

    std::span<const std::uint8_t> range(std::uint64_t offset, std::uint64_t size, const char* what) const
    {
        // The size is compared with the room left, not added to the offset, since a sum of two
        // values from the file could wrap. In a 200-byte file, offset 104 leaves 96 bytes; a size
        // of 2^64 - 1 fails here, while 104 plus that size would wrap to 103 and look valid.
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            throw perf_data_error_t("perf.data: " + std::string(what) + " at " + hex(offset) + " of " + hex(size) +
                                    " bytes lies outside the file of " + hex(bytes_.size()) + " bytes");
        }
        return bytes_.subspan(offset, size);
    }

private:
    template <typename value_t>
    value_t read(std::uint64_t offset, const char* what) const
    {
        value_t value;
        // Copied rather than cast, because an offset from the file need not be aligned for
        // value_t.
        std::memcpy(&value, range(offset, sizeof value, what).data(), sizeof value);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
};

struct section_t {
    std::uint64_t offset;
    std::uint64_t size;
};

section_t read_section(const file_view_t& file, std::uint64_t at, const char* what)
{
    return {file.u64(at, what), file.u64(at + 8, what)};
}

} // namespace

std::vector<std::uint64_t> perf_data_record_t::words() const
{
    // Division rounds down, so a tail shorter than 8 bytes is left out: 20 bytes give 2 words. The
    // copy length comes from the result for the same reason.
    std::vector<std::uint64_t> result(bytes.size() / 8);
    std::memcpy(result.data(), bytes.data(), result.size() * 8);
    return result;
}

// Linear search in attribute order; the first attribute holding the id wins, and an unknown id
// gives null. The pointer refers into attributes, so it is invalid once that vector reallocates or
// the file object is gone.
const perf_data_attribute_t* perf_data_file_t::attribute_for_id(std::uint64_t id) const noexcept
{
    for (const perf_data_attribute_t& attribute : attributes) {
        if (std::find(attribute.ids.begin(), attribute.ids.end(), id) != attribute.ids.end()) {
            return &attribute;
        }
    }
    return nullptr;
}

namespace {

// Header feature bits (HEADER_*) of the sections read here.
constexpr unsigned feature_tracing_data = 1;
constexpr unsigned feature_hostname = 3;
constexpr unsigned feature_osrelease = 4;
constexpr unsigned feature_nrcpus = 7;
constexpr unsigned feature_cpudesc = 8;
constexpr unsigned feature_cmdline = 11;
constexpr unsigned feature_event_desc = 12;
constexpr unsigned feature_bits = 256;
// The bits follow magic, size and attr_size (24 bytes) and three 16-byte sections: 24 + 48 = 72.
// Their 32 bytes end at 104, the file header size.
constexpr std::uint64_t features_offset = 72;

// A header string: u32 length with padding, then the NUL-padded text.
std::string read_header_string(const file_view_t& file, std::uint64_t& at, const char* what)
{
    const std::uint32_t length = file.u32(at, what);
    const auto text = file.range(at + 4, length, what);
    // The cursor moves by the stored length, padding included, so the next field is found wherever
    // the text ends. A length of 64 holding "host" returns 4 characters and advances 68 bytes.
    at += 4 + length;
    const auto end = std::find(text.begin(), text.end(), 0);
    return std::string(text.begin(), end);
}

// Layout: u32 event count, u32 attr size, then per event the attr, a u32 id count, the name string
// and the u64 ids. The name lies between the count and the ids, so all three must be read in this
// order. Only the names are kept, on attributes that result must already hold.
void read_event_descriptions(const file_view_t& file, std::uint64_t at, perf_data_file_t& result)
{
    const std::uint32_t events = file.u32(at, "the event descriptions");
    const std::uint32_t attr_size = file.u32(at + 4, "the event descriptions");
    at += 8;
    for (std::uint32_t i = 0; i < events; ++i) {
        // The repeated attr is stepped over with the size stated in this section, not the one in
        // the file header; the attribute section has already supplied its content.
        at += attr_size;
        const std::uint32_t id_count = file.u32(at, "an event description");
        at += 4;
        std::string name = read_header_string(file, at, "an event description");
        std::vector<std::uint64_t> ids(id_count);
        for (std::uint32_t j = 0; j < id_count; ++j) {
            ids[j] = file.u64(at + 8 * j, "an event description's ids");
        }
        at += 8 * std::uint64_t{id_count};
        // By the ids when the attributes have them, else by position.
        perf_data_attribute_t* attribute = nullptr;
        for (perf_data_attribute_t& candidate : result.attributes) {
            // Comparing the first id is enough to pair a description with its attribute. The loop
            // does not stop at a match, so with duplicates the last candidate takes the name.
            if (!ids.empty() && !candidate.ids.empty() && candidate.ids.front() == ids.front()) {
                attribute = &candidate;
            }
        }
        // Position is used when the description itself has no ids. One that has ids but matches no
        // attribute names nothing, rather than renaming whichever attribute sits at its index.
        if (attribute == nullptr && i < result.attributes.size() && ids.empty()) {
            attribute = &result.attributes[i];
        }
        if (attribute != nullptr) {
            attribute->name = std::move(name);
        }
    }
}

// The tracing-data section: a magic, a NUL-ended version, the byte order
// and long size of the recording host, its page size, the header_page and
// header_event texts behind their NUL-ended names, ftrace's own formats,
// then per event system its NUL-ended name and formats. Sizes are u32
// counts and u64 text lengths; kallsyms and printk formats follow, unread.
class tracing_data_reader_t {
public:
    tracing_data_reader_t(const file_view_t& file, std::uint64_t at, std::uint64_t size)
        : file_(file), at_(at), end_(at + size)
    {
        // Validates the whole section once. end_ was computed before this check, but a sum that
        // wrapped belongs to a range that throws here, so no read uses it.
        file.range(at, size, "the tracing data");
    }

    // Consumes the section strictly front to back through at_. Parts that are not returned must
    // still be read, because their lengths are what locate the next part.
    perf_tracing_data_t read()
    {
        static constexpr std::string_view magic("\x17\x08\x44tracing", 10);
        if (text(magic.size()) != magic) {
            throw perf_data_error_t("perf.data: the tracing data does not start with its magic");
        }
        nul_ended("the tracing data's version");
        // Two one-byte fields: the byte order, where nonzero is rejected, and the long size, which
        // is consumed but not used.
        const auto order = take(2, "the tracing data's byte order");
        if (order[0] != 0) {
            throw perf_data_error_t("perf.data: the tracing data is big-endian; only little-endian data is read");
        }
        take(4, "the tracing data's page size");
        perf_tracing_data_t data;
        data.header_page = named_text("header_page");
        data.header_event = named_text("header_event");
        // These formats are read and discarded to bring the cursor to the event system count.
        for (std::uint32_t i = 0, count = u32("the ftrace formats"); i < count; ++i) {
            sized_text("an ftrace format");
        }
        for (std::uint32_t i = 0, systems = u32("the event systems"); i < systems; ++i) {
            std::string system = nul_ended("an event system's name");
            for (std::uint32_t j = 0, count = u32("an event system's formats"); j < count; ++j) {
                data.formats.push_back({system, sized_text("an event format")});
            }
        }
        return data;
    }

private:
    std::span<const std::uint8_t> take(std::uint64_t size, const char* what)
    {
        // at_ never passes end_, since both ways of advancing it stay inside the section, so this
        // subtraction cannot wrap. Checking against end_ as well as the file keeps a bad length
        // from running into a neighbouring section.
        if (size > end_ - at_) {
            throw perf_data_error_t("perf.data: " + std::string(what) + " at " + hex(at_) + " of " + hex(size) +
                                    " bytes runs past the tracing data's end at " + hex(end_));
        }
        const auto bytes = file_.range(at_, size, what);
        at_ += size;
        return bytes;
    }

    std::string text(std::uint64_t size, const char* what = "the tracing data")
    {
        const auto bytes = take(size, what);
        return std::string(bytes.begin(), bytes.end());
    }

    std::uint32_t u32(const char* what)
    {
        std::uint32_t value;
        std::memcpy(&value, take(4, what).data(), 4);
        return value;
    }

    std::string sized_text(const char* what)
    {
        std::uint64_t size;
        std::memcpy(&size, take(8, what).data(), 8);
        return text(size, what);
    }

    std::string nul_ended(const char* what)
    {
        // The search covers just the rest of this section, so a missing NUL is reported instead of
        // being found in later data. The cursor then steps over the text and its NUL: a
        // 3-character version advances it by 4.
        const auto rest = file_.range(at_, end_ - at_, what);
        const auto nul = std::find(rest.begin(), rest.end(), 0);
        if (nul == rest.end()) {
            throw perf_data_error_t("perf.data: " + std::string(what) + " at " + hex(at_) + " has no end");
        }
        std::string result(rest.begin(), nul);
        at_ += result.size() + 1;
        return result;
    }

    std::string named_text(const char* name)
    {
        // The expected name doubles as a check that the cursor is still in step; a mismatch throws
        // before the following length is trusted.
        const std::string found = nul_ended("a tracing header's name");
        if (found != name) {
            throw perf_data_error_t("perf.data: the tracing data has \"" + found + "\" where \"" + std::string(name) +
                                    "\" belongs");
        }
        return sized_text(name);
    }

    const file_view_t& file_;
    // Next unread byte and one past the section's last byte, both as absolute file offsets, so
    // error texts give positions in the file.
    std::uint64_t at_;
    std::uint64_t end_;
};

// The section table is dense: it has an entry per set bit, in ascending bit order, and none for
// clear bits. With bits 1, 3 and 7 set, their entries are at sections_at, sections_at + 16 and
// sections_at + 32.
void read_features(const file_view_t& file, std::uint64_t sections_at, perf_data_file_t& result)
{
    std::uint64_t section = sections_at;
    for (unsigned bit = 0; bit < feature_bits; ++bit) {
        const std::uint64_t word = file.u64(features_offset + 8 * (bit / 64), "the feature bits");
        if (((word >> (bit % 64)) & 1) == 0) {
            continue;
        }
        const section_t at = read_section(file, section, "a feature section");
        // Advances for unhandled features too; otherwise the sections after them would be paired
        // with the wrong bits.
        section += section_size;
        std::uint64_t cursor = at.offset;
        switch (bit) {
        case feature_tracing_data:
            result.tracing_data = tracing_data_reader_t(file, at.offset, at.size).read();
            break;
        case feature_hostname:
            result.hostname = read_header_string(file, cursor, "the host name");
            break;
        case feature_osrelease:
            result.os_release = read_header_string(file, cursor, "the os release");
            break;
        case feature_cpudesc:
            result.cpu_description = read_header_string(file, cursor, "the cpu description");
            break;
        case feature_nrcpus:
            result.cpus_available = file.u32(cursor, "the cpu count");
            break;
        // A u32 count, then that many header strings back to back; read_header_string() moves the
        // shared cursor from one argument to the next.
        case feature_cmdline: {
            const std::uint32_t count = file.u32(cursor, "the command line");
            cursor += 4;
            for (std::uint32_t i = 0; i < count; ++i) {
                result.command_line.push_back(read_header_string(file, cursor, "the command line"));
            }
            break;
        }
        case feature_event_desc:
            read_event_descriptions(file, cursor, result);
            break;
        default:
            break;
        }
    }
}

// Shared gate of both parsers: accepts just the little-endian, file-mode header and returns the
// data section. That section is not yet checked against the file size, so callers pass it to
// range() before using it.
section_t checked_header(const file_view_t& file)
{
    const std::uint64_t magic = file.u64(0, "the magic");
    if (magic == perf_magic_swapped) {
        throw perf_data_error_t("perf.data: the file is big-endian; only little-endian files are read");
    }
    if (magic != perf_magic) {
        throw perf_data_error_t("perf.data: not a perf.data file of format PERFILE2 (magic " + hex(magic) + ")");
    }
    const std::uint64_t header_size = file.u64(8, "the header size");
    // The pipe size gets its own message because such a file has no section table to read from
    // offset 16 on.
    if (header_size == pipe_header_size) {
        throw perf_data_error_t("perf.data: a pipe-mode file (perf record -o -); record to a file instead");
    }
    if (header_size != file_header_size) {
        throw perf_data_error_t("perf.data: unexpected header size " + std::to_string(header_size));
    }
    return read_section(file, 40, "the data section");
}

} // namespace

perf_data_file_t parse_perf_data_header(std::span<const std::uint8_t> bytes)
{
    const file_view_t file(bytes);
    const section_t data = checked_header(file);
    perf_data_file_t result;
    const std::uint64_t attr_size = file.u64(16, "the attribute size");
    const section_t attrs = read_section(file, 24, "the attribute section");
    // An entry is the attr plus its id section, so at least 64 + 16 = 80 bytes. The minimum is
    // tested first, which also keeps a zero attr_size out of the modulo. With attr_size 144, a
    // section of 288 bytes holds two attributes.
    if (attr_size < smallest_attr_size + section_size || attrs.size % attr_size != 0) {
        throw perf_data_error_t("perf.data: attribute size " + std::to_string(attr_size) +
                                " does not fit the attribute section of " + std::to_string(attrs.size) + " bytes");
    }
    // Checking the whole section first means the end computed in the loop condition cannot wrap.
    file.range(attrs.offset, attrs.size, "the attribute section");
    for (std::uint64_t at = attrs.offset; at < attrs.offset + attrs.size; at += attr_size) {
        perf_data_attribute_t attribute;
        const auto stored = file.range(at, attr_size - section_size, "an attribute");
        attribute.attr_bytes.assign(stored.begin(), stored.end());
        // attr_bytes keeps the attr at its stored length, while attr takes what fits the struct: a
        // longer stored attr is cut, and a shorter one leaves the remaining members untouched.
        std::memcpy(static_cast<void*>(&attribute.attr), stored.data(),
                    std::min<std::size_t>(stored.size(), sizeof attribute.attr));
        const section_t ids = read_section(file, at + attr_size - section_size, "an attribute's id section");
        if (ids.size % 8 != 0) {
            throw perf_data_error_t("perf.data: an id section of " + std::to_string(ids.size) + " bytes");
        }
        const auto id_bytes = file.range(ids.offset, ids.size, "an attribute's ids");
        attribute.ids.resize(ids.size / 8);
        if (!id_bytes.empty()) {
            std::memcpy(attribute.ids.data(), id_bytes.data(), id_bytes.size());
        }
        result.attributes.push_back(std::move(attribute));
    }
    file.range(data.offset, data.size, "the data section");
    // The feature section table starts right where the data section ends. The range check above
    // ensures this sum does not wrap.
    read_features(file, data.offset + data.size, result);
    return result;
}

// Visits records in file order without copying; the spans are valid as long as the caller's
// buffer. A malformed record throws after the ones before it have been visited.
void for_each_perf_data_record(std::span<const std::uint8_t> bytes,
                               const std::function<void(const perf_data_record_view_t&)>& visit)
{
    const file_view_t file(bytes);
    const section_t data = checked_header(file);
    const auto records = file.range(data.offset, data.size, "the data section");
    const file_view_t view(records);
    for (std::uint64_t at = 0; at < records.size();) {
        const std::uint32_t type = view.u32(at, "a record header");
        const std::uint16_t misc = view.u16(at + 4, "a record header");
        const std::uint16_t size = view.u16(at + 6, "a record header");
        // A record covers at least its 8-byte header, which guarantees the loop advances: size 0
        // would repeat the same record forever. The last test keeps subspan() inside the data
        // section.
        if (size < 8 || size % 8 != 0 || size > records.size() - at) {
            throw perf_data_error_t("perf.data: the record at " + hex(data.offset + at) + " has size " +
                                    std::to_string(size) + " in a data section of " + std::to_string(records.size()) +
                                    " bytes");
        }
        visit({data.offset + at, type, misc, records.subspan(at, size)});
        at += size;
    }
}

perf_data_file_t parse_perf_data(std::span<const std::uint8_t> bytes)
{
    perf_data_file_t result = parse_perf_data_header(bytes);
    for_each_perf_data_record(bytes, [&](const perf_data_record_view_t& record) {
        // Records from this type on are counted, not stored, so records may hold fewer entries
        // than the file does.
        if (record.type >= perf_user_record_type_start) {
            ++result.dropped_tool_records;
        } else {
            // The view refers to the caller's buffer, which read_perf_data() destroys on return,
            // so the record is built from the byte range instead of keeping the span.
            result.records.push_back(
                {record.file_offset, record.type, record.misc, {record.bytes.begin(), record.bytes.end()}});
        }
    });
    return result;
}

perf_data_file_t read_perf_data(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw perf_data_error_t("perf.data: cannot open " + path.string());
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_perf_data(bytes);
}

} // namespace vantor::testing
