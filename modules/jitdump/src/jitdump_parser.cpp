#include "jitdump/jitdump_parser.hpp"

#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "core/types/byte_buffer_reader.hpp"
#include "elfdwarf/file.hpp"
#include "jitdump/jitdump.hpp"
#include "jitdump/jitdump_records.hpp"

namespace vantor::jitdump {
namespace {

// Queues the records of one file until its end or a JIT_CODE_CLOSE.
void read_jitdump_file(byte_span_t bytes, jitdump_records_t& records)
{
    if (bytes.size() < file_header_size) {
        throw invalid_jitdump_data_t("Error, invalid jitdump file.");
    }
    byte_buffer_reader_t header_reader(bytes.first(file_header_size), byte_order_t::little_endian);
    const jitdump_file_header_t file_header = decode_file_header(header_reader);
    records.set_file_header(file_header);

    byte_buffer_reader_t reader(bytes, file_header.byte_order());
    reader.set_offset(file_header_size);
    while (reader.offset() < reader.size()) {
        byte_buffer_reader_t header_bytes = reader.sub_reader(record_header_size);
        const jitdump_record_header_t header = decode_record_header(header_bytes);
        const std::size_t payload_size = header.total_size - record_header_size;
        if (reader.remaining() < payload_size) {
            throw invalid_jitdump_data_t("Error, invalid jitdump record, required data is not present.");
        }
        byte_buffer_reader_t payload = reader.sub_reader(payload_size);
        switch (static_cast<record_id_t>(header.id)) {
        case record_id_t::code_load:
            records.add_code_load(header, decode_code_load(payload));
            break;
        case record_id_t::code_move:
            records.add_code_move(header, decode_code_move(payload));
            break;
        case record_id_t::code_debug_info:
            records.add_debug_info(header, decode_debug_info(payload));
            break;
        case record_id_t::code_close:
            return;
        case record_id_t::code_unwinding_info:
            // Checked so that a damaged record is reported; unwinding goes by
            // the images' own tables.
            (void)decode_unwinding_info(payload);
            break;
        case record_id_t::extra_debug_info:
            records.add_extra_debug_info(header, decode_extra_debug_info(payload));
            break;
        default:
            VANTOR_LOG_PRINTF(debug, "Unrecognized jitdump record [id: 0x%X - size: %u - timestamp: %llu].", header.id,
                              header.total_size, static_cast<unsigned long long>(header.timestamp));
            break;
        }
    }
}

// A problem with one file: reported, and the next file is read.
template <typename work_t>
bool run_protected(work_t&& work)
{
    try {
        work();
        return true;
    } catch (const invalid_jitdump_data_t& problem) {
        VANTOR_LOG(warning) << "Invalid jitdump file detected: " << problem.what();
    } catch (...) {
        VANTOR_LOG(warning) << "Error parsing jitdump file, the rest of the file will be skipped.";
    }
    return false;
}

} // namespace

jitted_code_map_t parse_jitdump_files(const std::set<std::filesystem::path>& paths)
{
    jitdump_records_t records;
    std::vector<mapped_file_t> files;
    files.reserve(paths.size());
    for (const std::filesystem::path& path : paths) {
        VANTOR_ASSERT_MSG(std::filesystem::exists(path) && std::filesystem::is_regular_file(path),
                          "boost::filesystem::exists(path) && boost::filesystem::is_regular_file(path)");
        byte_span_t bytes;
        // An empty file cannot be mapped; it is reported as too short below.
        if (std::filesystem::file_size(path) != 0) {
            elfdwarf::opened_file_t opened = elfdwarf::open_file_from_path(path);
            // Every byte is read, front to back.
            opened.mapping.prefetch();
            bytes = opened.view.bytes;
            files.push_back(std::move(opened.mapping));
        }
        // Records read before a problem still become entries. Each file's
        // queue is processed under its own protection, so a file whose
        // records cannot be placed (a move of unknown code, a second file of
        // one process going back in time) is dropped alone and never handled
        // again with the next file.
        run_protected([&] { read_jitdump_file(bytes, records); });
        if (!run_protected([&] { records.process_pending_records(); })) {
            records.discard_pending();
        }
    }
    return std::move(records).take_map(std::move(files));
}

} // namespace vantor::jitdump
