// Demangling within fixed limits: hostile names of every shape stay mangled
// and are counted, and the names real compilers emit demangle exactly as
// LLVM's demangler gives them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/Demangle/Demangle.h>

#include "core/warning_tracker.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/detail/bounded_demangle.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using namespace testing;

std::string repeated(const std::string& text, std::size_t count)
{
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// Each level wraps the one before: pointers, templates, function types and
// pointers to members, to the given depth.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, std::size_t depth)
{
    return repeated(open, depth) + inner + repeated(close, depth);
}

std::string itanium_seq_id(std::size_t index)
{
    // S_ is the first substitution, S0_ the second, then base 36.
    if (index == 0) {
        return "S_";
    }
    std::string digits;
    for (std::size_t value = index - 1;; value /= 36) {
        digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[value % 36]);
        if (value < 36) {
            break;
        }
    }
    return "S" + digits + "_";
}

// f(a<int, int>, a<a<int, int>, a<int, int>>, ...): every parameter names
// the one before twice, so each ~10 mangled bytes double the text.
std::string itanium_doubling(std::size_t steps)
{
    std::string name = "_Z1f1aIiiE";
    for (std::size_t k = 0; k < steps; ++k) {
        const std::string previous = itanium_seq_id(k + 1);
        name += "S_I" + previous + previous + "E";
    }
    return name;
}

std::string base62(std::size_t value)
{
    if (value == 0) {
        return "_";
    }
    std::string digits;
    for (std::size_t rest = value - 1;; rest /= 62) {
        digits.insert(digits.begin(),
                      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[rest % 62]);
        if (rest < 62) {
            break;
        }
    }
    return digits + "_";
}

// a::f::<((), ()), (((), ()), ((), ())), ...>: each tuple refers back to
// the one before twice.
std::string rust_doubling(std::size_t steps)
{
    std::string body = "INvC1a1f";
    std::size_t previous = body.size();
    body += "TuuE";
    for (std::size_t k = 0; k < steps; ++k) {
        const std::size_t here = body.size();
        body += "TB" + base62(previous) + "B" + base62(previous) + "E";
        previous = here;
    }
    return "_R" + body + "E";
}

struct shape_t {
    const char* label;
    std::string name;
    bool bounded;
};

std::vector<shape_t> shapes()
{
    return {
        {"pointers", "_Z1f" + repeated("P", 100) + "i", true},
        {"pointers past the depth", "_Z1f" + repeated("P", 100000) + "i", false},
        {"templates", "_Z1fI" + nested("1aI", "i", "E", 60) + "Evv", true},
        {"templates past the depth", "_Z1fI" + nested("1aI", "i", "E", 30000) + "Evv", false},
        {"function types", "_Z1f" + nested("PF", "v", "vE", 60), true},
        {"function types past the depth", "_Z1f" + nested("PF", "v", "vE", 30000), false},
        {"pointers to members", "_Z1f" + repeated("M1a", 60) + "i", true},
        {"pointers to members past the depth", "_Z1f" + repeated("M1a", 30000) + "i", false},
        {"vendor types", "_Z1f" + nested("u1xI", "i", "E", 60), true},
        {"vendor types past the depth", "_Z1f" + nested("u1xI", "i", "E", 30000), false},
        {"nested names", "_ZN" + repeated("1a", 100) + "Ev", true},
        {"nested names past the depth", "_ZN" + repeated("1a", 150000) + "Ev", false},
        {"substitutions doubling a little", itanium_doubling(8), true},
        {"substitutions doubling", itanium_doubling(24), false},
        {"back-references doubling a little", rust_doubling(8), true},
        {"back-references doubling", rust_doubling(24), false},
        {"rust references", "_RINvC1a1f" + repeated("R", 60) + "uE", true},
        {"rust references past the depth", "_RINvC1a1f" + repeated("R", 400000) + "uE", false},
        {"microsoft pointers", "?f@@YAX" + repeated("PEA", 20) + "H@Z", true},
        {"microsoft pointers past the depth", "?f@@YAX" + repeated("PEA", 100000) + "H@Z", false},
        {"long identifier", "_Z" + std::to_string(1 << 20) + std::string(1 << 20, 'x'), false},
    };
}

TEST(bounded_demangling, hostile_shapes_are_measured_before_printing)
{
    for (const shape_t& shape : shapes()) {
        SCOPED_TRACE(shape.label);
        const demangle_cost_t cost = measure_demangling(shape.name);
        EXPECT_EQ(cost.bounded, shape.bounded) << cost.nesting << " levels, " << cost.bytes << " bytes";
        name_demangler_t names(shape.name.size());
        const std::string demangled = names.demangle(shape.name);
        if (shape.bounded) {
            EXPECT_LE(cost.nesting, max_demangle_nesting);
            EXPECT_LE(cost.bytes, max_demangled_name_bytes);
            const std::string reference = llvm::demangle(shape.name);
            EXPECT_TRUE(demangled == reference);
            EXPECT_TRUE(demangled != shape.name);
            EXPECT_GE(cost.bytes, reference.size());
            EXPECT_EQ(names.left_mangled(), 0u);
        } else {
            EXPECT_TRUE(demangled == shape.name);
            EXPECT_EQ(names.left_mangled(), 1u);
        }
    }
}

TEST(bounded_demangling, doubling_text_is_measured_as_it_grows)
{
    // What is measured grows with what LLVM prints, never below it.
    std::uint64_t last = 0;
    for (std::size_t steps = 1; steps <= 10; ++steps) {
        for (const std::string& name : {itanium_doubling(steps), rust_doubling(steps)}) {
            const demangle_cost_t cost = measure_demangling(name);
            const std::string reference = llvm::demangle(name);
            ASSERT_TRUE(reference != name);
            EXPECT_GE(cost.bytes, reference.size()) << steps;
            EXPECT_LE(cost.bytes, 64 * reference.size() + 1024) << steps;
        }
        const std::uint64_t now = measure_demangling(itanium_doubling(steps)).bytes;
        EXPECT_GT(now, last);
        last = now;
    }
}

TEST(bounded_demangling, an_images_budget_leaves_the_later_names_mangled)
{
    // Many names each doubling a little: the budget runs out part-way, the
    // names after that point stay mangled, and the point is the same in
    // every run.
    const std::string name = itanium_doubling(9);
    const std::uint64_t each = measure_demangling(name).bytes;
    ASSERT_GT(each, 0u);
    const std::size_t count = static_cast<std::size_t>((demangled_bytes_floor + 16 * 100000) / each + 50);
    std::vector<std::size_t> first_mangled;
    for (int run = 0; run < 2; ++run) {
        name_demangler_t names(100000);
        std::size_t first = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (names.demangle(name) == name && first == count) {
                first = i;
            }
        }
        EXPECT_LT(first, count);
        EXPECT_EQ(names.left_mangled(), count - first);
        EXPECT_LT(names.budget_left(), each);
        first_mangled.push_back(first);

        warning_tracker_t warnings;
        names.report(warnings, "images/libhostile.so");
        const std::set<warning_t> kept = warnings.take_all();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.begin()->title, "Program Image Processing");
        EXPECT_EQ(kept.begin()->text, std::to_string(count - first) + " names left mangled in images/libhostile.so");
    }
    EXPECT_EQ(first_mangled[0], first_mangled[1]);
    EXPECT_EQ(first_mangled[0], (demangled_bytes_floor + 16 * 100000) / each);

    // Names no demangler knows cost nothing and are not counted.
    name_demangler_t names(0);
    EXPECT_EQ(names.demangle("main"), "main");
    EXPECT_EQ(names.demangle("_Zq"), "_Zq");
    EXPECT_EQ(names.left_mangled(), 0u);
    warning_tracker_t warnings;
    names.report(warnings, "images/libplain.so");
    EXPECT_TRUE(warnings.take_all().empty());
}

} // namespace
} // namespace vantor::elfdwarf::detail
