// Reading captured.xml with 10,000 counters, and writing and reading
// warnings.xml with 100,000 warnings, in documents per second.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "core/warning.hpp"
#include "ozqformat/xml/captured_xml.hpp"
#include "temporary_directory.hpp"

namespace {

using scratch_directory_t = vantor::testing::temporary_directory_t;

// Builds the document as text, one counter element per line. The same number goes into the key,
// type, name and event, so for i = 10 the key is 10 and the event is 0x10, the decimal digits
// simply placed after the prefix. No escaping is needed, as the inserted text is digits only.
std::string captured_xml_text(int counter_count)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<captured version=\"1\" type=\"perf\" protocol=\"965\" created=\"1700000000\">\n"
                       "<target name=\"board\" os=\"Linux\" sample_rate=\"1000\" cores=\"8\" supports_live=\"yes\"/>\n"
                       "<counters>\n";
    for (int i = 0; i < counter_count; ++i) {
        const std::string n = std::to_string(i);
        text += "<counter key=\"" + n + "\" type=\"ARMv8_Cortex_A76_cnt" + n + "\" title=\"Core\" name=\"Event " + n +
                "\" class=\"delta\" display=\"accumulate\" units=\"events\" multiplier=\"1.5\" event=\"0x" + n +
                "\" cores=\"8\" per_cpu=\"yes\" color=\"0x00ff00\" description=\"Counts event " + n + "\"/>\n";
    }
    return text + "<spe key=\"1\" id=\"spe0\"/></counters>\n</captured>\n";
}

void load_captured_xml(benchmark::State& state)
{
    scratch_directory_t directory;
    const auto path = directory.path() / "captured.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first load.
    std::ofstream(path) << captured_xml_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto model = vantor::ozqformat::xml::load_captured_xml(path);
        benchmark::DoNotOptimize(model.counters.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

// Each text carries its own number, so the warnings are all different, while the titles repeat
// after 97. Category and severity both follow i % 3 and so move together: i = 4 gives "Image 4",
// category 10 and severity 1.
std::set<vantor::warning_t> many_warnings(int count)
{
    std::set<vantor::warning_t> warnings;
    for (int i = 0; i < count; ++i) {
        // The ampersand in the text has to be escaped in XML, so escaping is part of the work
        // measured.
        warnings.insert({"Image " + std::to_string(i % 97),
                         "Attached image 'lib" + std::to_string(i) + ".so' could not be read & was skipped",
                         static_cast<vantor::warning_category_t>(9 + i % 3),
                         static_cast<vantor::warning_severity_t>(i % 3)});
    }
    return warnings;
}

void write_warnings_xml(benchmark::State& state)
{
    scratch_directory_t directory;
    const auto warnings = many_warnings(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A new writer per iteration, so each save covers this set alone and adding the warnings
        // is timed along with saving.
        vantor::analysis::db::write::warnings_metadata_writer_t writer;
        for (const auto& warning : warnings) {
            writer.add_warning(warning);
        }
        writer.save(directory.path());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * warnings.size()));
}

void read_warnings_xml(benchmark::State& state)
{
    scratch_directory_t directory;
    const auto warnings = many_warnings(static_cast<int>(state.range(0)));
    vantor::analysis::db::write::warnings_metadata_writer_t writer;
    for (const auto& warning : warnings) {
        writer.add_warning(warning);
    }
    // Saved once before the loop; the reads then find the same file each time.
    writer.save(directory.path());
    for (auto _ : state) {
        const auto read = vantor::analysis::db::read::read_warnings_metadata(directory.path());
        // Comparing the count with the set's size shows whether any warning was dropped on the way
        // through the file, and it also uses the result of the read.
        if (read.size() != warnings.size()) {
            state.SkipWithError("warnings lost");
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * warnings.size()));
}

} // namespace

// The argument reaches the function as state.range(0); ArgName only labels it in the output.
BENCHMARK(load_captured_xml)->ArgName("counters")->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(write_warnings_xml)->ArgName("warnings")->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(read_warnings_xml)->ArgName("warnings")->Arg(100'000)->Unit(benchmark::kMillisecond);
