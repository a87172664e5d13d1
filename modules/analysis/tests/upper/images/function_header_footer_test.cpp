// The prologue and epilogue classifier on instruction words as llvm-mc
// encodes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/images/function_header_footer.hpp"
#include "core/assertion_failure.hpp"
#include "elf_fixtures.hpp"

namespace vantor::analysis::images {
namespace {

using elfdwarf::testing::run;
using elfdwarf::testing::temporary_directory_t;
using elfdwarf::testing::write_text_file;

// The little-endian bytes of each instruction, as llvm-mc-19 prints them.
std::vector<std::vector<std::uint8_t>> assemble(const std::string& triple, const std::vector<std::string>& lines)
{
    // Holds the source file and must outlive the llvm-mc run below, which reads it by path.
    temporary_directory_t directory;
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    write_text_file(directory / "code.s", text);
    const std::string output =
        run("llvm-mc-19 -triple=" + triple + " -show-encoding '" + (directory / "code.s").string() + "'");
    // "encoding: [0xfd,0x7b,0xbf,0xa9]"
    constexpr std::string_view marker = "encoding: [";
    std::vector<std::vector<std::uint8_t>> words;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(marker);
        if (at == std::string::npos) {
            // The output also has lines without an encoding, such as directives; they add no word.
            continue;
        }
        // The rest of the line, for example "0xfd,0x7b,0xbf,0xa9]", is split at the commas. The
        // last piece keeps its bracket, "0xa9]", but stoul accepts the 0x prefix in base 16 and
        // stops at the first character that is no digit, so it still yields 0xa9.
        std::istringstream bytes(line.substr(at + marker.size()));
        std::vector<std::uint8_t> word;
        for (std::string byte; std::getline(bytes, byte, ',');) {
            word.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
        }
        words.push_back(word);
    }
    // One word per source line is what lets the caller hand the words back to its cases by
    // counting. A missing word would shift all later ones, so the output is printed on a mismatch.
    // ASSERT cannot be used here, as the function returns a value.
    EXPECT_EQ(words.size(), lines.size()) << output;
    return words;
}

// Makes a position an optional of the field's type, so that a table row can mix at(0), a real
// position, with none.
std::optional<std::uint64_t> at(std::uint64_t position)
{
    return position;
}

// One function to classify: its source lines, the flag passed to result, and the expected answer.
// The triple chooses the assembler target and the family tells the classifier how to read the
// words, so the two must agree.
struct classifier_case_t {
    const char* name;
    const char* triple;
    instruction_family_t family;
    std::vector<std::string> code;
    bool has_stack_frame;
    header_footer_t expected;
};

TEST(function_header_footer, classifies_assembled_functions)
{
    constexpr auto none = std::nullopt;
    // Positions are byte offsets from the start of the function. In the first row stp is at 0, mov
    // at 4, add at 8, ldp at 12 and ret at 16, so the expected fields name the mov, the ldp and
    // the ret. The closing flag is true just in the three leaf rows. The two rows that store x30
    // alone differ in has_stack_frame: without a frame, the restore and the return are not
    // reported.
    const std::vector<classifier_case_t> cases = {
        {"a64 frame record pushed pre-index, set up by mov",
         "aarch64",
         instruction_family_t::a64,
         {"stp x29, x30, [sp, #-16]!", "mov x29, sp", "add x0, x0, #1", "ldp x29, x30, [sp], #16", "ret"},
         true,
         {at(4), at(12), at(16), false}},
        {"a64 frame record stored at an offset",
         "aarch64",
         instruction_family_t::a64,
         {"sub sp, sp, #32", "stp x29, x30, [sp, #16]", "add x29, sp, #16", "ldp x29, x30, [sp, #16]",
          "add sp, sp, #32", "ret"},
         true,
         {at(8), at(12), at(20), false}},
        {"a64 leaf", "aarch64", instruction_family_t::a64, {"ret"}, false, {at(0), none, none, true}},
        {"a64 return address stored without a frame record",
         "aarch64",
         instruction_family_t::a64,
         {"sub sp, sp, #16", "str x30, [sp, #8]", "ldr x30, [sp, #8]", "add sp, sp, #16", "ret"},
         true,
         {none, at(8), at(16), false}},
        {"a64 return address stored but no stack frame recorded",
         "aarch64",
         instruction_family_t::a64,
         {"str x30, [sp, #8]", "ldr x30, [sp, #8]", "ret"},
         false,
         {at(0), none, none, false}},
        {"a64 return through another register",
         "aarch64",
         instruction_family_t::a64,
         {"ret x1"},
         false,
         {at(0), none, none, true}},
        {"a32 leaf", "armv7", instruction_family_t::a32, {"add r0, r0, #1", "bx lr"}, false, {at(8), none, none, true}},
        {"a32 push, frame pointer, restore, return",
         "armv7",
         instruction_family_t::a32,
         {"push {r11, lr}", "add r11, sp, #4", "add r0, r0, #1", "ldr r11, [sp, #4]", "bx lr"},
         true,
         {at(4), at(0), at(12), false}},
        {"a32 conditional return",
         "armv7",
         instruction_family_t::a32,
         {"push {r11, lr}", "add r11, sp, #4", "pop {r11}", "bxne lr"},
         true,
         {at(4), at(0), at(8), false}},
        {"a32 pop into pc without an earlier restore",
         "armv7",
         instruction_family_t::a32,
         {"push {r11, lr}", "mov r11, sp", "pop {r11, pc}"},
         true,
         {at(4), none, none, false}},
        {"a32 unconditional space is ignored",
         "armv7",
         instruction_family_t::a32,
         {"push {r11, lr}", "add r11, sp, #4", "ldr r11, [sp, #4]", "isb sy"},
         true,
         {at(4), at(8), none, false}},
        {"thumb is not classified",
         "thumbv7",
         instruction_family_t::thumb,
         {"push.w {r11, lr}", "add.w r11, sp, #4"},
         true,
         {none, none, none, false}},
    };
    // One llvm-mc run per target for all its cases.
    std::map<std::string, std::vector<std::string>> code_by_triple;
    // Joins the code of all cases of a target in table order. The loop that checks the cases must
    // walk the table in the same order, since nothing else ties a word to its case.
    for (const auto& c : cases) {
        auto& code = code_by_triple[c.triple];
        code.insert(code.end(), c.code.begin(), c.code.end());
    }
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> words_by_triple;
    for (const auto& [triple, code] : code_by_triple) {
        words_by_triple[triple] = assemble(triple, code);
    }
    // A cursor for each target into its joined words. A target's first use creates it as 0, and
    // each case leaves it at the first word of the next case with the same target.
    std::map<std::string, std::size_t> next_word;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        function_header_footer_t classifier;
        std::uint64_t position = 0;
        const auto& words = words_by_triple[c.triple];
        std::size_t& next = next_word[c.triple];
        // The bound on next avoids reading past the end when llvm-mc gave too few words; assemble
        // has already recorded that failure.
        for (std::size_t i = 0; i < c.code.size() && next < words.size(); ++i, ++next) {
            classifier.add_opcode(c.family, position, words[next]);
            position += words[next].size();
        }
        // After the loop, position is the size of the whole function. The a32 leaf row shows its
        // use: two instructions make 8 bytes, and 8 is the first field expected.
        EXPECT_EQ(classifier.result(position, c.has_stack_frame), c.expected);
    }
}

TEST(function_header_footer, a32_condition_1111_is_ignored)
{
    // BX LR with condition 0b1111: no return action.
    function_header_footer_t classifier;
    const std::vector<std::uint8_t> push{0x00, 0x48, 0x2d, 0xe9};
    const std::vector<std::uint8_t> restore{0x04, 0xb0, 0x9d, 0xe5};
    // The bytes are little-endian, so the condition is the high half of the last byte: 0xf here,
    // against 0xe in the two words above.
    const std::vector<std::uint8_t> bx_lr_never{0x1e, 0xff, 0x2f, 0xf1};
    classifier.add_opcode(instruction_family_t::a32, 0, push);
    classifier.add_opcode(instruction_family_t::a32, 4, restore);
    classifier.add_opcode(instruction_family_t::a32, 8, bx_lr_never);
    // The restore at 4 is still reported, but the third field stays empty, because no return
    // followed it. The frame pointer is never set up here, so the first field is empty too.
    EXPECT_EQ(classifier.result(12, true), (header_footer_t{std::nullopt, at(4), std::nullopt, false}));
}

TEST(function_header_footer, reset_forgets_the_previous_function)
{
    function_header_footer_t classifier;
    const std::vector<std::uint8_t> mov_x29_sp{0xfd, 0x03, 0x00, 0x91};
    // The same instruction gives the first table row its at(4). If reset left anything behind,
    // that position could show up in the next function's result.
    classifier.add_opcode(instruction_family_t::a64, 4, mov_x29_sp);
    classifier.reset();
    EXPECT_EQ(classifier.result(8, true), header_footer_t{});
}

TEST(function_header_footer, rejects_bad_families_and_lengths)
{
    function_header_footer_t classifier;
    // Two bytes are too short for an a64 instruction but a valid length for thumb, so one buffer
    // serves all three calls.
    const std::vector<std::uint8_t> half{0x00, 0xbf};
    try {
        classifier.add_opcode(instruction_family_t::a64, 0, half);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "opcode_bytes.size() == 4");
    }
    try {
        // The value 5 is no known family. The same short buffer is passed, yet the message names
        // the family and not the length, so an unknown family is reported ahead of any length
        // problem.
        classifier.add_opcode(static_cast<instruction_family_t>(5), 0, half);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Unexpected instruction_family_t");
    }
    // Thumb and other code is shown but never read.
    EXPECT_NO_THROW(classifier.add_opcode(instruction_family_t::thumb, 0, half));
}

} // namespace
} // namespace vantor::analysis::images
