#pragma once

// Symbol names demangled within fixed limits. LLVM's demanglers recurse once
// per nesting level of a name and print a back-reference by printing what it
// refers to again, so a short hostile name can overflow the stack or expand
// to gigabytes. Every name is first measured without being printed: one
// that would nest too deep, print too much, or take its image past its
// share keeps its mangled text, as a name no demangler knows does.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/warning_tracker.hpp"

namespace vantor::elfdwarf::detail {

// Nesting levels of the demangler's parse and of the printed tree; real
// compilers' names stay far below (see the real-binaries test).
inline constexpr std::uint64_t max_demangle_nesting = 256;
// The most text one name may print, as measured before printing.
inline constexpr std::uint64_t max_demangled_name_bytes = 256 * 1024;
// The longest Punycode identifier of a Rust name that is decoded: LLVM's
// decoding moves the square of its length, so a name printing one many
// times costs up to half its length per byte printed. Real identifiers,
// written in a script of their own, take a few dozen characters.
inline constexpr std::uint64_t max_punycode_identifier_bytes = 512;
// An image's demangled text in all: this many bytes per byte of the input
// file the image came from, plus a floor so that a tiny image with a few
// long template names keeps them.
inline constexpr std::uint64_t demangled_bytes_per_image_byte = 16;
inline constexpr std::uint64_t demangled_bytes_floor = 1024 * 1024;
// What a function's record keeps of a name once the image's budget cannot
// pay for the whole of it: enough to tell functions apart in a report, and
// little enough that every symbol of an image may name it.
inline constexpr std::size_t max_recorded_name_bytes_past_budget = 256;

} // namespace vantor::elfdwarf::detail

namespace vantor::elfdwarf {

// The fixed part of an input file's allowance of demangled text: given once
// per file, and shared by the images read from it (an archive's members),
// each of which spends its own proportional part first.
class demangled_text_floor_t {
public:
    std::uint64_t left = detail::demangled_bytes_floor;
};

} // namespace vantor::elfdwarf

namespace vantor::elfdwarf::detail {

// What printing a name would take, measured without printing it.
struct demangle_cost_t {
    bool bounded = true;    // within the nesting limit and measurable
    std::uint64_t nesting = 0;
    std::uint64_t bytes = 0; // at least the bytes the demangler would print
};

demangle_cost_t measure_demangling(std::string_view name);

class demangle_workspace_t;

// One image's demangling: names are taken in the order the image lists
// them, and each one's measured text is taken from the image's budget, as is
// every copy of a name the image's symbols are given. A name is read where
// the image holds it and demangled once however many symbols name it.
class name_demangler_t {
public:
    // The budget is a share of the input file's bytes and the file's floor:
    // `floor` when the file is shared with other images (an archive's
    // members), else a floor of the image's own.
    explicit name_demangler_t(std::uint64_t input_bytes, demangled_text_floor_t* floor = nullptr);
    ~name_demangler_t();
    name_demangler_t(name_demangler_t&&) noexcept;
    name_demangler_t& operator=(name_demangler_t&&) noexcept;

    // What LLVM's demangler gives for the name: the name itself when it is
    // unchanged or past a limit, else text the demangler holds. The name's
    // bytes stay where they are, unchanged, while the demangler lives (an
    // image's string tables): a name at the same bytes is answered from the
    // first time it was demangled.
    std::string_view demangle(std::string_view name);

    // A copy of `text` held while the demangler lives, taken from the budget
    // (down to nothing, never refused).
    std::string_view hold(std::string_view text);

    // The copy of a name that a function's record stores. Every record
    // writes its names whole, so symbols naming one string cost its length
    // each: the copy is taken from the budget, and one the budget has no
    // room for keeps only its first max_recorded_name_bytes_past_budget
    // bytes (whole characters), counted for the image's warning; a name no
    // longer than that is kept whole, and takes the budget down to nothing.
    std::string recorded_copy(std::string_view text);
    // Whether recorded_copy would cut `text` now, and what it would keep.
    [[nodiscard]] bool would_cut(std::string_view text) const noexcept
    {
        return text.size() > budget_left() && text.size() > max_recorded_name_bytes_past_budget;
    }
    [[nodiscard]] static std::string_view recorded_cut(std::string_view text) noexcept;

    [[nodiscard]] std::uint64_t left_mangled() const noexcept { return left_mangled_; }
    [[nodiscard]] std::uint64_t names_cut() const noexcept { return names_cut_; }
    [[nodiscard]] std::uint64_t budget_left() const noexcept { return own_left_ + floor().left; }
    // Names printed by LLVM's demangler, and the bytes of text held.
    [[nodiscard]] std::uint64_t names_printed() const noexcept { return names_printed_; }
    [[nodiscard]] std::uint64_t bytes_held() const noexcept { return bytes_held_; }

    // The image's warnings: for the names left mangled and for the recorded
    // names cut, if any were.
    void report(warning_tracker_t& warnings, const std::filesystem::path& image_path) const;

private:
    // A name's answer: its text, which is the name itself when it is
    // unchanged or left mangled.
    struct answer_t {
        std::string_view text;
        bool left_mangled = false;
    };
    // A name's place and its answer, in 24 bytes: a text is at most
    // max_demangled_name_bytes or the name itself, and a name too long to
    // be held here is answered again each time, at its own charge.
    struct remembered_t {
        const char* name = nullptr; // none: a free slot of the table
        const char* text = nullptr;
        std::uint32_t size = 0;
        std::uint32_t text_size : 31 = 0;
        std::uint32_t left_mangled : 1 = 0;

        [[nodiscard]] bool before(const char* other, std::size_t other_size) const noexcept
        {
            return std::less<>()(name, other) || (name == other && size < other_size);
        }
        [[nodiscard]] answer_t answer() const noexcept { return {{text, text_size}, left_mangled != 0}; }
    };
    // Names remembered in the order of their places, each run appended to
    // as the image's tables are read in order: a name past a run's last
    // cannot be in it, so a table read in order is answered without a
    // search. A name that extends no run and finds no run free to start
    // goes to the table.
    static constexpr std::size_t max_runs = 4;
    // Texts are held in blocks of 4 KiB, each next one four times the last,
    // up to 16 MiB: an image of a few names takes one small block, and a
    // large one takes few blocks whose sum stays below twice the largest.
    // The allocator serves the first block past its threshold from fresh
    // pages and, once it is freed, serves blocks up to that size from its
    // heap, which it keeps while what was freed is below twice that: the
    // next image's text then lands on pages already touched, instead of
    // every large image faulting in its text again after the last one's
    // was given back.
    static constexpr std::size_t text_block_bytes = 4 * 1024;
    static constexpr std::size_t max_text_block_growths = 6;

    const remembered_t* remembered(std::string_view name) const noexcept;
    void remember(std::string_view name, const answer_t& answer);
    answer_t demangle_once(std::string_view name);
    [[nodiscard]] std::size_t slot_of(const char* name, std::size_t size) const noexcept;
    [[nodiscard]] const demangled_text_floor_t& floor() const noexcept
    {
        return shared_floor_ ? *shared_floor_ : own_floor_;
    }
    demangled_text_floor_t& floor() noexcept { return shared_floor_ ? *shared_floor_ : own_floor_; }
    // Takes `bytes` from the image's share first, then from the floor.
    void take(std::uint64_t bytes) noexcept;
    std::string_view keep(std::string_view prefix, std::string_view text);

    std::uint64_t own_left_;
    demangled_text_floor_t own_floor_;
    demangled_text_floor_t* shared_floor_;
    std::uint64_t left_mangled_ = 0;
    std::uint64_t names_cut_ = 0;
    std::uint64_t names_printed_ = 0;
    std::uint64_t bytes_held_ = 0;
    std::unique_ptr<demangle_workspace_t> workspace_;
    std::vector<std::deque<remembered_t>> runs_;
    // Open addressing over a table at most half full.
    std::vector<remembered_t> slots_;
    std::size_t slots_used_ = 0;
    // The texts answered, in blocks that are never moved.
    std::vector<std::unique_ptr<char[]>> text_blocks_;
    char* text_next_ = nullptr;
    std::size_t text_free_ = 0;
};

} // namespace vantor::elfdwarf::detail
