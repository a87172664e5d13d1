// The extractor's decisions that depend on the kind of image: its ELF type,
// kernel names, bare-metal addresses and the DWARF option.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "elf_fixtures.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "image_metadata_test_support.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor::elfdwarf {
namespace {

using namespace testing;
using analysis::images::testing::read_entry;

// The attributes fix the shape whatever the optimizer prefers: twice has no code of its own and is
// inlined into foo two times, while foo stays a function that start calls.
constexpr const char* source = R"(
static inline __attribute__((always_inline)) int twice(int x) { return x * 2 + 1; }
__attribute__((noinline)) int foo(int x) { return twice(x) + twice(x + 3); }
int start(void) { return foo(3); }
)";

// Copies what the tests look at out of the run, which ends with process_with.
struct outcome_t {
    std::optional<std::vector<processed_image_t>> result;
    std::vector<std::string> warnings;
};

outcome_t process_with(const capture_fixture_t& capture, const std::string& name, bool use_debug_info = true,
                       bool bare_metal = false)
{
    // The callback never asks to cancel, so an image that is not processed must have failed for a
    // reason of its own, and that shows up in the warnings.
    const run_t run(
        capture, {name}, [] { return false; }, use_debug_info, bare_metal);
    return {run.result, run.warnings()};
}

// Bare-metal code starts at its entry point: the first instruction of its code.
constexpr const char* bare_metal_source = R"(
int foo(int x);
int start(void) { return foo(3); }
static inline __attribute__((always_inline)) int twice(int x) { return x * 2 + 1; }
__attribute__((noinline)) int foo(int x) { return twice(x) + twice(x + 3); }
)";

std::filesystem::path compile(const capture_fixture_t& capture, const std::string& name, const std::string& command,
                              const char* code = source)
{
    // Builds in the capture's own directory and then copies the result to where the capture
    // expects its images. In the command {src} and {out} are placeholders for the two paths.
    const auto built = build(capture.directory.path(), "source.c", code, name, command);
    std::filesystem::copy_file(built, capture.image(name), std::filesystem::copy_options::overwrite_existing);
    return capture.image(name);
}

TEST(extractor_cases, elf_types_and_kernel_names)
{
    capture_fixture_t capture;
    // A relocatable object is accepted only as a kernel module.
    compile(capture, "x.o", "gcc-12 -g -O2 -c {src} -o {out}");
    const outcome_t object = process_with(capture, "x.o");
    // Exactly one warning: the failure is reported once. The quoted name in the message is empty
    // here, unlike in the core file's message further down.
    ASSERT_EQ(object.warnings.size(), 1u);
    EXPECT_EQ(object.warnings[0], "Failed to process \"\" due to ELF/DWARF exception: Only kernel modules can be rel "
                                  "layout, all others must be EXEC/DYN");

    // With -ffunction-sections each function lands in a section such as .text.foo, while the
    // second build leaves them all in .text. The two modules differ in nothing else.
    compile(capture, "x.ko", "gcc-12 -g -O2 -ffunction-sections -c {src} -o {out}");
    compile(capture, "x.ko.text", "gcc-12 -g -O2 -c {src} -o {out}");
    // The renaming gives the second object a name ending in .ko, without which it would be refused
    // like x.o above.
    std::filesystem::rename(capture.image("x.ko.text"), capture.image("y.ko"));
    EXPECT_TRUE(process_with(capture, "x.ko").warnings.empty());
    EXPECT_TRUE(process_with(capture, "y.ko").warnings.empty());
    const auto module = read_entry(capture.entry("y.ko"));
    EXPECT_TRUE(module.header.absolute_addresses);
    EXPECT_FALSE(module.symbols.empty());
    // Functions in their own sections: only ".text" counts in a module.
    EXPECT_TRUE(read_entry(capture.entry("x.ko")).symbols.empty());

    // vmlinux by prefix is a kernel image; a shared object named *.ko a module.
    compile(capture, "vmlinux.so", "gcc-12 -g -O2 -fPIC -shared -o {out} {src}");
    compile(capture, "a.ko", "gcc-12 -g -O2 -fPIC -shared -o {out} {src}");
    compile(capture, "libplain.so", "gcc-12 -g -O2 -fPIC -shared -o {out} {src}");
    // All three are built by the same command from the same source, so a difference in their
    // headers can come from the file name alone.
    for (const char* name : {"vmlinux.so", "a.ko", "libplain.so"}) {
        ASSERT_TRUE(process_with(capture, name).warnings.empty()) << name;
        EXPECT_EQ(read_entry(capture.entry(name)).header.absolute_addresses, std::string(name) != "libplain.so")
            << name;
    }

    // A core file is no image.
    std::ifstream plain(capture.image("libplain.so"), std::ios::binary);
    std::vector<std::uint8_t> core{std::istreambuf_iterator<char>(plain), std::istreambuf_iterator<char>()};
    // Offset 0x10 of an ELF header is the low byte of its type in this little-endian file. 4 is
    // the type of a core file, and the rest of the image stays intact, so nothing but the type can
    // cause the refusal.
    core[0x10] = 4;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the image is processed.
    std::ofstream(capture.image("core.so"), std::ios::binary)
        .write(reinterpret_cast<const char*>(core.data()), static_cast<std::streamsize>(core.size()));
    const outcome_t core_outcome = process_with(capture, "core.so");
    ASSERT_EQ(core_outcome.warnings.size(), 1u);
    EXPECT_EQ(core_outcome.warnings[0],
              "Failed to process \"core.so\" due to ELF/DWARF exception: Unknown ELF header type: 4");
}

TEST(extractor_cases, bare_metal_images_run_at_their_link_addresses)
{
    capture_fixture_t capture;
    const std::string object = "clang-14 --target=aarch64-none-elf -g -O2 -ffreestanding -c {src} -o {out}.o && ";
    // The two links differ only in --emit-relocs, which keeps relocations in the linked file.
    compile(capture, "fixed.elf", object + "ld.lld -static -e start {out}.o -o {out}", bare_metal_source);
    compile(capture, "relocated.elf", object + "ld.lld -static -e start --emit-relocs {out}.o -o {out}",
            bare_metal_source);
    ASSERT_TRUE(process_with(capture, "fixed.elf", true, true).warnings.empty());
    ASSERT_TRUE(process_with(capture, "relocated.elf", true, true).warnings.empty());
    // Without relocations the code can run only where it was linked, so its addresses count as
    // run-time ones; the image that kept its relocations may be moved, so its addresses do not.
    EXPECT_TRUE(read_entry(capture.entry("fixed.elf")).header.absolute_addresses);
    EXPECT_FALSE(read_entry(capture.entry("relocated.elf")).header.absolute_addresses);
    // Not a bare-metal capture: addresses are never taken as run-time ones.
    // (A capture is of one kind, so the entry's reuse test does not look at
    // the option; the entry is made anew here.)
    std::filesystem::remove_all(capture.entry("fixed.elf"));
    ASSERT_TRUE(process_with(capture, "fixed.elf", true, false).warnings.empty());
    EXPECT_FALSE(read_entry(capture.entry("fixed.elf")).header.absolute_addresses);
}

TEST(extractor_cases, without_debug_information_only_symbols_and_instructions)
{
    capture_fixture_t capture;
    compile(capture, "libfoo.so", "gcc-12 -g -O2 -fPIC -shared -o {out} {src}");
    // The image is still compiled with -g, so it is the option that leaves the debug information
    // unread, not its absence.
    ASSERT_TRUE(process_with(capture, "libfoo.so", false).warnings.empty());
    const auto entry = read_entry(capture.entry("libfoo.so"));
    EXPECT_FALSE(entry.header.dwarf_processed);
    EXPECT_FALSE(entry.symbols.empty());
    // Counted because the expectations inside the loops would also hold for an entry without a
    // single opcode.
    std::size_t opcodes = 0;
    for (const auto& symbol : entry.symbols) {
        EXPECT_EQ(symbol.record.stack_frame_size, 0u);
        EXPECT_FALSE(symbol.record.source_line_mapping.has_value());
        for (const auto& region : symbol.regions) {
            for (const auto& opcode : region.opcodes) {
                ++opcodes;
                // Default-made values stand for "nothing recorded": no line, no inlined subroutine
                // and no frame location.
                EXPECT_EQ(opcode.outer_source_line, analysis::images::source_line_t{});
                EXPECT_EQ(opcode.inlined_subroutine_uid, analysis::images::inlined_subroutine_uid_t::unknown_name);
                EXPECT_EQ(opcode.cfa, analysis::images::frame_location_t{});
            }
        }
    }
    EXPECT_GT(opcodes, 10u);
    // The file of inlined names is written even when there are none, as a root element without
    // children.
    EXPECT_EQ(read_text_file(capture.entry("libfoo.so") / "inlines.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><inlines version=\"1\"/>");
}

} // namespace
} // namespace vantor::elfdwarf
