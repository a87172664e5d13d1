// One image as bytes: opening, identity notes and debug links, views.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/file.hpp"
#include "outside_tools.hpp"

namespace vantor::elfdwarf {
namespace {

using namespace testing;
using bytes_t = std::vector<std::uint8_t>;

// A note header (namesz, descsz, type), the name and the descriptor.
bytes_t note(std::uint32_t namesz, std::uint32_t descsz, std::uint32_t type, const std::string& name,
             const bytes_t& descriptor)
{
    bytes_t bytes;
    // The sizes are written as the caller gives them, never derived from `name` or `descriptor`,
    // so a test can claim lengths that the bytes do not back up.
    for (const std::uint32_t word : {namesz, descsz, type}) {
        for (int i = 0; i < 4; ++i) {
            // Low byte first whatever the host's order: type 3 becomes 03 00 00 00.
            bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        }
    }
    // No padding is added after the name or the descriptor; a caller that appends another note
    // must pad the descriptor to four bytes itself.
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), descriptor.begin(), descriptor.end());
    return bytes;
}

// Turns the outcome of a call into text, so one comparison checks both that it threw and what it
// said. Only exception_t is caught; another exception type leaves this function and fails the
// test.
std::string exception_text(const std::function<void()>& call)
{
    try {
        call();
    } catch (const exception_t& failure) {
        return failure.what();
    }
    return "no exception";
}

TEST(elf_file, gnu_build_id_notes)
{
    // The explicit length keeps the trailing NUL, which the name size of 4 counts; built from the
    // literal alone, the string would stop after three characters.
    const std::string gnu("GNU\0", 4);
    EXPECT_EQ(read_gnu_build_id(note(4, 3, 3, gnu, {0xab, 0x12, 0xcd}), "x.so").to_hex_string(), "ab12cd");
    // Only the first note counts, and only a GNU build-id note.
    bytes_t other = note(4, 3, 1, gnu, {1, 2, 3, 0});
    // This second note is well formed and would give ab12cd if the reader went on past the first,
    // so the empty result below shows that it stops there.
    const bytes_t then_build_id = note(4, 3, 3, gnu, {0xab, 0x12, 0xcd});
    other.insert(other.end(), then_build_id.begin(), then_build_id.end());
    EXPECT_TRUE(read_gnu_build_id(other, "x.so").empty());
    EXPECT_TRUE(read_gnu_build_id(note(4, 3, 3, std::string("GNX\0", 4), {1, 2, 3}), "x.so").empty());
    // The name size claims far more than the note's 19 bytes (12 of header, 4 of name, 3 of
    // descriptor). That yields an empty id, whereas an oversized descriptor below throws.
    EXPECT_TRUE(read_gnu_build_id(note(0xFFFFFFFF, 3, 3, gnu, {1, 2, 3}), "x.so").empty());
    // Legal, but longer than a build id holds.
    EXPECT_TRUE(read_gnu_build_id(note(4, 32, 3, gnu, bytes_t(32, 0x5a)), "x.so").empty());

    // Eight bytes cannot hold the 12-byte note header.
    EXPECT_EQ(exception_text([] { (void)read_gnu_build_id(bytes_t(8, 0), "x.so"); }),
              "x.so: GNU build ID section data too short");
    // The header claims 20 descriptor bytes but only 10 follow.
    bytes_t short_note = note(4, 20, 3, gnu, bytes_t(10, 1));
    EXPECT_EQ(exception_text([&] { (void)read_gnu_build_id(short_note, "x.so"); }),
              "x.so: GNU build ID data too short");
    // A descriptor size near 2^32 cannot wrap the bounds check.
    EXPECT_EQ(exception_text([&] { (void)read_gnu_build_id(note(4, 0xFFFFFFF8, 3, gnu, {1}), "x.so"); }),
              "x.so: GNU build ID data too short");
}

TEST(elf_file, identity_of_a_linked_image)
{
    capture_fixture_t capture;
    // The linker is given a fixed build id, so the expected value does not depend on the
    // compiler's output.
    const auto library = build(capture.directory.path(), "x.c", "int f(void) { return 1; }\n", "libx.so",
                               "gcc-12 -O2 -fPIC -shared -Wl,--build-id=0xab12cd -o {out} {src}");
    // The link is written into a copy, so the name it holds, libx.so, differs from the name of the
    // file that is opened, linked.so.
    run("objcopy --add-gnu-debuglink=" + shell_quoted(library) + " " + shell_quoted(library) + " " +
        shell_quoted(capture.directory / "linked.so"));
    const file_t file(capture.directory / "linked.so");
    const auto identity = read_image_identity(file.elf());
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->build_id.to_hex_string(), "ab12cd");
    // The link holds the name, a NUL, padding and a CRC: the name alone.
    EXPECT_EQ(identity->debug_link, "libx.so");
    EXPECT_EQ(file.elf().format(), elf_format_t::elf64_le);
    bool has_text = false;
    for (const auto& section : get_sections(file.elf())) {
        // The name and both flags must hold for the same section.
        has_text = has_text || (section.name() == ".text" && section.is_executable() && section.is_allocated());
    }
    EXPECT_TRUE(has_text);
}

// A big-endian image's note header is big-endian too: read as little-endian
// its sizes are nonsense and the image has no build id, so its debug file is
// never found by it.
TEST(elf_file, big_endian_build_id_notes)
{
    capture_fixture_t capture;
    const auto object = build(capture.directory.path(), "be.c", "int f(void) { return 1; }\n", "be.o",
                              "clang-19 --target=aarch64_be-linux-gnu -O2 -fPIC -c -o {out} {src}");
    const auto library = capture.directory / "libbe.so";
    run("ld.lld -shared --build-id=0xab12cd5e -o " + shell_quoted(library) + " " + shell_quoted(object));
    // An outside tool confirms the id first, so a later mismatch points at the reader and not at
    // the linker.
    ASSERT_EQ(readelf_build_id(library), "ab12cd5e");

    const file_t file(library);
    EXPECT_EQ(file.elf().format(), elf_format_t::elf64_be);
    const image_identity_t identity = parse_elf(file.elf());
    EXPECT_EQ(identity.build_id.to_hex_string(), "ab12cd5e");
    // The id's first byte names the folder and the rest names the file: ab12cd5e is looked up as
    // ab/12cd5e.debug.
    std::filesystem::create_directories(capture.debug("ab"));
    // The contents are no ELF image, so the lookup below has to succeed by path alone.
    write_text_file(capture.debug("ab") / "12cd5e.debug", "debug");
    EXPECT_EQ(find_debug_file_by_build_id(capture.layout.debug_files_directory(), identity),
              capture.debug("ab") / "12cd5e.debug");

    // The same note, byte for byte, read in the other order is no build id.
    const std::string gnu("GNU\0", 4);
    bytes_t big = note(4, 3, 3, gnu, {0xab, 0x12, 0xcd});
    // Only the three header words are reversed, as the name and the descriptor are plain byte
    // strings without an order. The name size 04 00 00 00 becomes 00 00 00 04, which read
    // little-endian is 67,108,864.
    for (std::size_t word = 0; word < 12; word += 4) {
        std::reverse(big.begin() + static_cast<std::ptrdiff_t>(word), big.begin() + static_cast<std::ptrdiff_t>(word + 4));
    }
    EXPECT_EQ(read_gnu_build_id(big, "x.so", true).to_hex_string(), "ab12cd");
    EXPECT_TRUE(read_gnu_build_id(big, "x.so", false).empty());
}

TEST(elf_file, opening_files_and_views)
{
    temporary_directory_t directory;
    write_text_file(directory / "empty.so", "");
    write_text_file(directory / "text.so", "not an image");
    std::filesystem::create_directories(directory / "dir" / "sub");

    EXPECT_EQ(exception_text([&] { file_t file(directory / "empty.so"); }),
              (directory / "empty.so").string() + ": Image path is not refers to an empty file");
    // Only the start is compared, which leaves the text after the prefix free to vary.
    EXPECT_TRUE(exception_text([&] {
                    file_t file(directory / "missing.so");
                }).starts_with((directory / "missing.so").string() + ": Failed to mmap file "));
    EXPECT_TRUE(exception_text([&] {
                    file_t file(directory / "text.so");
                }).starts_with((directory / "text.so").string() + ": "));

    // An empty path, an empty file and a directory give no value here instead of an exception.
    EXPECT_FALSE(try_open_file({}).has_value());
    EXPECT_FALSE(try_open_file(directory / "empty.so").has_value());
    EXPECT_FALSE(try_open_file(directory / "dir").has_value());
    // Opening does not check the format: the same text file that file_t rejects above is accepted
    // here.
    EXPECT_TRUE(try_open_file(directory / "text.so").has_value());

    const file_view_t member{{}, "images/app.apk", "lib/x86_64/libx.so", 0};
    EXPECT_EQ(display_path(member), "images/app.apk/lib/x86_64/libx.so");
    EXPECT_EQ(file_view_text(member), "\"images/app.apk\" (lib/x86_64/libx.so)");
    // Without an entry name, neither form adds a separator or parentheses. The display path leaves
    // the quote as it is, while the quoted form puts an ampersand before it.
    EXPECT_EQ(display_path({{}, "a\"b.so", "", 0}), "a\"b.so");
    EXPECT_EQ(file_view_text({{}, "a\"b.so", "", 0}), "\"a&\"b.so\"");
    try {
        // An empty span breaks the constructor's precondition. The assertion text must carry the
        // path, the entry and the offset, with an empty entry printed as nothing after its equals
        // sign.
        elf_file_t bad({}, "x.so", "", 5);
        ADD_FAILURE() << "no assertion";
    } catch (const assertion_failure_t& failure) {
        EXPECT_EQ(std::string(failure.what()), "path=\"x.so\", entry=, offset=5");
    }
}

} // namespace
} // namespace vantor::elfdwarf
