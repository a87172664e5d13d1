/*
 * Builds a small shared library with nested inlined functions, processes it as a capture's image,
 * then reads the stored entry back and prints it. The assertions cover only that processing gave a
 * result with one record; the symbols, opcodes and XML files go to standard output for a person to
 * read.
 */
#include <gtest/gtest.h>

#include <iostream>

#include "elf_fixtures.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "image_metadata_test_support.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor::elfdwarf {
namespace {

TEST(smoke, gcc_shared_object)
{
    testing::capture_fixture_t capture;
    // leaf is inlined twice into mid, and mid into top, so top's code carries two levels of
    // inlining.
    const char* source = R"(
static inline __attribute__((always_inline)) int leaf(int x) { return x * 3 + 1; }
static inline __attribute__((always_inline)) int mid(int x) { return leaf(x) + leaf(x + 1); }
int top(int x) { return mid(x) * 2; }
int other(int x) { return x ? top(x - 1) : 0; }
)";
    testing::build(capture.layout.images_directory(), "smoke.c", source, "libsmoke.so",
                   "gcc-12 -g -O2 -fPIC -shared -fno-reorder-blocks-and-partition -o {out} {src}");
    // The build ran in the images directory, so its source is removed before that directory is
    // processed.
    std::filesystem::remove(capture.image("smoke.c"));
    std::vector<std::string> events;
    vantor::testing::recording_progress_monitor_t monitor(events);
    image_progress_t progress(monitor);
    const auto result =
        process_capture_images(capture.layout, {"libsmoke.so"}, true, false, progress, [] { return false; });
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 1u);
    for (const auto& e : events) {
        std::cout << e << "\n";
    }
    const auto entry = analysis::images::testing::read_entry(capture.entry("libsmoke.so"));
    std::cout << entry.header.target_triple << " " << entry.header.target_features << "\n";
    for (const auto& s : entry.symbols) {
        std::cout << std::hex << s.record.address << " " << std::dec << s.record.size << " " << s.record.names.name
                  << " " << s.record.aliases.size() << "\n";
        for (const auto& r : s.regions) {
            // Positions count from the start of their region, so the printed offsets begin again
            // with each region of a symbol.
            for (const auto& o : r.opcodes) {
                std::cout << "   +" << o.pos << " " << o.size << " outer " << o.outer_source_line << " inner "
                          << o.inner_source_line << " inl " << o.inlined_subroutine_uid << " cfa " << o.cfa << "\n";
            }
        }
    }
    std::cout << testing::read_text_file(capture.entry("libsmoke.so") / "inlines.xml") << "\n";
    std::cout << testing::read_text_file(capture.entry("libsmoke.so") / "sources.xml") << "\n";
}

} // namespace
} // namespace vantor::elfdwarf
