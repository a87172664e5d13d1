// Only the image reader's DWARF reader (src/detail/dwarf/) reads LLVM's
// DWARF readers: every read of DWARF is charged there, and a call made
// anywhere else would go around the charge. The build keeps their headers
// from the module's other sources; this keeps their names out too (a
// forward declaration needs no header).

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool is_word(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// What of LLVM's DWARF readers the text names: an include of their headers,
// one of their classes (DWARF followed by a capital: DWARF5 or DWARF64 are
// formats, not readers), or the debug-information context they implement.
std::vector<std::string> dwarf_reader_names(std::string_view text)
{
    std::vector<std::string> found;
    const std::string header_folder = std::string("llvm/Debug") + "Info/";
    for (std::size_t at = text.find(header_folder); at != std::string_view::npos;
         at = text.find(header_folder, at + 1)) {
        found.emplace_back(text.substr(at, text.find_first_of(">\"\n", at) - at));
    }
    const auto word_at = [&text](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && is_word(text[end])) {
            ++end;
        }
        return std::string(text.substr(at, end - at));
    };
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at > 0 && is_word(text[at - 1])) {
            continue;
        }
        const std::string_view rest = text.substr(at);
        const bool reader_class =
            rest.starts_with("DWARF") && rest.size() > 5 && std::isupper(static_cast<unsigned char>(rest[5])) != 0;
        // Spelled apart, so that this file does not name them itself.
        const bool context = rest.starts_with(std::string("DI") + "Context") ||
                             rest.starts_with(std::string("DI") + "LineInfo") ||
                             rest.starts_with(std::string("DI") + "InliningInfo");
        if (reader_class || context) {
            found.push_back(word_at(at));
            at += found.back().size();
        }
    }
    return found;
}

TEST(dwarf_reader_boundary, names_of_llvm_dwarf_readers_are_found)
{
    struct case_t {
        std::string text;
        std::vector<std::string> names;
    };
    const std::string die = std::string("DWARF") + "Die";
    const case_t cases[] = {
        {"#include <llvm/Debug" + std::string("Info/DWARF/") + die + ".h>",
         {"llvm/Debug" + std::string("Info/DWARF/") + die + ".h", die}},
        {"namespace llvm { class " + std::string("DWARF") + "Unit; }", {std::string("DWARF") + "Unit"}},
        {"llvm::" + std::string("DWARF") + "Context* context;", {std::string("DWARF") + "Context"}},
        {"const llvm::" + std::string("DI") + "LineInfoSpecifier kind;", {std::string("DI") + "LineInfoSpecifier"}},
        {"DWARF 5 units, DWARF64 offsets and DW_TAG_subprogram", {}},
        {"my_" + die + " and " + die + "s", {die + "s"}},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(dwarf_reader_names(c.text), c.names) << c.text;
    }
}

TEST(dwarf_reader_boundary, only_the_dwarf_reader_names_llvms_dwarf_readers)
{
    const char* source_dir = std::getenv("VANTOR_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr) << "ctest sets VANTOR_SOURCE_DIR to the source tree";
    const std::filesystem::path module = std::filesystem::path(source_dir) / "modules" / "elfdwarf";
    const std::filesystem::path reader = module / "src" / "detail" / "dwarf";
    // The extraction's own reads are among those read, or the scan read
    // nothing of use.
    bool read_extraction = false;
    for (const char* folder : {"src", "include", "tests"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(module / folder)) {
            const std::filesystem::path& path = entry.path();
            if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp") ||
                std::filesystem::relative(path, reader).native().rfind("..", 0) != 0) {
                continue;
            }
            std::ostringstream text;
            text << std::ifstream(path).rdbuf();
            read_extraction = read_extraction || path.filename() == "inline_extraction.cpp";
            for (const std::string& name : dwarf_reader_names(text.str())) {
                ADD_FAILURE() << path.lexically_relative(module).string() << " names " << name
                              << ": DWARF is read through src/detail/dwarf/image_dwarf.hpp";
            }
        }
    }
    EXPECT_TRUE(read_extraction);
}

} // namespace
