// The XML documents the library reads, each written under its own name into
// a scratch directory and read by its reader as the library reads it: the
// capture's captured.xml, session.xml, events.xml and counters.xml (the
// first three also made into the capture's properties, as generation does),
// the database's metadata documents, and a qerb capture's qerb-trace.xml.
// Only the failures the readers document may leave: codec_exception_t,
// assertion_failure_t, qerb_exception_t for qerb-trace.xml, the file-system
// error of a JIT dump path that cannot be made canonical, and the
// std::system_error of a kernel symbol address beyond 64 bits. A sanitizer
// report, any other exception or an allocation beyond the limit is a
// finding.
//
// Input: byte 0 chooses the document (its value modulo the number of kinds,
// in the order of `kinds` below); the rest is the document.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>

#include "analysis/analysis_options.hpp"
#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_devices_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_executable_paths_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "core/assertion_failure.hpp"
#include "core/capture_layout.hpp"
#include "core/codec_error.hpp"
#include "core/logging/logging.hpp"
#include "core/xml/counters_xml.hpp"
#include "core/xml/events_xml.hpp"
#include "fuzz_files.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/session_xml.hpp"
#include "ozqformat/xml/captured_xml.hpp"
#include "qerb/analysis/qerb_exception.hpp"
#include "qerb/analysis/qerb_trace_xml.hpp"

namespace {

using namespace vantor;
namespace fs = std::filesystem;
namespace dbread = vantor::analysis::db::read;

struct kind_t {
    const char* file_name;
    void (*read)(const fs::path& directory);
};

ozqformat::xml::captured_xml_t perf_capture()
{
    ozqformat::xml::captured_xml_t captured;
    captured.protocol.type = ozqformat::xml::capture_protocol_type_t::perf;
    captured.protocol.protocol = 965;
    return captured;
}

// The kernel symbols reader retries an unreadable document for a while: a
// clock that has always run out answers at once.
std::chrono::steady_clock::time_point late_clock()
{
    static std::chrono::steady_clock::time_point now{};
    now += std::chrono::hours(1);
    return now;
}

const kind_t kinds[] = {
    {"captured.xml",
     [](const fs::path& directory) {
         const ozqformat::xml::captured_xml_t captured = ozqformat::xml::load_captured_xml(directory / "captured.xml");
         vantor::xml::counters_xml_t counters;
         ozqformat::capture::detail::make_capture_xml_properties(captured, counters, {});
     }},
    {"session.xml",
     [](const fs::path& directory) {
         const analysis::capture_directory_t capture{directory};
         ozqformat::capture::load_session_parameters(capture, {});
         ozqformat::capture::update_session_xml(directory / "session.xml", {"found.so"});
     }},
    {"events.xml",
     [](const fs::path& directory) {
         const vantor::xml::events_xml_t events = vantor::xml::read_events_xml_file(directory / "events.xml");
         vantor::xml::counters_xml_t counters;
         ozqformat::capture::detail::make_capture_xml_properties(perf_capture(), counters, events);
     }},
    {"counters.xml",
     [](const fs::path& directory) {
         vantor::xml::counters_xml_t counters = vantor::xml::read_counters_xml_file(directory / "counters.xml");
         ozqformat::capture::detail::make_capture_xml_properties(perf_capture(), counters, {});
     }},
    {"state.xml", [](const fs::path& directory) { dbread::read_state_metadata(directory); }},
    {"counters.xml", [](const fs::path& directory) { dbread::read_counters_metadata(directory); }},
    {"devices.xml", [](const fs::path& directory) { dbread::read_device_metadata(directory); }},
    {"executable_paths.xml", [](const fs::path& directory) { dbread::read_executable_paths_metadata(directory); }},
    {"kernel-symbols.xml",
     [](const fs::path& directory) {
         const dbread::kernel_symbols_metadata_t symbols = dbread::read_kernel_symbols_metadata(directory, late_clock);
         // The name index and the lookups the reports make.
         (void)symbols.resolve();
         for (const auto& [vm, table] : symbols.symbols_by_vm()) {
             (void)symbols.find_containing_symbol(vm, 0x1000);
         }
     }},
    {"virtual-machines.xml", [](const fs::path& directory) { dbread::read_virtual_machines_metadata(directory); }},
    {"applications.xml", [](const fs::path& directory) { dbread::read_applications_metadata(directory); }},
    {"warnings.xml", [](const fs::path& directory) { dbread::read_warnings_metadata(directory); }},
    {"qerb-trace.xml",
     [](const fs::path& directory) { qerb::analysis::read_qerb_trace_xml(directory / "qerb-trace.xml"); }},
};

constexpr std::size_t kind_count = sizeof kinds / sizeof kinds[0];

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Made before the first input: made during it, its allocations outlive
    // the input, and libFuzzer runs the input once more to look for a leak.
    fuzz::scratch_directory_t::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    logging::global_min_level.store(logging::log_level_t::fatal);
    const kind_t& kind = kinds[data[0] % kind_count];
    // Only this document is there: a reader never sees another kind's file.
    fuzz::scratch_directory_t& scratch = fuzz::scratch_directory_t::instance();
    scratch.clear();
    scratch.write(kind.file_name, fuzz::bytes_t(data + 1, size - 1));
    const fs::path& directory = scratch.path();
    try {
        kind.read(directory);
    } catch (const codec_exception_t&) {
    } catch (const assertion_failure_t&) {
    } catch (const qerb::analysis::qerb_exception_t&) {
        if (kind.read != kinds[kind_count - 1].read) {
            throw;
        }
    } catch (const fs::filesystem_error&) {
        // A JIT dump path of session.xml that cannot be made canonical.
        if (std::string_view(kind.file_name) != "session.xml") {
            throw;
        }
    } catch (const std::system_error&) {
        // A kernel symbol address beyond 64 bits.
        if (std::string_view(kind.file_name) != "kernel-symbols.xml") {
            throw;
        }
    }
    return 0;
}
