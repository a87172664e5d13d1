// Damaged and hostile images: each gets a record or its "Failed to process"
// warning, never a crash, a hang or an allocation sized by what it claims.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/images/name_files.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "image_metadata_test_support.hpp"
#include "recording_progress_monitor.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/elf_dwarf_writer.hpp"

namespace vantor::elfdwarf {
namespace {

using namespace testing;
using bytes_t = std::vector<std::uint8_t>;
using vantor::testing::elf::joined;

constexpr const char* seed_source = R"(
extern int ext(int);
static inline __attribute__((always_inline)) int twice(int x) { return x * 2 + 1; }
__attribute__((noinline)) int foo(int x) { return twice(x) + twice(x + 3) + ext(x); }
int bar(int x) { return x > 0 ? foo(x - 1) : 7; }
)";

bytes_t bytes_of(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const bytes_t& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ELF32 and ELF64 header and section-table fields, by offset.
struct elf_layout_t {
    bool is_64;
    std::uint64_t shoff_at, shentsize_at, shnum_at, shstrndx_at;
    std::uint64_t sh_type, sh_offset, sh_size, sh_link, sh_entsize, field_size;
};
constexpr elf_layout_t elf64{true, 0x28, 0x3a, 0x3c, 0x3e, 4, 24, 32, 40, 56, 8};
constexpr elf_layout_t elf32{false, 0x20, 0x2e, 0x30, 0x32, 4, 16, 20, 24, 36, 4};

struct elf_t {
    bytes_t bytes;
    const elf_layout_t& layout = bytes.at(4) == 2 ? elf64 : elf32;
    bool big_endian = bytes.at(5) == 2;

    // The bit position of byte i of a field of `size` bytes.
    std::uint64_t shift(std::uint64_t i, std::uint64_t size) const { return 8 * (big_endian ? size - 1 - i : i); }
    std::uint64_t get(std::uint64_t at, std::uint64_t size) const
    {
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < size; ++i) {
            value |= std::uint64_t{bytes.at(at + i)} << shift(i, size);
        }
        return value;
    }
    void set(std::uint64_t at, std::uint64_t size, std::uint64_t value)
    {
        for (std::uint64_t i = 0; i < size; ++i) {
            bytes.at(at + i) = static_cast<std::uint8_t>(value >> shift(i, size));
        }
    }
    std::uint64_t section_count() const { return get(layout.shnum_at, 2); }
    std::uint64_t section_at(std::uint64_t index) const
    {
        return get(layout.shoff_at, layout.field_size) + index * get(layout.shentsize_at, 2);
    }
    std::uint64_t section_field(std::uint64_t index, std::uint64_t field, std::uint64_t size) const
    {
        return get(section_at(index) + field, size);
    }
    void set_section_field(std::uint64_t index, std::uint64_t field, std::uint64_t size, std::uint64_t value)
    {
        set(section_at(index) + field, size, value);
    }
    std::string section_name(std::uint64_t index) const
    {
        const std::uint64_t strings = section_field(get(layout.shstrndx_at, 2), layout.sh_offset, layout.field_size);
        const auto* name = reinterpret_cast<const char*>(&bytes.at(strings + get(section_at(index), 4)));
        return name;
    }
    std::uint64_t section(const std::string& name) const
    {
        for (std::uint64_t i = 0; i < section_count(); ++i) {
            if (section_name(i) == name) {
                return i;
            }
        }
        throw std::runtime_error("no section " + name);
    }
};

// One image-processing run over a single image, and what it gave.
struct outcome_t {
    bool record = false;
    std::vector<std::string> warnings;
    std::string assertion; // an input-reachable assertion's text
    std::set<std::string> dwarf_warnings; // of the record's entry
    std::size_t source_files = 0; // of the record's entry, named by its DWARF
};

class hostile_images : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        seeds_ = new std::map<std::string, bytes_t>();
        capture_fixture_t builder;
        const std::pair<const char*, const char*> commands[] = {
            {"x86_64", "gcc-12 -g -O2 -fPIC -shared -o {out} {src}"},
            {"aarch64", "clang-14 --target=aarch64-linux-gnu -g -O2 -fPIC -c {src} -o {out}.o && "
                        "ld.lld -shared -nostdlib {out}.o -o {out}"},
            {"thumb", "clang-14 --target=armv7a-linux-gnueabihf -mthumb -g -O2 -fPIC -c {src} -o {out}.o && "
                      "ld.lld -shared -nostdlib {out}.o -o {out}"},
            // Frames in .debug_frame alone (a version 4 CIE), and in a
            // big-endian object.
            {"aarch64_debug_frame", "clang-14 --target=aarch64-linux-gnu -g -O2 -fPIC -fno-asynchronous-unwind-tables "
                                    "-c {src} -o {out}.o && ld.lld -shared -nostdlib {out}.o -o {out}"},
            {"aarch64_be", "clang-14 --target=aarch64_be-linux-gnu -g -O2 -fPIC -c {src} -o {out}.o && "
                           "ld.lld -shared -nostdlib {out}.o -o {out}"},
            // A kernel module: relocatable, its frames relocated as LLVM reads them.
            {"aarch64_module", "clang-14 --target=aarch64-linux-gnu -g -O2 -fno-asynchronous-unwind-tables -c {src} "
                               "-o {out}"},
            // Relocatable too, its relocations without addends (SHT_REL), and
            // compact (SHT_CREL; LLVM 19 reads the DWARF 4 of such objects,
            // and leaves their DWARF 5 string offsets unrelocated).
            {"arm_module", "clang-14 --target=armv7a-linux-gnueabihf -g -O2 -c {src} -o {out}"},
            {"x86_64_crel_module", "clang-19 --target=x86_64-linux-gnu -g -gdwarf-4 -O2 -c "
                                   "-Wa,--crel,--allow-experimental-crel {src} -o {out}"},
        };
        for (const auto& [name, command] : commands) {
            (*seeds_)[name] = bytes_of(build(builder.directory.path(), "seed.c", seed_source, name, command));
        }
    }
    static void TearDownTestSuite()
    {
        delete seeds_;
        seeds_ = nullptr;
    }

    static const bytes_t& seed(const std::string& name) { return seeds_->at(name); }

    // Processes `bytes` as the capture's only image, within a time limit.
    outcome_t process(const bytes_t& bytes, bool use_debug_info = true, const std::string& name = "image.so")
    {
        write_bytes(capture_.image(name), bytes);
        std::vector<std::string> events;
        vantor::testing::recording_progress_monitor_t monitor(events);
        image_progress_t progress(monitor);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool timed_out = false;
        outcome_t outcome;
        try {
            const auto result =
                process_capture_images(capture_.layout, {name}, use_debug_info, false, progress, [&] {
                    timed_out = timed_out || std::chrono::steady_clock::now() > deadline;
                    return timed_out;
                });
            outcome.record = result && result->size() == 1;
            if (outcome.record) {
                for (const warning_t& warning : analysis::db::read::read_warnings_metadata(capture_.entry(name))) {
                    outcome.dwarf_warnings.insert(warning.text);
                }
                // The image itself is the first "source".
                outcome.source_files =
                    analysis::images::read_sources_xml(capture_.entry(name) / analysis::images::sources_file_name)
                        .size() -
                    1;
            }
        } catch (const assertion_failure_t& failure) {
            outcome.assertion = failure.what();
        }
        EXPECT_FALSE(timed_out) << "image processing ran past its time limit";
        for (const auto& event : events) {
            if (event.starts_with("warning ")) {
                outcome.warnings.push_back(event.substr(8));
            }
        }
        if (outcome.assertion.empty()) {
            EXPECT_TRUE(outcome.record || !outcome.warnings.empty()) << "neither a record nor a warning";
        }
        return outcome;
    }

    capture_fixture_t capture_;
    vantor::testing::allocation_guard_t allocations_;

private:
    static std::map<std::string, bytes_t>* seeds_;
};

std::map<std::string, bytes_t>* hostile_images::seeds_ = nullptr;

bytes_t assemble(const capture_fixture_t& capture, const std::string& name, const std::string& assembly,
                 const std::string& triple = "x86_64")
{
    return bytes_of(build(capture.directory.path(), name + ".s", assembly, name,
                          "llvm-mc-19 -filetype=obj -triple=" + triple +
                              " {src} -o {out}.o && ld.lld -shared {out}.o -o {out}"));
}

TEST_F(hostile_images, damaged_headers_tables_and_notes)
{
    struct case_t {
        const char* name;
        std::function<void(elf_t&)> damage;
        const char* warning; // what the warning says after the file name, or null for a record
    };
    const case_t cases[] = {
        {"truncated ELF header", [](elf_t& e) { e.bytes.resize(40); }, ""},
        {"section table past the end", [](elf_t& e) { e.set(e.layout.shoff_at, 8, e.bytes.size() + 64); }, ""},
        {"huge section count", [](elf_t& e) { e.set(e.layout.shnum_at, 2, 0xffff); }, ""},
        // The DWARF reader passes over a section it cannot read: the image
        // gets its record without what that section held.
        {"debug section past the end",
         [](elf_t& e) { e.set_section_field(e.section(".debug_info"), e.layout.sh_offset, 8, ~std::uint64_t{0} - 8); },
         nullptr},
        {"code past the end",
         [](elf_t& e) { e.set_section_field(e.section(".text"), e.layout.sh_offset, 8, e.bytes.size() - 8); },
         "section contents lie outside the file"},
        {"huge symbol table",
         [](elf_t& e) { e.set_section_field(e.section(".symtab"), e.layout.sh_size, 8, std::uint64_t{24} << 32); }, ""},
        {"note descsz 0xFFFFFFFF",
         [](elf_t& e) {
             const auto note = e.section_field(e.section(".note.gnu.build-id"), e.layout.sh_offset, 8);
             e.set(note + 4, 4, 0xFFFFFFFF);
         },
         "GNU build ID data too short"},
        {"note namesz 0xFFFFFFFF",
         [](elf_t& e) {
             const auto note = e.section_field(e.section(".note.gnu.build-id"), e.layout.sh_offset, 8);
             e.set(note, 4, 0xFFFFFFFF);
         },
         nullptr},
        {"a symbol past its section",
         [](elf_t& e) {
             const auto text = e.section(".text");
             e.set_section_field(text, e.layout.sh_size, 8, e.section_field(text, e.layout.sh_size, 8) - 4);
         },
         "symbol_end <= section_end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        elf_t elf{seed("x86_64")};
        c.damage(elf);
        const outcome_t outcome = process(elf.bytes);
        EXPECT_EQ(outcome.assertion, "");
        if (c.warning == nullptr) {
            EXPECT_TRUE(outcome.record);
            EXPECT_TRUE(outcome.warnings.empty());
            continue;
        }
        EXPECT_FALSE(outcome.record);
        ASSERT_EQ(outcome.warnings.size(), 1u);
        EXPECT_TRUE(outcome.warnings[0].starts_with("Failed to process \"image.so\" due to ELF/DWARF exception: "))
            << outcome.warnings[0];
        EXPECT_TRUE(outcome.warnings[0].ends_with(c.warning)) << outcome.warnings[0];
    }
    EXPECT_LT(allocations_.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

// A function with one inlined subroutine whose references form cycles, and
// (when `nesting` is non-zero) a tree of that many nested lexical blocks.
// Found by the apk fuzz target: LLVM allocated what a compressed debug
// section's header claimed (0x1a00000001 bytes) before decompressing it.
TEST_F(hostile_images, a_compressed_section_claiming_more_than_it_can_hold)
{
    const std::filesystem::path compressed = capture_.directory.path() / "compressed.so";
    write_bytes(compressed, seed("x86_64"));
    run("llvm-objcopy-19 --compress-debug-sections=zlib " + shell_quoted(compressed));
    elf_t elf{bytes_of(compressed)};
    EXPECT_TRUE(process(elf.bytes).record) << "sound compressed sections";

    const std::uint64_t info = elf.section(".debug_info");
    const std::uint64_t data = elf.section_field(info, elf.layout.sh_offset, 8);
    const std::uint64_t size = elf.section_field(info, elf.layout.sh_size, 8);
    elf.set(data + 8, 8, 0x1a00000001); // ch_size of the ELF64 compression header
    const outcome_t outcome = process(elf.bytes);
    EXPECT_FALSE(outcome.record);
    ASSERT_EQ(outcome.warnings.size(), 1u);
    EXPECT_TRUE(outcome.warnings[0].ends_with("Compressed section .debug_info claims 111669149697 bytes, more than its " +
                                              std::to_string(size) + " bytes can hold"))
        << outcome.warnings[0];

    // Any section flagged compressed is decompressed, whatever its type: the
    // fuzzer's image flagged its .gnu.hash.
    elf_t hash{seed("x86_64")};
    const std::uint64_t gnu_hash = hash.section(".gnu.hash");
    constexpr std::uint64_t sh_flags = 8;
    hash.set_section_field(gnu_hash, sh_flags, 8, hash.section_field(gnu_hash, sh_flags, 8) | 0x800);
    const std::uint64_t hash_data = hash.section_field(gnu_hash, hash.layout.sh_offset, 8);
    hash.set(hash_data, 4, 1); // ch_type: zlib
    hash.set(hash_data + 8, 8, 0x1a00000001);
    const outcome_t flagged = process(hash.bytes);
    EXPECT_FALSE(flagged.record);
    ASSERT_EQ(flagged.warnings.size(), 1u);
    EXPECT_TRUE(flagged.warnings[0].find("Compressed section .gnu.hash claims 111669149697 bytes") != std::string::npos)
        << flagged.warnings[0];
    EXPECT_LT(allocations_.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

std::string dwarf_assembly(int nesting)
{
    std::string text = R"(
    .text
    .globl f
    .type f,@function
f:
    nop
    nop
    ret
    .size f, .-f
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x1d, 0, 0x31, 0x13, 0x47, 0x13, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 4, 0x1d, 0, 0x31, 0x13, 0x47, 0x13, 0, 0
    .byte 5, 0x0b, 1, 0, 0
    .byte 0
    .section .debug_info,"",@progbits
.Lcu:
    .long .Lend - .Lstart
.Lstart:
    .short 4
    .long 0
    .byte 8
    .byte 1
    .asciz "cycles.c"
    .quad f
    .long 3
    .byte 2
    .asciz "f"
    .quad f
    .long 3
.La:
    .byte 3
    .long .Lb - .Lcu
    .long .La - .Lcu
    .quad f
    .long 1
.Lb:
    .byte 4
    .long .La - .Lcu
    .long .Lb - .Lcu
)";
    if (nesting > 0) {
        text += "    .rept " + std::to_string(nesting) + "\n    .byte 5\n    .endr\n    .fill " +
                std::to_string(nesting) + ", 1, 0\n";
    }
    text += "    .byte 0\n    .byte 0\n.Lend:\n";
    return text;
}

TEST_F(hostile_images, reference_cycles_and_deep_entry_trees)
{
    const outcome_t cyclic = process(assemble(capture_, "cycles", dwarf_assembly(0)));
    EXPECT_TRUE(cyclic.record);
    EXPECT_EQ(cyclic.assertion, "");

    // LLVM's own address walk recurses once per level; this tree is
    // refused before any such walk.
    const outcome_t refused = process(assemble(capture_, "deep", dwarf_assembly(100'000)));
    EXPECT_FALSE(refused.record);
    ASSERT_EQ(refused.warnings.size(), 1u);
    EXPECT_EQ(refused.warnings[0], "Failed to process \"image.so\" due to ELF/DWARF exception: DWARF entries nested "
                                   "deeper than 4096 levels");

    EXPECT_TRUE(process(assemble(capture_, "shallow", dwarf_assembly(4'000))).record);
    EXPECT_LT(allocations_.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

// Two functions, f and g, and f's unit; then `more` (the units after it).
std::string units_after_f(const std::string& more)
{
    return functions_f_and_g + R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x2e, 0, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 3, 0x34, 0, 0x02, 0x18, 0, 0
    .byte 0
    .section .debug_info,"",@progbits
.La:
    .long .La_end - .La_start
.La_start:
    .short 4
    .long 0
    .byte 8
    .byte 1
    .asciz "f.c"
    .quad f
    .long 2
    .byte 2
    .asciz "f"
    .quad f
    .long 2
    .byte 0
.La_end:
)" + more;
}

// g's unit, with `children` below its unit entry.
std::string unit_of_g(const std::string& children)
{
    return ".Lb:\n    .long .Lb_end - .Lb_start\n.Lb_start:\n    .short 4\n    .long 0\n    .byte 8\n    .byte 1\n"
           "    .asciz \"g.c\"\n    .quad g\n    .long 2\n" +
           children + "    .byte 0\n.Lb_end:\n";
}

// A sound unit after g's, over g.
std::string unit_of_h()
{
    return ".Lc:\n    .long .Lc_end - .Lc_start\n.Lc_start:\n    .short 4\n    .long 0\n    .byte 8\n    .byte 1\n"
           "    .asciz \"h.c\"\n    .quad g\n    .long 2\n    .byte 0\n.Lc_end:\n";
}

// A sound type unit of version 4, its type at its unit entry.
std::string type_unit(const std::string& label)
{
    return ".Lt" + label + ":\n    .long .Lt" + label + "_end - .Lt" + label + "_start\n.Lt" + label +
           "_start:\n    .short 4\n    .long 0\n    .byte 8\n    .quad 0x123" + label +
           "\n    .long 23\n    .byte 1\n    .asciz \"t.c\"\n    .quad g\n    .long 2\n.Lt" + label + "_end:\n";
}

// g's unit by a table of its own: its unit entry's declaration, then
// `count` declarations of lexical blocks numbered down to 1, whose last one
// codes `count` entries.
std::string unit_of_g_from_descending_table(int count)
{
    const std::string n = std::to_string(count);
    return "    .section .debug_abbrev,\"\",@progbits\n.Ltable:\n    .uleb128 " + std::to_string(count + 1) +
           "\n    .byte 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0\n    .set code, " + n + "\n    .rept " + n +
           "\n    .uleb128 code\n    .byte 0x0b, 0, 0, 0\n    .set code, code - 1\n    .endr\n    .byte 0\n"
           "    .section .debug_info,\"\",@progbits\n.Lb:\n    .long .Lb_end - .Lb_start\n.Lb_start:\n    .short 4\n"
           "    .long .Ltable\n    .byte 8\n    .uleb128 " + std::to_string(count + 1) +
           "\n    .asciz \"g.c\"\n    .quad g\n    .long 2\n    .rept " + n + "\n    .byte 1\n    .endr\n    .byte 0\n"
           ".Lb_end:\n";
}

// g's unit as a DWARF 5 skeleton by a table of its own, whose header gives
// its split unit's id and whose unit entry gives `entry_id` in
// DW_AT_GNU_dwo_id.
std::string skeleton_of_g(const std::string& entry_id)
{
    return "    .section .debug_abbrev,\"\",@progbits\n.Lskeleton_table:\n"
           "    .byte 1, 0x4a, 0, 0xb1, 0x42, 0x07, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0\n    .byte 0\n"
           "    .section .debug_info,\"\",@progbits\n.Lb:\n    .long .Lb_end - .Lb_start\n.Lb_start:\n"
           "    .short 5\n    .byte 4, 8\n    .long .Lskeleton_table\n    .quad 0x1234\n    .byte 1\n    .quad " +
           entry_id + "\n    .asciz \"g.c\"\n    .quad g\n    .long 2\n.Lb_end:\n";
}

// g's unit by a table of its own: below its unit entry, a location of a
// block2 holding 11 bytes in big-endian order, then a location whose
// ULEB128 length, 2^64 - 11, leads back to its own code; all of it inside
// the 2,816 bytes that the length read little-endian covers.
std::string unit_of_g_hiding_a_loop()
{
    return R"(
    .section .debug_abbrev,"",@progbits
.Lloop_table:
    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 2, 0x34, 0, 0x02, 0x03, 0, 0
    .byte 3, 0x34, 0, 0x02, 0x09, 0, 0
    .byte 0
    .section .debug_info,"",@progbits
.Lb:
    .long .Lb_end - .Lb_start
.Lb_start:
    .short 4
    .long .Lloop_table
    .byte 8
    .byte 1
    .asciz "g.c"
    .quad g
    .long 2
    .byte 2
    .byte 0x00, 0x0b
    .fill 11, 1, 0
    .byte 3
    .byte 0xf5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01
    .fill 2816 - 22, 1, 0
    .byte 0
.Lb_end:
)";
}

// g's unit by a table of its own whose unit entry's code, 1, is written in
// two bytes (0x81 0x00), as the entry's code is; its first attribute names
// the line table at offset 1. Read one byte early, that offset reads as
// 0x100, where a table lies whose first extended opcode's length leads
// back to itself. The unit entry names a split object (`skeleton`), or its
// 200 children name one range list of 50 ranges, more than the image's
// size allows.
std::string unit_of_g_of_a_padded_code(bool skeleton)
{
    const std::string table = skeleton ? "    .byte 0x81, 0x00, 0x11, 0, 0x10, 0x17, 0xb0, 0x42, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0\n"
                                        : "    .byte 0x81, 0x00, 0x11, 1, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0\n"
                                          "    .byte 2, 0x0b, 0, 0x55, 0x17, 0, 0\n";
    const std::string entry = skeleton ? "    .asciz \"g.dwo\"\n    .quad g\n    .long 2\n"
                                       : "    .quad g\n    .long 2\n    .rept 200\n    .byte 2\n    .long .Lshared_list\n"
                                         "    .endr\n    .byte 0\n";
    const std::string line_header = R"(
    .short 4
    .long 2f - 1f
1:
    .byte 1, 1, 1, -5, 14, 13
    .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1
    .byte 0
    .asciz "g.c"
    .byte 0, 0, 0
    .byte 0
2:
)";
    return "    .section .debug_abbrev,\"\",@progbits\n.Lpadded_table:\n" + table + "    .byte 0\n" +
           R"(
    .section .debug_info,"",@progbits
.Lb:
    .long .Lb_end - .Lb_start
.Lb_start:
    .short 4
    .long .Lpadded_table
    .byte 8
    .byte 0x81, 0x00
    .long .Lgood_lines
)" + entry + R"(.Lb_end:
    .section .debug_line,"",@progbits
    .byte 0
.Lgood_lines:
    .long .Lgood_lines_end - .Lgood_lines - 4)" +
           line_header + R"(
    .byte 0, 9, 2
    .quad g
    .byte 2, 2
    .byte 0, 1, 1
.Lgood_lines_end:
    .p2align 8
.Lbad_lines:
    .long .Lbad_lines_end - .Lbad_lines - 4)" +
           line_header + R"(
    .byte 0, 0xf5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 4, 0
.Lbad_lines_end:
)" + (skeleton ? "" : "    .section .debug_ranges,\"\",@progbits\n.Lshared_list:\n    .rept 50\n    .quad 1, 2\n    .endr\n    .quad 0, 0\n");
}

// A DWARF64 unit of version 4 whose 64-bit length is `length`.
std::string unit_of_64_bit_length(const std::string& length)
{
    return ".Lc:\n    .long 0xffffffff\n    .quad " + length + "\n    .short 4\n    .quad 0\n    .byte 8\n    .byte 1\n"
           "    .asciz \"h.c\"\n    .quad g\n    .long 2\n    .byte 0\n";
}

// Entries and unit chains that LLVM would follow for ever: the unit is left
// out (a code LLVM reads at other widths than the screen), or the section cut
// before it (a unit chain that leads back), with a warning; the
// units before it keep their functions.
TEST_F(hostile_images, units_llvm_would_follow_for_ever)
{
    struct case_t {
        const char* name;
        std::string assembly;
        const char* warning;
        const char* triple = "x86_64";
    };
    const case_t cases[] = {
        // A child coded 2^32 + 3, which LLVM reads as 3 and the screen once
        // looked up at 64 bits, found nowhere, and passed: its location's
        // length, 2^64 - 16, sent LLVM back to it until memory ran out.
        {"a code of 33 bits",
         units_after_f(unit_of_g("    .byte 0x83, 0x80, 0x80, 0x80, 0x10\n"
                                 "    .byte 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01\n")),
         "DWARF unit entries run past their section"},
        // LLVM adds units until memory runs out.
        {"a unit whose length leads back to itself", units_after_f(unit_of_64_bit_length("-12")),
         "DWARF unit lengths lead back or past their section"},
        {"a unit whose length leads back to the unit before it",
         units_after_f(unit_of_g("") + unit_of_64_bit_length(".Lb - .Lc - 12")),
         "DWARF unit lengths lead back or past their section"},
        // Type units are listed with the others. LLVM refuses one whose
        // length leads back to itself (its type's offset cannot lie inside
        // it), or to offset 0, but not one leading back to a type unit
        // after the first.
        {"a type unit whose length leads back to the one before it",
         units_after_f(unit_of_g("") + "    .section .debug_types,\"\",@progbits\n" + type_unit("0") + type_unit("1") +
                       ".Lt2:\n    .long 0xffffffff\n    .quad .Lt1 - .Lt2 - 12\n    .short 4\n    .quad 0\n"
                       "    .byte 8\n    .quad 0x5678\n    .quad 39\n    .byte 0\n"),
         "DWARF unit lengths lead back or past their section"},
        // 3,000 entries coded 1 of a table of 3,000 declarations in
        // descending order, which LLVM searches from the start for each.
        {"entries of a large table out of order", units_after_f(unit_of_g_from_descending_table(3000)),
         "DWARF entries coded out of order, more than the image affords to search"},
        {"sound units", units_after_f(unit_of_g("")), nullptr},
        // A big-endian image whose block2 length, 11, read
        // little-endian (2,816) skips the entry after it: a location whose
        // length sends LLVM back to its own code for ever.
        {"a block2 length read in the object's byte order", units_after_f(unit_of_g_hiding_a_loop()),
         "DWARF unit entries run past their section", "aarch64_be"},
        {"sound units of a big-endian image", units_after_f(unit_of_g("")), nullptr, "aarch64_be"},
        // A refused unit between two sound ones is hidden in the
        // unit before it, whose length grows in the object's byte order;
        // the unit after it keeps its offset. So is a type unit between two.
        {"a refused unit between two sound ones of a big-endian image",
         units_after_f(unit_of_g_hiding_a_loop() + unit_of_h()), "DWARF unit entries run past their section",
         "aarch64_be"},
        {"a refused type unit between two sound ones",
         units_after_f(unit_of_g("") + "    .section .debug_types,\"\",@progbits\n" + type_unit("0") +
                       ".Ltbad:\n    .long .Ltbad_end - .Ltbad_start\n.Ltbad_start:\n    .short 4\n    .long 0\n"
                       "    .byte 8\n    .quad 0x5678\n    .long 23\n    .byte 0x83, 0x80, 0x80, 0x80, 0x10\n"
                       "    .byte 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01\n.Ltbad_end:\n" +
                       type_unit("1")),
         "DWARF unit entries run past their section"},
        // The view that hides a skeleton's split object, or a unit's
        // entries beyond the budget, copies the unit entry's declaration:
        // coded in one byte, LLVM read its line table offset one byte early.
        // LLVM takes the header's id and the unit entry's as one, and
        // stops when they differ.
        {"a skeleton whose unit entry gives another split unit id than its header",
         units_after_f(skeleton_of_g("0x5678")), "DWARF unit entry gives another split unit id than its unit header"},
        {"a skeleton whose unit entry gives its header's split unit id", units_after_f(skeleton_of_g("0x1234")),
         nullptr},
        {"a skeleton whose code is padded", units_after_f(unit_of_g_of_a_padded_code(true)), nullptr},
        {"a unit beyond the budget whose code is padded", units_after_f(unit_of_g_of_a_padded_code(false)),
         "DWARF unit entries claim more address ranges than the image's size allows"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome_t outcome = process(assemble(capture_, "units", c.assembly, c.triple));
        ASSERT_TRUE(outcome.record) << ::testing::PrintToString(outcome.warnings);
        if (c.warning == nullptr) {
            EXPECT_TRUE(outcome.dwarf_warnings.empty()) << ::testing::PrintToString(outcome.dwarf_warnings);
        } else {
            EXPECT_EQ(outcome.dwarf_warnings, std::set<std::string>{c.warning});
        }
        const auto entry = analysis::images::testing::read_entry(capture_.entry("image.so"));
        std::set<std::string> functions;
        for (const auto& symbol : entry.symbols) {
            functions.insert(symbol.record.names.name);
        }
        EXPECT_EQ(functions, (std::set<std::string>{"f", "g"}));
    }
    EXPECT_LT(allocations_.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

// The files of an image's metadata entry, by name; of sources.xml its
// sources, as it also holds the image file's time of writing.
std::map<std::string, bytes_t> entry_files(const std::filesystem::path& directory)
{
    std::map<std::string, bytes_t> files;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
        const std::string name = file.path().filename().string();
        if (name != "sources.xml") {
            files[name] = bytes_of(file.path());
            continue;
        }
        for (const auto& [uid, source] : analysis::images::read_sources_xml(file.path())) {
            const std::string line = std::to_string(static_cast<std::uint64_t>(uid)) + " " + source.path + "\n";
            files[name].insert(files[name].end(), line.begin(), line.end());
        }
    }
    return files;
}

// Runs in a folder of the test's and comes back.
class working_directory_t {
public:
    explicit working_directory_t(const std::filesystem::path& path) : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~working_directory_t() { std::filesystem::current_path(previous_); }
    working_directory_t(const working_directory_t&) = delete;
    working_directory_t& operator=(const working_directory_t&) = delete;

private:
    std::filesystem::path previous_;
};

// No file is opened by a name the image holds, nor relative to the
// working directory. A split unit is read as its skeleton: its split object
// in the test's folder, with the matching id, changes nothing of the entry,
// and split objects and packages that are FIFOs (an open would block) are
// never opened.
TEST_F(hostile_images, split_units_are_read_as_their_skeletons)
{
    // foo is declared on line 3 and starts on line 4: from its split object
    // a function's position is its declaration's line, from the line rows
    // its first row's.
    constexpr const char* split_source = "extern int ext(int);\nint\nfoo(int x)\n{\n\n\n    return ext(x) + 1;\n}\n";
    const std::pair<const char*, const char*> compilers[] = {
        {"gcc_dwarf5", "gcc-12 -gdwarf-5"}, {"gcc_dwarf4", "gcc-12 -gdwarf-4"}, {"clang_dwarf5", "clang-14 -gdwarf-5"}};
    for (const auto& [label, compiler] : compilers) {
        SCOPED_TRACE(label);
        const std::filesystem::path folder = capture_.directory.path() / label;
        std::filesystem::create_directories(folder);
        const std::string name = std::string(label) + ".so";
        const bytes_t image = bytes_of(build(folder, "split.c", split_source, name,
                                             std::string("cd {dir} && ") + compiler +
                                                 " -O2 -gsplit-dwarf -fPIC -c split.c -o split.o && "
                                                 "ld.lld -shared -nostdlib split.o -o {out}"));
        const std::filesystem::path split_object = folder / "split.dwo";
        ASSERT_TRUE(std::filesystem::exists(split_object));
        ASSERT_NE(run("llvm-dwarfdump-19 --debug-info " + shell_quoted(folder / name)).find("dwo_name"),
                  std::string::npos);

        ASSERT_TRUE(process(image, true, name).record);
        const auto with_split_object = entry_files(capture_.entry(name));
        std::filesystem::remove_all(capture_.entry(name));
        std::filesystem::rename(split_object, folder / "split.dwo.away");
        ASSERT_TRUE(process(image, true, name).record);
        EXPECT_EQ(entry_files(capture_.entry(name)), with_split_object);
        std::filesystem::remove_all(capture_.entry(name));

        // The split object, and packages by the image's names in the
        // working directory, as FIFOs.
        const std::filesystem::path here = capture_.directory.path() / (std::string(label) + "_here");
        std::filesystem::create_directories(here);
        std::vector<std::filesystem::path> fifos{split_object, here / name, here / (name + ".dwp"), here / ".dwp",
                                                 here / "image.so", here / "image.so.dwp"};
        for (const auto& fifo : fifos) {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
        }
        const working_directory_t in_here(here);
        auto processed = std::async(std::launch::async, [&] { return process(image, true, name).record; });
        if (processed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "image processing opened a FIFO";
            for (const auto& fifo : fifos) {
                if (const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) {
                    ::close(writer);
                }
            }
        }
        EXPECT_TRUE(processed.get());
        EXPECT_EQ(entry_files(capture_.entry(name)), with_split_object);
    }
}

// Fixed-seed mutations of the three seed images: bit flips, header and
// section-table fields, and cuts at every section boundary.
TEST_F(hostile_images, mutated_images_give_a_record_or_a_warning)
{
    std::mt19937_64 random(0x5eed1e5);
    std::set<std::string> assertions;
    int cases = 0;
    int records = 0;
    int warnings = 0;
    int silent = 0;
    for (const char* name : {"x86_64", "aarch64", "thumb"}) {
        const elf_t original{seed(name)};
        const auto& layout = original.layout;
        std::vector<bytes_t> mutants;
        std::set<std::uint64_t> cuts;
        for (std::uint64_t i = 0; i < original.section_count(); ++i) {
            const std::uint64_t offset = original.section_field(i, layout.sh_offset, layout.field_size);
            const std::uint64_t size = original.section_field(i, layout.sh_size, layout.field_size);
            for (const std::uint64_t cut : {offset, offset + size}) {
                if (cut > 0 && cut < original.bytes.size()) {
                    cuts.insert(cut);
                }
            }
        }
        for (const std::uint64_t cut : cuts) {
            mutants.emplace_back(original.bytes.begin(), original.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        }
        const std::uint64_t interesting[] = {0,
                                             1,
                                             0x7f,
                                             0xff,
                                             0xffff,
                                             0x7fffffff,
                                             0xffffffff,
                                             ~std::uint64_t{0},
                                             original.bytes.size(),
                                             original.bytes.size() - 1};
        for (int i = 0; i < 80; ++i) {
            elf_t mutant = original;
            const std::uint64_t value = interesting[random() % std::size(interesting)];
            switch (random() % 4) {
            case 0: // bit flips anywhere
                for (int flips = 0; flips < 4; ++flips) {
                    mutant.bytes[random() % mutant.bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                }
                break;
            case 1: { // bytes of one section's contents: code, tables, DWARF
                const std::uint64_t section = 1 + random() % (original.section_count() - 1);
                const std::uint64_t offset = original.section_field(section, layout.sh_offset, layout.field_size);
                const std::uint64_t size = original.section_field(section, layout.sh_size, layout.field_size);
                if (size == 0 || offset + size > mutant.bytes.size()) {
                    break;
                }
                for (int flips = 0; flips < 3; ++flips) {
                    mutant.bytes[offset + random() % size] = static_cast<std::uint8_t>(random());
                }
                break;
            }
            case 2: { // a header field
                const std::uint64_t fields[] = {
                    0x10, 0x12, 0x18, layout.shoff_at, layout.shentsize_at, layout.shnum_at, layout.shstrndx_at};
                const std::uint64_t at = fields[random() % std::size(fields)];
                mutant.set(at, at >= layout.shentsize_at || at < 0x18 ? 2 : layout.field_size, value);
                break;
            }
            default: { // a section-table field
                const std::uint64_t section = random() % original.section_count();
                const std::uint64_t fields[] = {layout.sh_type, layout.sh_offset, layout.sh_size, layout.sh_link,
                                                layout.sh_entsize};
                const std::uint64_t field = fields[random() % std::size(fields)];
                const bool word = field == layout.sh_type || field == layout.sh_link;
                mutant.set_section_field(section, field, word ? 4 : layout.field_size, value);
                break;
            }
            }
            mutants.push_back(std::move(mutant.bytes));
        }
        for (const auto& mutant : mutants) {
            const outcome_t outcome = process(mutant);
            ++cases;
            if (!outcome.assertion.empty()) {
                assertions.insert(outcome.assertion);
            }
            ++(outcome.record ? records : outcome.warnings.empty() ? silent : warnings);
        }
    }
    EXPECT_GT(cases, 150);
    // Enough of both outcomes that the mutations reach past the headers.
    EXPECT_GT(records, 30);
    EXPECT_GT(warnings, 30);
    EXPECT_EQ(silent, 0);
    // The invariants a damaged image can reach, reported as assertions; the
    // list is part of the closing note.
    for (const auto& text : assertions) {
        std::cout << "input-reachable assertion: " << text << "\n";
    }
    EXPECT_LT(allocations_.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

// Found by the elf_image fuzz target: the image's .debug_frame ends in a CIE
// that runs past the section and states an address size of 0. LLVM reads
// that CIE's instructions up to the section's end, and the DW_CFA_set_loc
// among them read an address of 0 bytes and jumped astray.
TEST_F(hostile_images, frame_cies_of_an_unreadable_address_size)
{
    const char* root = std::getenv("VANTOR_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "VANTOR_SOURCE_DIR is not set";
    const bytes_t found =
        bytes_of(std::filesystem::path(root) / "modules/elfdwarf/tests/fixtures/debug_frame_jump/libfuzz.so");
    ASSERT_EQ(found.size(), 4920u);
    const std::string failed = "Failed to process \"image.so\" due to ELF/DWARF exception: ";
    const outcome_t refused = process(found);
    EXPECT_FALSE(refused.record);
    ASSERT_EQ(refused.warnings.size(), 1u);
    EXPECT_EQ(refused.warnings[0], failed + "unsupported address size in a .debug_frame CIE");

    // Without debug information the frame records are not read: the image
    // keeps its functions (as llvm-readelf-19 lists them) and its PLT.
    const outcome_t symbols_only = process(found, false);
    EXPECT_TRUE(symbols_only.record);
    EXPECT_TRUE(symbols_only.warnings.empty());
    std::set<std::string> names;
    for (const auto& symbol : analysis::images::testing::read_entry(capture_.entry("image.so")).symbols) {
        names.insert(symbol.record.names.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"leaf", "chain", "pick", "_start", ".plt"}));

    // LLVM reads .eh_frame the same way: a version 4 CIE of address size 0
    // with a DW_CFA_set_loc, filling the AArch64 seed's .eh_frame, is refused
    // in the image and in its debug file.
    elf_t eh{seed("aarch64")};
    const std::uint64_t eh_frame = eh.section(".eh_frame");
    const std::uint64_t at = eh.section_field(eh_frame, eh.layout.sh_offset, 8);
    const std::uint64_t size = eh.section_field(eh_frame, eh.layout.sh_size, 8);
    const bytes_t cie{0, 0, 0, 0, 4, 0, 0, 0, 1, 0x7c, 0x1e, 0x01};
    std::fill_n(eh.bytes.begin() + static_cast<std::ptrdiff_t>(at), size, 0); // DW_CFA_nop
    std::copy(cie.begin(), cie.end(), eh.bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    eh.set(at, 4, size - 4);
    const std::string eh_refusal = failed + "unsupported address size in a .eh_frame CIE";
    const outcome_t in_image = process(eh.bytes);
    EXPECT_FALSE(in_image.record);
    EXPECT_EQ(in_image.warnings, std::vector<std::string>{eh_refusal});

    write_bytes(capture_.debug("image.so.debug"), eh.bytes);
    const outcome_t in_debug_file = process(seed("aarch64"));
    std::filesystem::remove(capture_.debug("image.so.debug"));
    EXPECT_FALSE(in_debug_file.record);
    EXPECT_EQ(in_debug_file.warnings, std::vector<std::string>{eh_refusal});
    EXPECT_TRUE(process(seed("aarch64")).record);
}

// The bytes and place of a section.
struct section_place_t {
    std::uint64_t at;
    std::uint64_t size;
};

section_place_t place_of(const elf_t& elf, const std::string& name)
{
    const std::uint64_t index = elf.section(name);
    return {elf.section_field(index, elf.layout.sh_offset, elf.layout.field_size),
            elf.section_field(index, elf.layout.sh_size, elf.layout.field_size)};
}

// Frame sections LLVM's reader would misread, each made from a seed's own
// section and given to the run as the image and as its debug file. Before
// the screen read them as the reader does, each crashed the run.
TEST_F(hostile_images, frame_sections_the_reader_would_misread)
{
    const std::string failed = "Failed to process \"image.so\" due to ELF/DWARF exception: ";
    // The section's first `head` bytes, then its last entry: `tail`, and
    // `filler` to the section's end; 32-bit lengths in the object's order.
    const auto ending_in = [](elf_t& elf, const std::string& section, std::uint64_t head, const bytes_t& tail,
                              std::uint8_t filler) {
        const auto [at, size] = place_of(elf, section);
        std::fill(elf.bytes.begin() + static_cast<std::ptrdiff_t>(at + head),
                  elf.bytes.begin() + static_cast<std::ptrdiff_t>(at + size), filler);
        std::copy(tail.begin(), tail.end(), elf.bytes.begin() + static_cast<std::ptrdiff_t>(at + head + 4));
        elf.set(at + head, 4, size - head - 4);
    };
    // A version 4 CIE with no zero byte after its version: the augmentation
    // reads as empty, so the 0x10 after the version becomes the address
    // size; then a segment size, the alignments, the return register and a
    // DW_CFA_set_loc, whose address LLVM read in 16 bytes; DW_CFA_advance_loc
    // to the end.
    const auto unterminated = [&](const std::string& section, std::uint8_t id) {
        return [=](elf_t& elf) {
            ending_in(elf, section, 0, {id, id, id, id, 4, 0x10, 0x01, 0x04, 0x78, 0x1e, 0x01}, 0x41);
        };
    };
    struct case_t {
        const char* name;
        const char* seed;
        std::function<void(elf_t&)> damage;
        const char* message;
    };
    const case_t cases[] = {
        {".debug_frame: a CIE whose augmentation meets no terminator", "aarch64_debug_frame",
         unterminated(".debug_frame", 0xff), "unsupported address size in a .debug_frame CIE"},
        {".eh_frame: a CIE whose augmentation meets no terminator", "aarch64", unterminated(".eh_frame", 0x00),
         "unsupported address size in a .eh_frame CIE"},
        // The reader finds the CIE under (this offset - the pointer); one past
        // gives all ones, the key its map keeps for empty slots, and it took
        // an empty slot's contents for the CIE.
        {".eh_frame: an FDE naming a CIE one byte before the section", "aarch64",
         [](elf_t& elf) {
             const auto [at, size] = place_of(elf, ".eh_frame");
             const std::uint64_t fde = 4 + elf.get(at, 4);
             ASSERT_LT(fde + 8, size);
             elf.set(at + fde + 4, 4, fde + 4 + 1);
         },
         "unsupported CIE pointer in a .eh_frame FDE"},
        // Read with the wrong byte order, the first length runs past the
        // section and the CIE behind it went unseen.
        {"big-endian .debug_frame: a good CIE, then one of address size 0x10", "aarch64_be",
         [&](elf_t& elf) {
             const auto [at, size] = place_of(elf, ".debug_frame");
             ASSERT_GE(size, 40u);
             const bytes_t good_cie{0, 0, 0, 12, 0xff, 0xff, 0xff, 0xff, 4, 0, 8, 0, 1, 0x78, 0x1e, 0};
             std::copy(good_cie.begin(), good_cie.end(), elf.bytes.begin() + static_cast<std::ptrdiff_t>(at));
             ending_in(elf, ".debug_frame", good_cie.size(),
                       {0xff, 0xff, 0xff, 0xff, 4, 0, 0x10, 0, 0x04, 0x78, 0x1e, 0x01}, 0x41);
         },
         "unsupported address size in a .debug_frame CIE"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        elf_t elf{seed(c.seed)};
        c.damage(elf);
        const std::vector<std::string> refusal{failed + c.message};
        const outcome_t in_image = process(elf.bytes);
        EXPECT_FALSE(in_image.record);
        EXPECT_EQ(in_image.warnings, refusal);

        write_bytes(capture_.debug("image.so.debug"), elf.bytes);
        const outcome_t in_debug_file = process(seed(c.seed));
        std::filesystem::remove(capture_.debug("image.so.debug"));
        EXPECT_FALSE(in_debug_file.record);
        EXPECT_EQ(in_debug_file.warnings, refusal);

        const outcome_t undamaged = process(seed(c.seed));
        EXPECT_TRUE(undamaged.record);
        EXPECT_TRUE(undamaged.warnings.empty());
    }
}

// In a relocatable kernel module LLVM reads lengths and ids relocated, and
// a relocation of 64 bits makes a 32-bit id any value. Each case relocates
// the first FDE's CIE pointer against the section (at address 0).
TEST_F(hostile_images, frame_sections_read_relocated)
{
    constexpr std::uint64_t r_aarch64_abs64 = 257;
    struct case_t {
        const char* name;
        std::optional<std::uint64_t> type; // the relocation's type, if changed
        std::uint64_t addend;
        const char* message;
    };
    const case_t cases[] = {
        // The CIE id turns the FDE into a CIE for the reader, whose version
        // and address size are then the FDE's first address bytes (0 in the
        // file: the relocation supplies the address), here a version 4 CIE of
        // address size 0x10 and a DW_CFA_set_loc.
        {"the CIE id", std::nullopt, 0xffffffff, "unsupported address size in a .debug_frame CIE"},
        // The keys the reader's CIE map keeps for its empty and removed
        // slots: with the empty key it took an empty slot's contents for the
        // CIE and crashed.
        {"all ones", r_aarch64_abs64, ~std::uint64_t{0}, "unsupported CIE pointer in a .debug_frame FDE"},
        {"all ones but the lowest bit", r_aarch64_abs64, ~std::uint64_t{1},
         "unsupported CIE pointer in a .debug_frame FDE"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        elf_t module{seed("aarch64_module")};
        const auto [at, size] = place_of(module, ".debug_frame");
        const std::uint64_t fde = 4 + module.get(at, 4);
        ASSERT_LT(fde + 28, size);
        const std::uint64_t relocations = module.section(".rela.debug_frame");
        const std::uint64_t table = module.section_field(relocations, module.layout.sh_offset, 8);
        const std::uint64_t count = module.section_field(relocations, module.layout.sh_size, 8) / 24;
        bool found = false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t relocation = table + 24 * i;
            if (module.get(relocation, 8) != fde + 4) {
                continue;
            }
            if (c.type) {
                module.set(relocation + 8, 4, *c.type); // r_info's low half
            }
            module.set(relocation + 16, 8, c.addend);
            found = true;
        }
        ASSERT_TRUE(found);
        const bytes_t as_cie{4, 0, 0x10, 0, 0x04, 0x78, 0x1e, 0x01};
        std::copy(as_cie.begin(), as_cie.end(), module.bytes.begin() + static_cast<std::ptrdiff_t>(at + fde + 8));

        const outcome_t refused = process(module.bytes, true, "module.ko");
        EXPECT_FALSE(refused.record);
        EXPECT_EQ(refused.warnings, std::vector<std::string>{"Failed to process \"module.ko\" due to ELF/DWARF "
                                                             "exception: " +
                                                             std::string(c.message)});
    }
    EXPECT_TRUE(process(seed("aarch64_module"), true, "module.ko").record);
}

// LLVM's unwind table copies every register's rule into each row it
// starts: a program that names many registers and then advances many times
// cost gigabytes (some 20 KB of .debug_frame took 4 GB). And it runs a CIE's
// program again for every FDE: 10,000 FDEs of 11 bytes sharing a CIE of
// 2,046 advances made 20 million rows (1.7 GB) from 117 KB. Such FDEs are
// skipped, as ones whose tables cannot be built, and the tables of one
// section keep at most one row per byte of it; real functions keep theirs.
TEST_F(hostile_images, unwind_tables_beyond_any_function_are_skipped)
{
    const auto uleb128 = [](bytes_t& out, std::uint64_t value) {
        do {
            const auto low = static_cast<std::uint8_t>(value & 0x7f);
            value >>= 7;
            out.push_back(value != 0 ? low | 0x80 : low);
        } while (value != 0);
    };
    const auto entry = [](const bytes_t& body) {
        bytes_t bytes(4);
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
        }
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    // DW_CFA_offset_extended_sf: register 16 saved at `offset` factored.
    const auto sleb_offset = [](std::int64_t offset) {
        bytes_t bytes{0x11, 16};
        for (bool more = true; more;) {
            const auto low = static_cast<std::uint8_t>(offset & 0x7f);
            offset >>= 7;
            more = !((offset == 0 && (low & 0x40) == 0) || (offset == -1 && (low & 0x40) != 0));
            bytes.push_back(more ? low | 0x80 : low);
        }
        return bytes;
    };
    // A CFI program: `registers` registers undefined, then `rows` times
    // DW_CFA_advance_loc 1, then `nops` DW_CFA_nop.
    const auto program = [&](std::uint64_t registers, std::uint64_t rows, std::uint64_t nops = 0) {
        bytes_t bytes;
        for (std::uint64_t r = 0; r < registers; ++r) {
            bytes.push_back(0x07); // DW_CFA_undefined
            uleb128(bytes, r);
        }
        bytes.resize(bytes.size() + rows, 0x41);
        bytes.resize(bytes.size() + nops, 0x00);
        return bytes;
    };
    // CIEs (code alignment 4, data alignment -8, return register 30) whose
    // program is DW_CFA_def_cfa sp+0 and then `cie`, followed by `fdes` FDEs
    // of program `fde`. In .debug_frame: a version 1 CIE and FDEs with 8-byte
    // addresses.
    const auto debug_frame_of = [&](const bytes_t& cie, const bytes_t& fde, std::uint64_t fdes) {
        bytes_t head{0xff, 0xff, 0xff, 0xff, 1, 0, 4, 0x78, 30, 0x0c, 31, 0};
        head.insert(head.end(), cie.begin(), cie.end());
        bytes_t section = entry(head);
        for (std::uint64_t i = 0; i < fdes; ++i) {
            bytes_t body{0, 0, 0, 0};
            for (const std::uint64_t field : {std::uint64_t{0x1000} + 0x1000 * i, std::uint64_t{0x800}}) {
                for (int byte = 0; byte < 8; ++byte) {
                    body.push_back(static_cast<std::uint8_t>(field >> (8 * byte)));
                }
            }
            body.insert(body.end(), fde.begin(), fde.end());
            const bytes_t bytes = entry(body);
            section.insert(section.end(), bytes.begin(), bytes.end());
        }
        return section;
    };
    // In .eh_frame: a "zR" CIE whose FDEs give their addresses pc-relative
    // in uleb128, so that an FDE without a program takes 11 bytes.
    const auto eh_frame_of = [&](const bytes_t& cie, const bytes_t& fde, std::uint64_t fdes) {
        bytes_t head{0, 0, 0, 0, 1, 'z', 'R', 0, 4, 0x78, 30, 1, 0x11, 0x0c, 31, 0};
        head.insert(head.end(), cie.begin(), cie.end());
        bytes_t section = entry(head);
        for (std::uint64_t i = 0; i < fdes; ++i) {
            const std::uint64_t pointer = section.size() + 4; // back to the CIE at 0
            bytes_t body;
            for (int byte = 0; byte < 4; ++byte) {
                body.push_back(static_cast<std::uint8_t>(pointer >> (8 * byte)));
            }
            body.insert(body.end(), {0x10, 0x08, 0x00}); // start 16 bytes on, 8 bytes long, no augmentation
            body.insert(body.end(), fde.begin(), fde.end());
            const bytes_t bytes = entry(body);
            section.insert(section.end(), bytes.begin(), bytes.end());
        }
        return section;
    };
    struct case_t {
        const char* name;
        const char* section;
        bytes_t bytes;
        std::size_t least_records; // of those with rows
        std::size_t most_records;
    };
    const case_t cases[] = {
        {"30 registers over 1,000 rows", ".debug_frame", debug_frame_of({}, program(30, 1000), 1), 1, 1},
        {"200 registers over 200 rows", ".debug_frame", debug_frame_of({}, program(200, 200), 1), 1, 1},
        {"100 FDEs of one CIE of 10 instructions", ".debug_frame",
         debug_frame_of(program(0, 0, 10), program(2, 10), 100), 100, 100},
        {"4,000 registers over 8,000 rows", ".debug_frame", debug_frame_of({}, program(4000, 8000), 1), 0, 0},
        // 240,000 register copies from 8 KB: more than its section affords.
        {"30 registers over 8,000 rows", ".debug_frame", debug_frame_of({}, program(30, 8000), 1), 0, 0},
        {"100 FDEs of one CIE of 20,000 instructions", ".debug_frame",
         debug_frame_of(program(0, 0, 20000), program(2, 10), 100), 0, 0},
        // Each FDE affordable on its own, but together the CIE's rows...
        {"200 FDEs of 11 bytes sharing a CIE of 2,046 advances", ".eh_frame", eh_frame_of(program(0, 2046), {}, 200), 1,
         199},
        // ...or its register copies: 1,800 for each FDE of 11 bytes.
        {"500 FDEs of 11 bytes sharing a CIE of 100 registers and 16 advances", ".eh_frame",
         eh_frame_of(program(100, 16), {}, 500), 1, 199},
        {"one FDE of 4,000 advances under a CIE of 126 registers", ".debug_frame",
         debug_frame_of(program(126, 0), program(0, 4000), 1), 0, 0},
        // LLVM multiplies a signed factored offset by the data alignment (-8)
        // as int64_t: 2^61 overflows it, 2^59 does not.
        {"a signed offset too large for its alignment", ".debug_frame",
         debug_frame_of({}, joined({sleb_offset(std::int64_t{1} << 61), program(0, 1)}), 1), 0, 0},
        {"a signed offset that fits its alignment", ".debug_frame",
         debug_frame_of({}, joined({sleb_offset(std::int64_t{1} << 59), program(0, 1)}), 1), 1, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed's section, moved to the file's end and replaced.
        const bool eh_frame = std::string(c.section) == ".eh_frame";
        elf_t elf{seed(eh_frame ? "aarch64" : "aarch64_debug_frame")};
        const std::uint64_t index = elf.section(c.section);
        elf.set_section_field(index, elf.layout.sh_offset, 8, elf.bytes.size());
        elf.set_section_field(index, elf.layout.sh_size, 8, c.bytes.size());
        elf.bytes.insert(elf.bytes.end(), c.bytes.begin(), c.bytes.end());
        const elf_file_t file(byte_span_t(elf.bytes.data(), elf.bytes.size()), "image.so", "", 0);
        warning_tracker_t warnings;
        const std::vector<detail::fde_record_t> records = detail::read_frame_records(file, nullptr, warnings);
        std::size_t with_rows = 0;
        std::size_t rows = 0;
        for (const auto& record : records) {
            with_rows += record.rows.empty() ? 0 : 1;
            rows += record.rows.size();
        }
        EXPECT_GE(with_rows, c.least_records);
        EXPECT_LE(with_rows, c.most_records);
        EXPECT_LE(rows, c.bytes.size());
    }
}

// One extraction straight through the extractor, as the driver runs it, with
// what it counted, the image's own warnings (those of warnings.xml), its
// source files and its entry.
struct extracted_t {
    detail::elf_dwarf_metadata_extractor_t::line_costs_t costs;
    std::vector<std::string> warnings;
    std::set<std::string> sources;
    analysis::images::testing::read_entry_t entry;
    std::uint64_t opcode_file_size = 0;
    std::map<analysis::images::source_file_uid_t, std::string> source_names;
};

extracted_t extract_image(const capture_fixture_t& capture, const bytes_t& bytes)
{
    const elf_file_t file(byte_span_t(bytes.data(), bytes.size()), "image.so", "", 0);
    detail::elf_dwarf_metadata_extractor_t extractor(file, nullptr, true, false);
    warning_tracker_t warnings;
    quiet_progress_monitor_t monitor;
    image_progress_t progress(monitor);
    image_step_counter_t steps(progress, 1, 0);
    std::shared_ptr<analysis::images::image_metadata_writer_t> writer;
    const std::filesystem::path entry = capture.directory.path() / "direct";
    std::filesystem::remove_all(entry);
    extractor.extract(warnings, steps, [] { return false; }, {entry, writer});
    writer->finish();
    writer.reset();
    extracted_t out{extractor.line_costs, {}, {}, analysis::images::testing::read_entry(entry),
                    std::filesystem::file_size(entry / "opcodes.bin")};
    for (const auto& warning : warnings.take_all()) {
        out.warnings.push_back(warning.text);
    }
    for (const auto& [name, uid] : extractor.source_files.entries()) {
        out.sources.insert(name);
        out.source_names[uid] = name;
    }
    return out;
}

// `units` compile units naming one line table of `rows` rows and `files`
// files "f0.c", "f1.c"...; each unit can have a compilation directory of its
// own ("/d0", "/d1"...), a function whose inlined subroutine is called
// from file 1 of the table, and the range of its function. DWARF 5 tables
// name their files with one byte each (the empty name, in directory 0,
// "/dir" or a longer one).
struct shared_line_table_t {
    int version;
    int units;
    int rows;
    int files;
    bool own_directories;
    bool call_sites;
    int directory_length = 0; // of directory 0 in DWARF 5, when not "/dir"
    bool unit_ranges = false;
};

std::string shared_line_table_assembly(const shared_line_table_t& shape)
{
    std::string text = "    .text\n";
    for (int k = 0; k < shape.units; ++k) {
        const std::string f = "f" + std::to_string(k);
        text += "    .globl " + f + "\n    .type " + f + ",@function\n" + f + ":\n    nop\n    nop\n    nop\n    ret\n" +
                "    .size " + f + ", .-" + f + "\n";
    }
    text += "    .section .debug_abbrev,\"\",@progbits\n";
    text += std::string("    .byte 1, 0x11, 1, 0x10, 0x17") + (shape.own_directories ? ", 0x1b, 0x08" : "") +
            (shape.unit_ranges ? ", 0x11, 0x01, 0x12, 0x06" : "") + ", 0, 0\n";
    text += "    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0\n"
            "    .byte 3, 0x1d, 0, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0x58, 0x0b, 0x59, 0x0b, 0, 0\n"
            "    .byte 0\n"
            "    .section .debug_info,\"\",@progbits\n";
    for (int k = 0; k < shape.units; ++k) {
        const std::string unit = std::to_string(k);
        text += "    .long .Lunit_end" + unit + " - .Lunit" + unit + "\n.Lunit" + unit + ":\n";
        text += shape.version >= 5 ? "    .short 5\n    .byte 1, 8\n    .long 0\n" : "    .short 4\n    .long 0\n    .byte 8\n";
        text += "    .byte 1\n    .long 0\n";
        if (shape.own_directories) {
            text += "    .asciz \"/d" + unit + "\"\n";
        }
        if (shape.unit_ranges) {
            text += "    .quad f" + unit + "\n    .long 4\n";
        }
        if (shape.call_sites) {
            text += "    .byte 2\n    .asciz \"f" + unit + "\"\n    .quad f" + unit + "\n    .long 4\n"
                    "    .byte 3\n    .asciz \"h\"\n    .quad f" + unit + "\n    .long 2\n    .byte 1, 7\n"
                    "    .byte 0\n";
        }
        text += "    .byte 0\n.Lunit_end" + unit + ":\n";
    }
    text += "    .section .debug_line,\"\",@progbits\n"
            "    .long .Lline_end - .Lline\n.Lline:\n";
    text += shape.version >= 5 ? "    .short 5\n    .byte 8, 0\n" : "    .short 4\n";
    text += "    .long .Lprologue_end - .Lprologue\n.Lprologue:\n"
            "    .byte 1, 1, 1, -5, 14, 13\n"
            "    .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1\n";
    if (shape.version >= 5) {
        const std::string directory =
            shape.directory_length > 0 ? "/" + std::string(shape.directory_length - 1, 'a') : "/dir";
        text += "    .byte 1, 1, 0x08\n    .uleb128 1\n    .asciz \"" + directory + "\"\n"
                "    .byte 1, 1, 0x08\n    .uleb128 " + std::to_string(shape.files) + "\n"
                "    .fill " + std::to_string(shape.files) + ", 1, 0\n";
    } else {
        text += "    .byte 0\n";
        for (int i = 0; i < shape.files; ++i) {
            text += "    .asciz \"f" + std::to_string(i) + ".c\"\n    .byte 0, 0, 0\n";
        }
        text += "    .byte 0\n";
    }
    // Rows one byte apart, each a line further on.
    text += ".Lprologue_end:\n    .byte 0, 9, 2\n    .quad f0\n"
            "    .rept " + std::to_string(shape.rows) + "\n    .byte 0x21\n    .endr\n"
            "    .byte 0, 1, 1\n.Lline_end:\n";
    return text;
}

// Units that share a line table once gave it a copy of its rows each, and
// formed its names again for each: 2,000 units of 16 bytes over one table of
// 200,000 rows asked for 12.8 GB. Each table is now read once, its rows kept
// once with the names of the first unit naming it, and the units' call sites
// and functions name files through the same table with their own
// compilation directories. A name longer than any path is not formed.
TEST_F(hostile_images, units_sharing_one_line_table)
{
    struct case_t {
        const char* name;
        shared_line_table_t shape;
        std::uint64_t names_formed;
    };
    const case_t cases[] = {
        // DWARF 4 counts files from 1: index 0 is asked for and has no name.
        {"DWARF 4, 40 units over 300 rows", {4, 40, 300, 2, false, false}, 3},
        {"DWARF 5, 40 units over 500 one-byte files", {5, 40, 300, 500, false, false}, 500},
        // The rows' names once, then one call site for each other directory.
        {"40 units of their own directories, with call sites", {4, 40, 300, 2, true, true}, 3 + 39},
        // No file has a name that long: each such name would cost its length
        // again (100,000 files in a directory of 500 KB ran for minutes).
        {"DWARF 5, 500 files in a directory of 5,000 bytes", {5, 1, 300, 500, false, false, 5000}, 500},
        // Each function's position names its file through its own unit, as
        // LLVM's outermost frame does, once per directory: LLVM would form
        // the name again for every function (20,000 functions over one name
        // of 500 KB still ran at 60 s, from 1.15 MB).
        {"40 functions placed by their rows in their own directories", {4, 40, 300, 2, true, false, 0, true}, 3 + 39},
        {"40 functions placed at their call sites", {4, 40, 300, 2, true, true, 0, true}, 3 + 39},
        {"DWARF 5, 40 functions in a directory of 5,000 bytes", {5, 40, 300, 2, false, false, 5000, true}, 2},
        {"DWARF 5, 40 functions called from a directory of 5,000 bytes", {5, 40, 300, 2, false, true, 5000, true}, 2},
        // Names within any path's length, each of 4,000 bytes from an entry
        // of one: what is formed is bounded by the image's size (1.1 million
        // such files still ran at 60 s; 230,000 distinct ones took 2.9 GB).
        {"DWARF 5, 20,000 files in a directory of 4,000 bytes", {5, 1, 300, 20000, false, false, 4000}, 20000},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes_t image = assemble(capture_, "shared", shared_line_table_assembly(c.shape));
        const extracted_t extracted = extract_image(capture_, image);
        EXPECT_EQ(extracted.costs.tables_read, 1u);
        EXPECT_EQ(extracted.costs.rows_read, static_cast<std::uint64_t>(c.shape.rows) + 1); // and the sequence end
        EXPECT_EQ(extracted.costs.names_formed, c.names_formed);
        const std::uint64_t image_size = image.size();
        const bool formed = c.shape.directory_length <= 4096;
        const bool over = formed && c.shape.files * std::uint64_t(c.shape.directory_length) > 32 * image_size;
        EXPECT_LE(extracted.costs.name_bytes, 32 * image_size + 4096);
        EXPECT_EQ(extracted.warnings,
                  over ? std::vector<std::string>{"DWARF line tables name more file name bytes than the image's size "
                                                  "allows"}
                       : std::vector<std::string>{});
        if (c.shape.own_directories) {
            std::set<std::string> expected{"/d0/f0.c", "/d0/f1.c"};
            for (int k = 1; k < c.shape.units; ++k) {
                expected.insert("/d" + std::to_string(k) + "/f0.c");
            }
            EXPECT_EQ(extracted.sources, expected);
        }
        if (c.shape.directory_length > 0) {
            EXPECT_EQ(extracted.sources.size(), formed ? 1u : 0u);
        }
        if (c.shape.unit_ranges && c.shape.own_directories) {
            // In f0.c of their own directory: at the call site's line, or at
            // their row's (f0 starts before the first row).
            ASSERT_EQ(extracted.entry.symbols.size(), static_cast<std::size_t>(c.shape.units));
            for (int k = 0; k < c.shape.units; ++k) {
                const auto& at = extracted.entry.symbols[k].record.source_line_mapping;
                SCOPED_TRACE(k);
                if (!c.shape.call_sites && k == 0) {
                    EXPECT_FALSE(at.has_value());
                    continue;
                }
                ASSERT_TRUE(at.has_value());
                EXPECT_EQ(extracted.source_names.at(at->source_file_uid), "/d" + std::to_string(k) + "/f0.c");
                EXPECT_EQ(at->line_no, c.shape.call_sites ? 7u : 4u * k + 1);
            }
        }
    }
    EXPECT_LT(allocations_.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

// A function and one unit whose line program sets the address `odd_addresses`
// times with an operand of 3 bytes (LLVM warns twice for each: the size
// differs from the unit's, and it cannot read it), and whose .debug_aranges
// set holds `terminators` premature terminators (a warning each).
std::string warning_flood_assembly(int odd_addresses, int terminators)
{
    return function_f + R"(
    .section .debug_abbrev,"",@progbits
    .byte 1, 0x11, 0, 0x10, 0x17, 0x11, 0x01, 0x12, 0x06, 0, 0
    .byte 0
    .section .debug_info,"",@progbits
.Lunit:
    .long .Lunit_end - .Lunit_start
.Lunit_start:
    .short 4
    .long 0
    .byte 8
    .byte 1
    .long 0
    .quad f
    .long 2
.Lunit_end:
    .section .debug_aranges,"",@progbits
    .long .Laranges_end - .Laranges
.Laranges:
    .short 2
    .long 0
    .byte 8, 0
    .long 0
    .rept )" + std::to_string(terminators) +
           R"(
    .quad 0, 0
    .endr
    .quad f, 2
    .quad 0, 0
.Laranges_end:
    .section .debug_line,"",@progbits
    .long .Lline_end - .Lline
.Lline:
    .short 4
    .long .Lprologue_end - .Lprologue
.Lprologue:
    .byte 1, 1, 1, -5, 14, 13
    .byte 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1
    .byte 0
    .asciz "a.c"
    .byte 0, 0, 0
    .byte 0
.Lprologue_end:
    .byte 0, 9, 2
    .quad f
    .byte 0x13
    .rept )" + std::to_string(odd_addresses) +
           R"(
    .byte 0, 4, 2, 1, 2, 3
    .endr
    .byte 0, 1, 1
.Lline_end:
)";
}

// LLVM warns once per bad entry, each with its own offset in the text: 2
// million odd operands in 12 MB of line program kept 690 MB of warnings and
// ran for over a minute. An image keeps the first 100 and counts the rest.
TEST_F(hostile_images, dwarf_warnings_past_the_first_hundred_are_counted)
{
    struct case_t {
        const char* name;
        int odd_addresses;
        int terminators;
        std::uint64_t warnings; // that LLVM gives
    };
    const case_t cases[] = {
        {"premature .debug_aranges terminators", 0, 300, 300},
        {"both", 40, 30, 110},
        {"as many as are kept", 50, 0, 100},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const extracted_t extracted =
            extract_image(capture_, assemble(capture_, "flood", warning_flood_assembly(c.odd_addresses, c.terminators)));
        EXPECT_EQ(extracted.entry.symbols.size(), 1u);
        const std::uint64_t kept = std::min<std::uint64_t>(c.warnings, 100);
        if (c.warnings <= 100) {
            EXPECT_EQ(extracted.warnings.size(), kept);
            continue;
        }
        ASSERT_EQ(extracted.warnings.size(), kept + 1);
        EXPECT_EQ(std::count(extracted.warnings.begin(), extracted.warnings.end(),
                             std::to_string(c.warnings - kept) + " more DWARF warnings in image.so"),
                  1);
    }
    // A line program of more malformed opcodes than warnings are kept (each
    // odd operand gives two) is not read at all.
    const extracted_t refused = extract_image(capture_, assemble(capture_, "flood", warning_flood_assembly(300, 0)));
    EXPECT_EQ(refused.entry.symbols.size(), 1u);
    EXPECT_EQ(refused.warnings,
              std::vector<std::string>{"DWARF line program of more malformed opcodes than warnings kept"});
}

// The image with `copies` more section headers, each a copy of section
// `index`'s; the new table lies at the end of the file.
bytes_t with_header_copies(const elf_t& elf, std::uint64_t index, std::uint64_t copies)
{
    const std::uint64_t entry_size = elf.get(elf.layout.shentsize_at, 2);
    const std::uint64_t count = elf.section_count();
    elf_t out{elf.bytes};
    out.bytes.resize((out.bytes.size() + 7) / 8 * 8);
    const std::uint64_t table = out.bytes.size();
    const auto header = [&](std::uint64_t i) {
        return elf.bytes.begin() + static_cast<std::ptrdiff_t>(elf.section_at(i));
    };
    out.bytes.insert(out.bytes.end(), header(0), header(0) + static_cast<std::ptrdiff_t>(count * entry_size));
    for (std::uint64_t i = 0; i < copies; ++i) {
        out.bytes.insert(out.bytes.end(), header(index), header(index) + static_cast<std::ptrdiff_t>(entry_size));
    }
    out.set(elf.layout.shoff_at, elf.layout.field_size, table);
    out.set(elf.layout.shnum_at, 2, count + copies);
    return out.bytes;
}

// LLVM decompresses and keeps every compressed section with file bytes,
// whatever its name, and each header over one blob is decompressed again:
// 1000 headers over 4 KB took 3 GB. What a file's sections claim together
// is bounded by 64 times the file's size; one section may claim up to 1032
// times its own, within that. At 1032 times the file, a 400 KB file
// inflated to 412 MB, and 1,000 small sections to 723 MB.
TEST_F(hostile_images, compressed_sections_bounded_per_file)
{
    // 64 KB of zeros, compressed to some 100 bytes by llvm-objcopy, and
    // 16 KB of bytes that do not compress.
    std::string noise = "    .section .debug_noise,\"\",@progbits\n";
    std::uint64_t state = 0x9e3779b97f4a7c15;
    for (int i = 0; i < 2048; ++i) {
        state = state * 6364136223846793005 + 1442695040888963407;
        noise += "    .quad " + std::to_string(state) + "\n";
    }
    const std::filesystem::path compressed = capture_.directory.path() / "zeros.so";
    write_bytes(compressed, assemble(capture_, "zeros", R"(
    .text
    .globl f
    .type f,@function
f:
    ret
    .size f, .-f
    .section .debug_zeros,"",@progbits
    .fill 65536, 1, 0
)" + noise));
    run("llvm-objcopy-19 --compress-debug-sections=zlib " + shell_quoted(compressed));
    const elf_t elf{bytes_of(compressed)};
    const std::uint64_t zeros = elf.section(".debug_zeros");
    const std::uint64_t noise_section = elf.section(".debug_noise");
    const std::uint64_t claimed_by_noise = 2048 * 8;
    constexpr std::uint64_t claim = 65536;
    const std::string refusal = "Failed to process \"image.so\" due to ELF/DWARF exception: Compressed sections claim ";

    struct case_t {
        const char* name;
        std::uint64_t copies;
        bool refused;
    };
    const case_t cases[] = {
        {"the section alone", 0, false},
        {"one more header over its blob", 1, false},
        {"forty more headers over its blob", 40, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes_t image = with_header_copies(elf, zeros, c.copies);
        const std::uint64_t claimed = claim * (c.copies + 1) + claimed_by_noise;
        ASSERT_EQ(claimed > 64 * image.size(), c.refused);
        const outcome_t outcome = process(image);
        EXPECT_EQ(outcome.record, !c.refused);
        if (c.refused) {
            EXPECT_EQ(outcome.warnings, std::vector<std::string>{refusal + std::to_string(claimed) +
                                                                  " bytes, more than the file's " +
                                                                  std::to_string(image.size()) + " bytes can hold"});
        } else {
            EXPECT_TRUE(outcome.warnings.empty());
        }
        // The same headers in the debug file are refused the same way.
        if (c.refused) {
            write_bytes(capture_.debug("image.so.debug"), image);
            const outcome_t in_debug_file = process(seed("x86_64"));
            std::filesystem::remove(capture_.debug("image.so.debug"));
            EXPECT_FALSE(in_debug_file.record);
            ASSERT_EQ(in_debug_file.warnings.size(), 1u);
            EXPECT_TRUE(in_debug_file.warnings[0].find("Compressed sections claim") != std::string::npos)
                << in_debug_file.warnings[0];
        }
    }

    // One section may claim up to 1032 times its own bytes: a small one is
    // kept, one that is most of its file is refused with the file.
    const auto claiming = [&](std::uint64_t section) {
        elf_t patched{elf.bytes};
        const std::uint64_t data = patched.section_field(section, patched.layout.sh_offset, 8);
        const std::uint64_t size = patched.section_field(section, patched.layout.sh_size, 8);
        patched.set(data + 8, 8, 1032 * size); // ch_size
        return std::pair{patched.bytes, 1032 * size};
    };
    const auto [small, small_claim] = claiming(zeros);
    ASSERT_LE(small_claim + claimed_by_noise, 64 * small.size());
    const outcome_t kept = process(small);
    EXPECT_TRUE(kept.record);
    EXPECT_TRUE(kept.warnings.empty());
    const auto [most, most_claim] = claiming(noise_section);
    ASSERT_GT(most_claim, 64 * most.size());
    const outcome_t refused = process(most);
    EXPECT_FALSE(refused.record);
    EXPECT_EQ(refused.warnings, std::vector<std::string>{refusal + std::to_string(claim + most_claim) +
                                                          " bytes, more than the file's " +
                                                          std::to_string(most.size()) + " bytes can hold"});
    EXPECT_LT(allocations_.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

// The section's contents replaced by `contents`, placed at the end of the
// file.
void replace_contents(elf_t& elf, std::uint64_t index, const bytes_t& contents)
{
    const std::uint64_t at = elf.bytes.size();
    elf.bytes.insert(elf.bytes.end(), contents.begin(), contents.end());
    elf.set_section_field(index, elf.layout.sh_offset, elf.layout.field_size, at);
    elf.set_section_field(index, elf.layout.sh_size, elf.layout.field_size, contents.size());
}

bytes_t uleb128(std::uint64_t value)
{
    bytes_t out;
    do {
        out.push_back(static_cast<std::uint8_t>((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    return out;
}

// A compact relocation section whose header claims `count` entries, over
// the entries it holds.
void set_compact_count(elf_t& elf, std::uint64_t index, std::uint64_t count)
{
    const std::uint64_t at = elf.section_field(index, elf.layout.sh_offset, elf.layout.field_size);
    const std::uint64_t size = elf.section_field(index, elf.layout.sh_size, elf.layout.field_size);
    std::uint64_t header_size = 1;
    while ((elf.bytes.at(at + header_size - 1) & 0x80) != 0) {
        ++header_size;
    }
    bytes_t contents = uleb128(count * 8 | (elf.bytes.at(at) & 7)); // the flags are the header's low bits
    contents.insert(contents.end(), elf.bytes.begin() + static_cast<std::ptrdiff_t>(at + header_size),
                    elf.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    replace_contents(elf, index, contents);
}

std::uint64_t compact_count(const elf_t& elf, std::uint64_t index)
{
    const std::uint64_t at = elf.section_field(index, elf.layout.sh_offset, elf.layout.field_size);
    std::uint64_t header = 0;
    for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = elf.bytes.at(at + static_cast<std::uint64_t>(shift / 7));
        header |= std::uint64_t{byte & 0x7fu} << shift;
        if (byte < 0x80) {
            return header / 8;
        }
    }
}

// LLVM decodes the relocation sections of a relocatable file (a kernel
// module, or the debug file of any image) as it reads the file's DWARF:
// from 3.6 KB, a compact section's count of 2^33 ended the process, one of
// 2^27 asked for 3.2 GB, and contents past the file were read past the
// buffer. A section that cannot be decoded as it claims skips the file's
// DWARF with a warning; the image keeps its record and symbols.
TEST_F(hostile_images, relocation_sections_screened_before_llvm_decodes_them)
{
    struct case_t {
        const char* name;
        const char* seed;
        const char* section;
        std::function<void(elf_t&, std::uint64_t)> damage; // null: as compiled
        const char* problem; // after "Relocation section <name> of <file> ", null when none
    };
    const auto link_past_the_sections = [](elf_t& e, std::uint64_t i) {
        e.set_section_field(i, e.layout.sh_link, 4, 0xffff);
    };
    const case_t cases[] = {
        {"compact, as compiled", "x86_64_crel_module", ".crel.debug_info", nullptr, nullptr},
        {"with addends, as compiled", "aarch64_module", ".rela.debug_info", nullptr, nullptr},
        {"without addends, as compiled", "arm_module", ".rel.debug_info", nullptr, nullptr},
        {"a count of 2^33", "x86_64_crel_module", ".crel.debug_info",
         [](elf_t& e, std::uint64_t i) { set_compact_count(e, i, std::uint64_t{1} << 33); },
         "claims 8589934592 entries, more than its "},
        {"a count of 2^27", "x86_64_crel_module", ".crel.debug_info",
         [](elf_t& e, std::uint64_t i) { set_compact_count(e, i, std::uint64_t{1} << 27); },
         "claims 134217728 entries, more than its "},
        {"one entry more than it holds", "x86_64_crel_module", ".crel.debug_info",
         [](elf_t& e, std::uint64_t i) { set_compact_count(e, i, compact_count(e, i) + 1); },
         "has entries that cannot be read"},
        {"no bytes", "x86_64_crel_module", ".crel.debug_info",
         [](elf_t& e, std::uint64_t i) { e.set_section_field(i, e.layout.sh_size, 8, 0); },
         "has entries that cannot be read"},
        {"contents past the file", "x86_64_crel_module", ".crel.debug_info",
         [](elf_t& e, std::uint64_t i) {
             e.set_section_field(i, e.layout.sh_offset, 8, e.bytes.size() - 4);
             e.set_section_field(i, e.layout.sh_size, 8, 4096);
         },
         "lies outside the file"},
        {"contents wrapping around", "x86_64_crel_module", ".crel.debug_line",
         [](elf_t& e, std::uint64_t i) { e.set_section_field(i, e.layout.sh_offset, 8, ~std::uint64_t{0} - 2); },
         "lies outside the file"},
        {"a symbol table past the sections, with addends", "aarch64_module", ".rela.debug_line",
         link_past_the_sections, "has entries that cannot be read"},
        {"a symbol table past the sections, without addends", "arm_module", ".rel.debug_info",
         link_past_the_sections, "has entries that cannot be read"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        elf_t elf{seed(c.seed)};
        const std::uint64_t index = elf.section(c.section);
        if (c.damage) {
            c.damage(elf, index);
        }
        const auto expect_refusal = [&](const outcome_t& outcome, const std::string& file) {
            EXPECT_TRUE(outcome.record);
            EXPECT_EQ(outcome.warnings, std::vector<std::string>{});
            if (c.problem == nullptr) {
                for (const std::string& warning : outcome.dwarf_warnings) {
                    EXPECT_FALSE(warning.starts_with("Relocation section")) << warning;
                }
                return;
            }
            const std::string start = "Relocation section " + std::string(c.section) + " of \"" + file + "\" " +
                                      c.problem;
            ASSERT_EQ(outcome.dwarf_warnings.size(), 1u);
            const std::string& warning = *outcome.dwarf_warnings.begin();
            EXPECT_TRUE(warning.starts_with(start)) << warning;
            EXPECT_TRUE(warning.ends_with(", so its DWARF is skipped")) << warning;
        };
        // As a kernel module, whose own DWARF is then not read.
        const outcome_t module = process(elf.bytes, true, "module.ko");
        expect_refusal(module, "module.ko");
        EXPECT_EQ(module.source_files != 0, c.problem == nullptr);
        if (c.problem == nullptr) {
            EXPECT_EQ(module.dwarf_warnings, std::set<std::string>{});
        }
        // As the debug file of an image, whose own DWARF is then read.
        write_bytes(capture_.debug("image.so.debug"), elf.bytes);
        const outcome_t debug_file = process(seed("x86_64"));
        std::filesystem::remove(capture_.debug("image.so.debug"));
        expect_refusal(debug_file, "image.so.debug");
    }

    // Relocation sections over the same bytes are each decoded again: 9,000
    // headers over 560 KB of relocations decoded 210 million of them. The
    // sections LLVM decodes take no more bytes than their file holds.
    elf_t module{seed("aarch64_module")};
    const std::uint64_t relocations = module.section(".rela.debug_info");
    const std::uint64_t size = module.section_field(relocations, module.layout.sh_size, 8);
    ASSERT_GT(size, 64u);
    // Each copy adds a header to the file and the section's bytes to what
    // the copies take.
    const std::uint64_t headers = module.section_count() * 64;
    for (const std::uint64_t copies : {std::uint64_t{1}, 2 * (module.bytes.size() + headers) / (size - 64) + 1}) {
        SCOPED_TRACE(copies);
        const bytes_t image = with_header_copies(module, relocations, copies);
        std::uint64_t taken = 0;
        const elf_t copied{image};
        for (std::uint64_t i = 0; i < copied.section_count(); ++i) {
            const std::uint64_t type = copied.section_field(i, copied.layout.sh_type, 4);
            taken += type == 4 || type == 9 ? copied.section_field(i, copied.layout.sh_size, 8) : 0;
        }
        ASSERT_EQ(taken > image.size(), copies != 1);
        const outcome_t outcome = process(image, true, "module.ko");
        EXPECT_TRUE(outcome.record);
        if (taken <= image.size()) {
            EXPECT_EQ(outcome.dwarf_warnings, std::set<std::string>{});
            EXPECT_NE(outcome.source_files, 0u);
        } else {
            EXPECT_EQ(outcome.dwarf_warnings,
                      std::set<std::string>{"Relocation sections of \"module.ko\" take more than the file's " +
                                            std::to_string(image.size()) + " bytes, so its DWARF is skipped"});
            EXPECT_EQ(outcome.source_files, 0u);
        }
    }
    EXPECT_LT(allocations_.largest_allocation(), vantor::testing::allocation_guard_default_bound);
}

std::uint64_t bytes_decoded(const analysis::images::testing::read_entry_t& entry)
{
    std::uint64_t bytes = 0;
    for (const auto& symbol : entry.symbols) {
        for (const auto& region : symbol.regions) {
            for (const auto& opcode : region.opcodes) {
                bytes += opcode.size;
            }
        }
    }
    return bytes;
}

// A function in .text and three of 4 KB in an executable section without
// file bytes. 7,000 such functions once wrote 1.4 GB of zeros as their
// bytes, from 236 KB. They keep their records (names, places, file offsets
// where their program header puts them), without bytes or regions.
TEST_F(hostile_images, code_without_file_bytes_keeps_its_records_without_bytes)
{
    const bytes_t image = assemble(capture_, "nobits", function_f + R"(
    .section .lazy_code,"ax",@nobits
    .globl g0, g1, g2
    .type g0,@function
g0:
    .skip 4096
    .size g0, 4096
    .type g1,@function
g1:
    .skip 4096
    .size g1, 4096
    .type g2,@function
g2:
    .skip 4096
    .size g2, 4096
)");
    const elf_t elf{image};
    const std::uint64_t lazy = elf.section(".lazy_code");
    const std::uint64_t lazy_address = elf.section_field(lazy, 16, 8);
    // The first program header that holds the section's address places it.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> placed; // p_offset, p_vaddr
    for (std::uint64_t i = 0; i < elf.get(0x38, 2) && !placed; ++i) {
        const std::uint64_t header = elf.get(0x20, 8) + i * elf.get(0x36, 2);
        const std::uint64_t vaddr = elf.get(header + 16, 8);
        if (lazy_address >= vaddr && lazy_address - vaddr < elf.get(header + 40, 8)) {
            placed.emplace(elf.get(header + 8, 8), vaddr);
        }
    }
    ASSERT_TRUE(placed);

    const extracted_t extracted = extract_image(capture_, image);
    std::map<std::string, const analysis::images::testing::read_symbol_t*> symbols;
    for (const auto& symbol : extracted.entry.symbols) {
        symbols[symbol.record.names.name] = &symbol;
    }
    ASSERT_EQ(symbols.size(), 4u);
    EXPECT_EQ(symbols.at("f")->record.size, 2u);
    EXPECT_EQ(bytes_decoded(extracted.entry), 2u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& g = *symbols.at("g" + std::to_string(i));
        EXPECT_EQ(g.record.address, lazy_address + 4096 * i);
        EXPECT_EQ(g.record.size, 0u);
        EXPECT_EQ(g.record.file_offset, placed->first + (g.record.address - placed->second));
        EXPECT_TRUE(g.bytes.empty());
        EXPECT_TRUE(g.regions.empty());
    }
    // The header, and f's two bytes.
    EXPECT_EQ(extracted.opcode_file_size, 4u + 2u);
}

// Two executable sections of 17 bytes of code each, a and b; b's header
// then points into other file bytes. 400 headers over one 64 KB code once
// decoded it 400 times. A section over file bytes of an earlier one is
// skipped, with its functions, and the image warns of it.
TEST_F(hostile_images, code_headers_over_the_same_bytes)
{
    const bytes_t image = assemble(capture_, "overlap", R"(
    .section .code_a,"ax",@progbits
    .globl a
    .type a,@function
a:
    .rept 16
    nop
    .endr
    ret
    .size a, .-a
    .section .code_b,"ax",@progbits
    .globl b
    .type b,@function
b:
    .rept 16
    nop
    .endr
    ret
    .size b, .-b
)");
    const elf_t elf{image};
    const std::uint64_t code_b = elf.section(".code_b");
    const std::uint64_t a_offset = elf.section_field(elf.section(".code_a"), elf.layout.sh_offset, 8);
    const std::string skipped =
        "Executable section .code_b of \"image.so\" lies over file bytes of an earlier section and is skipped";
    struct case_t {
        const char* name;
        std::optional<std::uint64_t> b_offset;
        std::uint64_t decoded;
    };
    const case_t cases[] = {
        {"apart", std::nullopt, 34},
        {"over the same bytes", a_offset, 17},
        {"over the last bytes of a", a_offset + 9, 17},
        {"over the first bytes of a", a_offset - 4, 17},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        elf_t patched{image};
        if (c.b_offset) {
            patched.set_section_field(code_b, patched.layout.sh_offset, 8, *c.b_offset);
        }
        const extracted_t extracted = extract_image(capture_, patched.bytes);
        EXPECT_EQ(bytes_decoded(extracted.entry), c.decoded);
        EXPECT_EQ(extracted.entry.symbols.size(), c.b_offset ? 1u : 2u);
        EXPECT_EQ(extracted.warnings, c.b_offset ? std::vector<std::string>{skipped} : std::vector<std::string>{});
    }
}

} // namespace
} // namespace vantor::elfdwarf
