// Images compiled here by gcc-12 and clang-14 go through image processing,
// the const image map and an image map; every lookup a report makes is then
// checked against llvm-symbolizer on the unstripped image: the record's name
// is the symbolizer's last (outermost) frame, the outermost inlined
// subroutine and its line are the frame before it, and the line of code that
// is not inlined is the only frame's. File offsets computed from the
// program headers llvm-readelf prints find the same records, and the
// source-line models list each line's addresses as the symbolizer places
// them.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/const_image_map.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/source_line_instruction_model.hpp"
#include "analysis/process_images.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/warning_tracker.hpp"
#include "elf_fixtures.hpp"
#include "outside_tools.hpp"

namespace vantor::analysis::images {
namespace {

using elfdwarf::testing::build;
using elfdwarf::testing::capture_fixture_t;
using elfdwarf::testing::run;
using elfdwarf::testing::shell_quoted;
using elfdwarf::testing::symbolize;
using elfdwarf::testing::tool_frame_t;

constexpr const char* source = R"(
#if defined(__clang__)
#define NOINLINE __attribute__((noinline))
#else
#define NOINLINE __attribute__((noipa))
#endif
#define INLINE static inline __attribute__((always_inline))
INLINE int leaf(int x) { return x * 3 + 1; }
INLINE int mid(int x) { return leaf(x) + leaf(x ^ 5); }
INLINE int scale(int x, int k)
{
    int s = 0;
    for (int i = 0; i < k; ++i) {
        s += x >> i;
    }
    return s;
}
NOINLINE int top(int x) { return mid(x) * 2 + scale(x, x & 7); }
NOINLINE int other(int n)
{
    int s = 0;
    for (int i = 0; i < n; ++i) {
        if (i & 1) {
            s += top(i);
        } else {
            s ^= mid(i);
        }
    }
    return s;
}
#ifdef WITH_MAIN
int main(int argc, char** argv) { (void)argv; return other(argc) & 0x7f; }
#endif
)";

struct fixture_t {
    const char* name;
    // {out} is the image processed; {out}.full, when the command makes it,
    // the unstripped image and {out}.debug its debug file.
    const char* command;
    bool split_debug;
    bool position_independent;
};

const fixture_t fixtures[] = {
    {"gcc_pie", "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -DWITH_MAIN -fPIE -pie -o {out} {src}", false, true},
    {"gcc_no_pie", "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -DWITH_MAIN -no-pie -o {out} {src}", false, false},
    {"gcc_shared", "gcc-12 -g -O2 -fno-reorder-blocks-and-partition -fPIC -shared -o {out} {src}", false, true},
    {"clang_pie", "clang-14 -g -O2 -DWITH_MAIN -fPIE -pie -o {out} {src}", false, true},
    {"clang_no_pie_split",
     "clang-14 -g -O2 -DWITH_MAIN -no-pie -o {out}.full {src} && "
     "llvm-objcopy-19 --only-keep-debug {out}.full {out}.debug && "
     "llvm-objcopy-19 --strip-all --add-gnu-debuglink={out}.debug {out}.full {out}",
     true, false},
    {"clang_aarch64_shared",
     "clang-14 --target=aarch64-linux-gnu -g -O2 -fPIC -c {src} -o {out}.o && ld.lld -shared -nostdlib {out}.o -o "
     "{out}",
     false, true},
};

struct load_segment_t {
    std::uint64_t offset = 0;
    std::uint64_t address = 0;
    std::uint64_t file_size = 0;
};

// The PT_LOAD rows of `llvm-readelf-19 -lW`.
std::vector<load_segment_t> load_segments(const std::filesystem::path& image)
{
    std::vector<load_segment_t> segments;
    std::istringstream in(run("llvm-readelf-19 -lW " + shell_quoted(image)));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string type;
        std::string offset;
        std::string address;
        std::string physical;
        std::string file_size;
        if (fields >> type >> offset >> address >> physical >> file_size && type == "LOAD") {
            segments.push_back({std::stoull(offset, nullptr, 16), std::stoull(address, nullptr, 16),
                                std::stoull(file_size, nullptr, 16)});
        }
    }
    return segments;
}

// What our model answers for one address, in the symbolizer's terms.
struct answer_t {
    std::string function = "??";
    // The outermost inlined subroutine, empty when not inlined.
    std::string inlined;
    std::string file;
    std::uint32_t line = 0;
    // The function's own line (the call site, for inlined code).
    std::string outer_file;
    std::uint32_t outer_line = 0;

    friend bool operator==(const answer_t&, const answer_t&) = default;
};

std::ostream& operator<<(std::ostream& out, const answer_t& a)
{
    return out << a.function << " [" << a.inlined << "] " << a.file << ":" << a.line << " (outer " << a.outer_file
               << ":" << a.outer_line << ")";
}

class checker_t {
public:
    checker_t(const fixture_t& fixture, const function_record_map_t& map) : fixture_(fixture), map_(map) {}

    std::string file_of(source_line_t line) const
    {
        const source_file_t* file = map_.get_source_file(line.source_file_uid);
        return file == nullptr ? "" : file->path;
    }

    answer_t ours(std::uint64_t address) const
    {
        answer_t answer;
        const auto [record, offset] = map_.find_record_by_address(address);
        if (record == nullptr) {
            return answer;
        }
        answer.function = record->names.name;
        const region_t* region = map_.find_region(*record, offset);
        const source_line_range_t* lines = region == nullptr ? nullptr : region->find_source_lines(offset);
        const inlined_subroutine_range_t* inlined =
            region == nullptr ? nullptr : region->find_inlined_subroutine(offset);
        if (lines == nullptr) {
            return answer;
        }
        answer.outer_file = file_of(lines->outer_source_line);
        answer.outer_line = lines->outer_source_line.line_no;
        if (inlined != nullptr && inlined->inlined_subroutine_uid != inlined_subroutine_uid_t::unknown_name) {
            answer.inlined = map_.get_inlined_subroutine(inlined->inlined_subroutine_uid)->name;
            answer.file = file_of(lines->inner_source_line);
            answer.line = lines->inner_source_line.line_no;
        } else {
            answer.file = answer.outer_file;
            answer.line = answer.outer_line;
        }
        return answer;
    }

    // The symbolizer's frames in the same terms. The function's own lines
    // are those of its source file from its first line on.
    answer_t tools(std::uint64_t address, const std::vector<tool_frame_t>& chain) const
    {
        answer_t answer;
        // JSON output names no function with an empty text.
        if (chain.empty() || chain.back().function.empty() || chain.back().function == "??") {
            return answer;
        }
        answer.function = chain.back().function;
        const auto [record, offset] = map_.find_record_by_address(address);
        const tool_frame_t& outermost = chain.back();
        const bool in_body = outermost.line != 0 && (record == nullptr || !record->source_line_mapping ||
                                                     (outermost.file == file_of(*record->source_line_mapping) &&
                                                      outermost.line >= record->source_line_mapping->line_no));
        if (in_body) {
            answer.outer_file = outermost.file;
            answer.outer_line = outermost.line;
        }
        if (chain.size() >= 2) {
            const tool_frame_t& inner = chain[chain.size() - 2];
            answer.inlined = inner.function;
            // Line 0 is no line, whatever file it names.
            answer.file = inner.line == 0 ? "" : inner.file;
            answer.line = inner.line;
        } else {
            answer.file = answer.outer_file;
            answer.line = answer.outer_line;
        }
        return answer;
    }

    void fail(const std::string& text)
    {
        if (++failures <= 15) {
            ADD_FAILURE() << fixture_.name << ": " << text;
        }
    }

    int failures = 0;

private:
    const fixture_t& fixture_;
    const function_record_map_t& map_;
};

class outside_tools_end_to_end : public ::testing::TestWithParam<fixture_t> {};

TEST_P(outside_tools_end_to_end, lookups_agree_with_llvm_symbolizer)
{
    const fixture_t& fixture = GetParam();
    capture_fixture_t capture;
    const std::string image_name = std::string(fixture.name) + ".so";
    const std::filesystem::path built = build(capture.directory.path(), "code.c", source, image_name, fixture.command);
    std::filesystem::copy_file(built, capture.image(image_name));
    std::filesystem::path unstripped = built;
    if (fixture.split_debug) {
        unstripped = capture.directory / (image_name + ".full");
        std::filesystem::copy_file(capture.directory / (image_name + ".debug"), capture.debug(image_name + ".debug"));
    }

    // Image processing as a generator runs it.
    quiet_progress_monitor_factory_t quiet;
    simple_thread_executor_t executor(quiet, 1);
    cancellation_predicate_t cancellation;
    cancellation_predicate_t internal_stop;
    const auto processed = analysis::process_images(quiet, executor, cancellation, internal_stop, capture.layout,
                                                    {image_name}, true, false);
    ASSERT_TRUE(processed && processed->size() == 1);
    EXPECT_EQ(processed->front().debug_path.empty(), !fixture.split_debug);

    // The report's image model.
    warning_tracker_t warnings;
    const auto const_map = load_image_map(capture.layout, {}, {}, warnings, cancellation);
    ASSERT_NE(const_map, nullptr);
    EXPECT_TRUE(warnings.take_all().empty());
    image_map_t image_map(warnings, const_map, make_image_map_mutable_state());
    db::executable_path_pool_storage_t paths;
    const db::executable_path_t* path = paths.intern("/opt/app/" + image_name, {});
    const function_record_map_t* map = image_map.resolve_mapping(path, vm_uid_t{1}, 0).first;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->location().image_name, image_name);
    ASSERT_GT(map->symbols().size(), 2u);

    // Every byte of every record (for x86-64 every byte is an instruction
    // slot), every instruction llvm-objdump sees, and addresses anywhere in
    // the code, gaps included.
    std::set<std::uint64_t> addresses;
    std::uint64_t low = ~std::uint64_t{0};
    std::uint64_t high = 0;
    for (const auto& record : map->symbols()) {
        for (std::uint64_t offset = 0; offset < record.size; ++offset) {
            addresses.insert(record.address + offset);
        }
        if (record.size != 0) {
            low = std::min(low, record.address);
            high = std::max(high, record.address + record.size);
        }
    }
    const auto disassembly = elfdwarf::testing::objdump_disassembly(unstripped);
    addresses.insert(disassembly.instructions.begin(), disassembly.instructions.end());
    std::mt19937_64 random(7);
    for (int i = 0; i < 400; ++i) {
        addresses.insert(low - 0x40 + random() % (high - low + 0x80));
    }
    const auto frames = symbolize(unstripped, addresses, "--functions=linkage --no-demangle");

    // Without debug information the symbolizer stretches a symbol of size 0
    // (_init, the C start files' helpers) up to the next symbol, over .plt
    // and padding: that is its guess, not the image's, so such addresses are
    // not compared.
    std::set<std::string> zero_sized;
    for (const auto& symbol : elfdwarf::testing::readelf_symbols("llvm-readelf-19", unstripped)) {
        if (symbol.type == "FUNC" && symbol.section != "UND" && symbol.size == 0) {
            zero_sized.insert(symbol.name);
        }
    }
    const auto stretched = [&zero_sized](const std::vector<tool_frame_t>& chain) {
        return chain.size() == 1 && chain.front().line == 0 && zero_sized.contains(chain.front().function);
    };

    checker_t checker(fixture, *map);
    int inlined = 0;
    int in_gaps = 0;
    int with_lines = 0;
    for (const std::uint64_t address : addresses) {
        if (stretched(frames.at(address))) {
            continue;
        }
        const answer_t expected = checker.tools(address, frames.at(address));
        const answer_t ours = checker.ours(address);
        // PLT stubs have no symbols; their names, which the extractor makes,
        // are checked against llvm-objdump's labels with the extractor.
        if (expected.function == "??" && (ours.function == ".plt" || ours.function.ends_with("@plt"))) {
            continue;
        }
        with_lines += expected.line != 0 ? 1 : 0;
        inlined += ours.inlined.empty() ? 0 : 1;
        in_gaps += ours.function == "??" ? 1 : 0;
        if (!(ours == expected)) {
            std::ostringstream text;
            text << "0x" << std::hex << address << ": ours " << ours << ", llvm-symbolizer " << expected;
            checker.fail(text.str());
        }
    }
    EXPECT_GT(inlined, 10) << fixture.name;
    EXPECT_GT(in_gaps, 0) << fixture.name;
    EXPECT_GT(with_lines, 100) << fixture.name;

    // A file offset inside a loaded segment finds the same record.
    if (fixture.position_independent) {
        int compared = 0;
        for (const auto& segment : load_segments(unstripped)) {
            for (const std::uint64_t address : addresses) {
                if (address < segment.address || address - segment.address >= segment.file_size) {
                    continue;
                }
                const std::uint64_t file_offset = address - segment.address + segment.offset;
                const auto by_address = map->find_record_by_address(address);
                const auto by_offset = map->find_record_by_file_offset(file_offset);
                ++compared;
                if (by_address.first != by_offset.first ||
                    (by_address.first != nullptr && by_address.second != by_offset.second)) {
                    std::ostringstream text;
                    text << "file offset 0x" << std::hex << file_offset << " of 0x" << address
                         << " finds another record";
                    checker.fail(text.str());
                }
            }
        }
        EXPECT_GT(compared, 100) << fixture.name;
    }

    // The source-line models: for each file and line, the slots listed are
    // the addresses the symbolizer places on it, as a function's line (its
    // outermost frame) or as an inlined body's line (the frame before).
    std::optional<source_line_insn_models_t> models;
    build_source_line_insn_models(*map, models, cancellation, quiet, [](instruction_slot_index_t) { return true; });
    ASSERT_TRUE(models.has_value());
    std::map<instruction_slot_index_t, std::uint64_t> address_of_slot;
    for (const auto& record : map->symbols()) {
        for (const region_t& region : map->regions_of(record)) {
            const std::uint64_t unit = slot_unit_of(region.family);
            for (std::uint64_t offset = 0; offset < region.size; offset += unit) {
                address_of_slot[record.first_slot + region.first_slot + offset / unit] =
                    record.address + region.start + offset;
            }
        }
    }
    using position_t = std::pair<std::string, std::uint32_t>;
    std::map<position_t, std::set<std::uint64_t>> listed;
    for (const auto& [file, model] : *models) {
        const std::string path = map->get_source_file(file)->path;
        for (const auto& line : model.line_data) {
            for (const auto& insn : line.insns) {
                listed[{path, line.line_no}].insert(address_of_slot.at(insn.insn_slot));
            }
        }
    }
    std::map<position_t, std::set<std::uint64_t>> placed;
    for (const auto& [slot, address] : address_of_slot) {
        const auto [record, offset] = map->find_record_by_address(address);
        const region_t* region = record == nullptr ? nullptr : map->find_region(*record, offset);
        if (region == nullptr || region->find_source_lines(offset) == nullptr) {
            continue; // bytes that are no instruction
        }
        const answer_t expected = checker.tools(address, frames.at(address));
        if (expected.outer_line != 0) {
            placed[{expected.outer_file, expected.outer_line}].insert(address);
        }
        if (!expected.inlined.empty() && expected.line != 0 &&
            (expected.file != expected.outer_file || expected.line != expected.outer_line)) {
            placed[{expected.file, expected.line}].insert(address);
        }
    }
    EXPECT_EQ(listed, placed) << fixture.name;
    EXPECT_EQ(checker.failures, 0) << fixture.name;
}

INSTANTIATE_TEST_SUITE_P(fixtures, outside_tools_end_to_end, ::testing::ValuesIn(fixtures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vantor::analysis::images
