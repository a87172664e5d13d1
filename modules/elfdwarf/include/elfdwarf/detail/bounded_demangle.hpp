#pragma once

// Symbol names demangled within fixed limits. LLVM's demanglers recurse once
// per nesting level of a name and print a back-reference by printing what it
// refers to again, so a short hostile name can overflow the stack or expand
// to gigabytes. Every name is first measured without being printed: one
// that would nest too deep, print too much, or take its image past its
// share keeps its mangled text, as a name no demangler knows does.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/warning_tracker.hpp"

namespace vantor::elfdwarf::detail {

// Nesting levels of the demangler's parse and of the printed tree; real
// compilers' names stay far below (see the real-binaries test).
inline constexpr std::uint64_t max_demangle_nesting = 256;
// The most text one name may print, as measured before printing.
inline constexpr std::uint64_t max_demangled_name_bytes = 256 * 1024;
// An image's demangled text in all: this many bytes per byte of the input
// file the image came from, plus a floor so that a tiny image with a few
// long template names keeps them.
inline constexpr std::uint64_t demangled_bytes_per_image_byte = 16;
inline constexpr std::uint64_t demangled_bytes_floor = 1024 * 1024;

// What printing a name would take, measured without printing it.
struct demangle_cost_t {
    bool bounded = true;    // within the nesting limit and measurable
    std::uint64_t nesting = 0;
    std::uint64_t bytes = 0; // at least the bytes the demangler would print
};

demangle_cost_t measure_demangling(std::string_view name);

class demangle_workspace_t;

// One image's demangling: names are taken in the order the image lists
// them, and each one's measured text is taken from the image's budget.
class name_demangler_t {
public:
    explicit name_demangler_t(std::uint64_t input_bytes);
    ~name_demangler_t();
    name_demangler_t(name_demangler_t&&) noexcept;
    name_demangler_t& operator=(name_demangler_t&&) noexcept;

    // What LLVM's demangler gives for the name, or the name itself when it
    // is past a limit.
    std::string demangle(std::string_view name);

    [[nodiscard]] std::uint64_t left_mangled() const noexcept { return left_mangled_; }
    [[nodiscard]] std::uint64_t budget_left() const noexcept { return budget_left_; }

    // The image's one warning for the names left mangled, if any were.
    void report(warning_tracker_t& warnings, const std::filesystem::path& image_path) const;

private:
    std::uint64_t budget_left_;
    std::uint64_t left_mangled_ = 0;
    std::unique_ptr<demangle_workspace_t> workspace_;
};

} // namespace vantor::elfdwarf::detail
