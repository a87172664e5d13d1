#include "testing/perf_data_file.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace vantor::testing {
namespace {

// "PERFILE2" as a little-endian word; a big-endian writer stores it reversed.
constexpr std::uint64_t perf_magic = 0x32454c4946524550ull;
constexpr std::uint64_t perf_magic_swapped = 0x50455246494c4532ull;
// The file-mode header: magic, size, attr_size, the attrs, data and
// event_types sections, 256 feature bits. A pipe-mode header stops after size.
constexpr std::uint64_t file_header_size = 104;
constexpr std::uint64_t pipe_header_size = 16;
constexpr std::uint64_t section_size = 16;
// perf_event_attr's first published size.
constexpr std::uint64_t smallest_attr_size = 64;

std::string hex(std::uint64_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

class file_view_t {
public:
    explicit file_view_t(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t u64(std::uint64_t offset, const char* what) const { return read<std::uint64_t>(offset, what); }
    std::uint32_t u32(std::uint64_t offset, const char* what) const { return read<std::uint32_t>(offset, what); }
    std::uint16_t u16(std::uint64_t offset, const char* what) const { return read<std::uint16_t>(offset, what); }

    std::span<const std::uint8_t> range(std::uint64_t offset, std::uint64_t size, const char* what) const
    {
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
    std::vector<std::uint64_t> result(bytes.size() / 8);
    std::memcpy(result.data(), bytes.data(), result.size() * 8);
    return result;
}

const perf_data_attribute_t* perf_data_file_t::attribute_for_id(std::uint64_t id) const noexcept
{
    for (const perf_data_attribute_t& attribute : attributes) {
        if (std::find(attribute.ids.begin(), attribute.ids.end(), id) != attribute.ids.end()) {
            return &attribute;
        }
    }
    return nullptr;
}

perf_data_file_t parse_perf_data(std::span<const std::uint8_t> bytes)
{
    const file_view_t file(bytes);
    const std::uint64_t magic = file.u64(0, "the magic");
    if (magic == perf_magic_swapped) {
        throw perf_data_error_t("perf.data: the file is big-endian; only little-endian files are read");
    }
    if (magic != perf_magic) {
        throw perf_data_error_t("perf.data: not a perf.data file of format PERFILE2 (magic " + hex(magic) + ")");
    }
    const std::uint64_t header_size = file.u64(8, "the header size");
    if (header_size == pipe_header_size) {
        throw perf_data_error_t("perf.data: a pipe-mode file (perf record -o -); record to a file instead");
    }
    if (header_size != file_header_size) {
        throw perf_data_error_t("perf.data: unexpected header size " + std::to_string(header_size));
    }

    perf_data_file_t result;
    const std::uint64_t attr_size = file.u64(16, "the attribute size");
    const section_t attrs = read_section(file, 24, "the attribute section");
    const section_t data = read_section(file, 40, "the data section");
    if (attr_size < smallest_attr_size + section_size || attrs.size % attr_size != 0) {
        throw perf_data_error_t("perf.data: attribute size " + std::to_string(attr_size) +
                                " does not fit the attribute section of " + std::to_string(attrs.size) + " bytes");
    }
    file.range(attrs.offset, attrs.size, "the attribute section");
    for (std::uint64_t at = attrs.offset; at < attrs.offset + attrs.size; at += attr_size) {
        perf_data_attribute_t attribute;
        const auto stored = file.range(at, attr_size - section_size, "an attribute");
        attribute.attr_bytes.assign(stored.begin(), stored.end());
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

    const auto records = file.range(data.offset, data.size, "the data section");
    const file_view_t view(records);
    for (std::uint64_t at = 0; at < records.size();) {
        const std::uint32_t type = view.u32(at, "a record header");
        const std::uint16_t misc = view.u16(at + 4, "a record header");
        const std::uint16_t size = view.u16(at + 6, "a record header");
        if (size < 8 || size % 8 != 0 || size > records.size() - at) {
            throw perf_data_error_t("perf.data: the record at " + hex(data.offset + at) + " has size " +
                                    std::to_string(size) + " in a data section of " + std::to_string(records.size()) +
                                    " bytes");
        }
        const auto record = records.subspan(at, size);
        if (type >= perf_user_record_type_start) {
            ++result.dropped_tool_records;
        } else {
            result.records.push_back({data.offset + at, type, misc, {record.begin(), record.end()}});
        }
        at += size;
    }
    return result;
}

perf_data_file_t read_perf_data(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw perf_data_error_t("perf.data: cannot open " + path.string());
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_perf_data(bytes);
}

} // namespace vantor::testing
