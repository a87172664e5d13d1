// What demangling costs an image: the measure is never below what LLVM's
// demanglers print, a name is read and held once however many symbols name
// it, and an input file's floor of demangled text is given once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <llvm/Demangle/Demangle.h>

#include "elfdwarf/detail/bounded_demangle.hpp"
#include "mangled_numbers.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define VANTOR_SEES_ALLOCATIONS 1
#endif
#endif

namespace vantor::elfdwarf::detail {
namespace {

using testing::itanium_substitution;
using testing::rust_number;

#ifdef VANTOR_SEES_ALLOCATIONS
// The largest block allocated while watching: LLVM's Rust demangler grows
// its one output buffer to at most twice what it printed plus 1 KiB, and
// prints before it knows whether the name fails.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest_block{0};

void on_malloc(const volatile void*, std::size_t size)
{
    if (watching.load(std::memory_order_relaxed)) {
        std::size_t seen = largest_block.load(std::memory_order_relaxed);
        while (size > seen && !largest_block.compare_exchange_weak(seen, size)) {
        }
    }
}
void on_free(const volatile void*)
{}
#endif

// At least what LLVM's Rust demangler printed for the name, whether or not
// it then gave up on it.
std::size_t rust_printed_by_llvm(const std::string& name)
{
#ifdef VANTOR_SEES_ALLOCATIONS
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    largest_block = 0;
    watching = installed;
#endif
    char* printed = llvm::rustDemangle(name);
    std::size_t bytes = printed != nullptr ? std::strlen(printed) : 0;
    std::free(printed);
#ifdef VANTOR_SEES_ALLOCATIONS
    watching = false;
    const std::size_t block = largest_block;
    bytes = std::max(bytes, block / 2 > 1024 ? block / 2 - 1024 : 0);
#endif
    return bytes;
}

std::size_t itanium_printed_by_llvm(const std::string& name)
{
    // Itanium names are printed only once parsed whole.
    char* printed = llvm::itaniumDemangle(name);
    const std::size_t bytes = printed != nullptr ? std::strlen(printed) : 0;
    std::free(printed);
    return bytes;
}

// A path whose generic arguments begin with a tuple holding a
// back-reference, at position 10, to position 11: its own first digit 'a',
// the type i8. Then `steps` tuples each name the one before twice.
std::string back_reference_into_its_digits(std::size_t steps)
{
    std::string body = "INvC2ab1fT";
    body += "B" + rust_number(11) + "E";
    std::size_t previous = std::string("INvC2ab1f").size();
    for (std::size_t k = 0; k < steps; ++k) {
        const std::size_t here = body.size();
        body += "TB" + rust_number(previous) + "B" + rust_number(previous) + "E";
        previous = here;
    }
    return "_R" + body + "E";
}

// Small Rust names of every shape the reader follows: a back-reference to
// every position of a path, a type and a constant, from back-references
// lying at many positions; Punycode; nested generics; lifetimes, function
// types, trait objects and impl paths.
std::vector<std::string> small_rust_names()
{
    std::vector<std::string> names;
    for (std::size_t pad = 1; pad <= 40; ++pad) {
        const std::string crate = "C" + std::to_string(pad) + std::string(pad, 'c');
        const std::vector<std::pair<std::string, std::string>> around = {
            {"INv" + crate + "1fT", "EE"},     // a type in a tuple
            {"INv" + crate + "1fTuuE", "E"},   // a type after one
            {"INv" + crate + "1fK", "E"},      // a constant
            {"NvB", "1g"},                     // a path
            {"INv" + crate + "1fTB", "E"},     // the second of two
            {"INv" + crate + "1fRL_", "E"},    // behind a reference
            {"INv" + crate + "1fFG0_", "EuE"}, // a function's parameter
            {"INvMs_" + crate, "1fuE"},        // an impl's type
            {"INvMs_", "u1fuE"},               // an impl path, not printed
            {"NvNv" + crate + "1g1h", ""},     // the instantiating crate
        };
        for (const auto& [before, after] : around) {
            const std::size_t at = before.size();
            for (std::size_t target = 0; target <= at + 8; ++target) {
                if (before.ends_with("TB")) {
                    // the second of two back-references in a tuple
                    names.push_back("_R" + before + rust_number(target) + "B" + rust_number(target) + after);
                } else if (before == "NvNv" + crate + "1g1h") {
                    names.push_back("_R" + before + "B" + rust_number(target));
                } else {
                    names.push_back("_R" + before + "B" + rust_number(target) + after);
                }
            }
        }
    }
    for (std::size_t steps = 0; steps <= 8; ++steps) {
        names.push_back(back_reference_into_its_digits(steps));
    }
    std::string nested = "_RINvC1a1f";
    for (std::size_t depth = 0; depth < 40; ++depth) {
        nested += "INvC1b1g";
        names.push_back(nested + "u" + std::string(depth + 1, 'E') + "E");
    }
    std::mt19937 random(7);
    for (const std::size_t length : {1, 2, 7, 20, 100, 511, 512, 513}) {
        std::string digits;
        for (std::size_t i = 0; i < length; ++i) {
            digits += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
        }
        names.push_back("_RNvCu" + std::to_string(length) + "_" + digits + "4main");
        names.push_back("_RNvCs1_4mainu" + std::to_string(length + 4) + "_abc_" + digits.substr(0, length - 1) + "a");
    }
    names.push_back("_RNvC4main4main.llvm.1234");
    names.push_back("_RINvC1a1fDNvC1b1tEL_E");
    names.push_back("_RINvC1a1fDG0_NvC1b1tp1xuEL0_E");
    names.push_back("_RINvC1a1fFUKCEuE");
    names.push_back("_RINvC1a1fAhj4_E");
    names.push_back("_RINvC1a1fKj1234_KaK_Kb0_E");
    names.push_back("_RNvXINvC1a1fuEuNvC1b1t1g");
    names.push_back("_RNvYuNvC1b1t1g");
    return names;
}

// f(int&, int& &, int& & &, ...): each parameter a reference to the one
// before, `depth` of them, of the kinds `kinds` gives in turn ('R' or 'O').
std::string reference_chain(std::size_t depth, std::string_view kinds)
{
    std::string name = "_Z1f" + std::string(1, kinds[0]) + "i";
    for (std::size_t k = 1; k < depth; ++k) {
        name += kinds[k % kinds.size()] + itanium_substitution(k - 1);
    }
    return name;
}

// References collapsing through substitutions, template parameters, packs
// and forward references, which LLVM follows as it prints.
std::vector<std::string> reference_collapse_names()
{
    std::vector<std::string> names;
    for (const std::size_t depth : {1, 2, 3, 10, 40, 150}) {
        for (const std::string_view kinds : {"R", "O", "RO", "OR", "OOR"}) {
            names.push_back(reference_chain(depth, kinds));
        }
    }
    names.push_back("_Z1fIRiEvOT_");
    names.push_back("_Z1fIOiEvRT_");
    names.push_back("_Z1fIOiEvOT_");
    names.push_back("_Z1fIRA3_iEvOT_");
    names.push_back("_Z1fIRFivEEvOT_");
    names.push_back("_Z1fIJRiOlEEvDpOT_");
    names.push_back("_Z1fIJRiOlEEvDpRT_");
    names.push_back("_ZN1AcvRT_IOiEEv");
    names.push_back("_Z1fRA3_iRS_");
    names.push_back("_Z1fRFivERS_OS0_");
    return names;
}

// The names an input holds: each run of name characters that begins as a
// Rust or Itanium name does.
void add_names_of_file(const std::filesystem::path& file, std::vector<std::string>& names)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto is_name = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$';
    };
    for (std::size_t at = 0; at + 2 < bytes.size();) {
        if (bytes[at] == '_' && (bytes[at + 1] == 'R' || bytes[at + 1] == 'Z') &&
            (at == 0 || !is_name(bytes[at - 1]))) {
            std::size_t end = at;
            while (end < bytes.size() && is_name(bytes[end])) {
                ++end;
            }
            names.push_back(bytes.substr(at, end - at));
            at = end;
        } else {
            ++at;
        }
    }
}

TEST(demangling_costs, the_measure_is_never_below_what_llvm_prints)
{
    std::vector<std::string> names = small_rust_names();
    for (std::string& name : reference_collapse_names()) {
        names.push_back(std::move(name));
    }
    const char* source = std::getenv("VANTOR_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    for (const char* corpus : {"fuzz/corpus/elf_image", "fuzz/corpus/dwarf_shapes", "fuzz/corpus/apk"}) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(std::filesystem::path(source) / corpus, error), end;
             !error && it != end; it.increment(error)) {
            if (it->is_regular_file() && it->file_size() < 4 * 1024 * 1024) {
                add_names_of_file(it->path(), names);
            }
        }
    }
    std::size_t rust = 0;
    std::size_t itanium = 0;
    std::size_t bounded = 0;
    for (const std::string& name : names) {
        const demangle_cost_t cost = measure_demangling(name);
        if (!cost.bounded) {
            continue; // left mangled, never handed to LLVM
        }
        ++bounded;
        const bool is_rust = name.starts_with("_R");
        (is_rust ? rust : itanium) += 1;
        const std::size_t printed = is_rust ? rust_printed_by_llvm(name) : itanium_printed_by_llvm(name);
        ASSERT_GE(cost.bytes, printed) << name;
        name_demangler_t demangler(1u << 30);
        ASSERT_EQ(demangler.demangle(name), llvm::demangle(name)) << name;
    }
    EXPECT_GT(rust, 1000u);
    EXPECT_GT(itanium, 100u);
    std::cout << names.size() << " names, " << bounded << " measured within the limits (" << rust << " Rust, "
              << itanium << " Itanium)\n";
}

TEST(demangling_costs, a_back_reference_into_its_own_digits_is_followed)
{
    // LLVM takes the reference as the i8 its first digit names and goes on
    // to print every tuple after it: the measure follows it there.
    for (const std::size_t steps : {4, 8}) {
        SCOPED_TRACE(steps);
        const std::string name = back_reference_into_its_digits(steps);
        const demangle_cost_t cost = measure_demangling(name);
        const std::string printed = llvm::demangle(name);
        ASSERT_NE(printed, name);
        EXPECT_TRUE(cost.bounded);
        EXPECT_GE(cost.bytes, printed.size());
        EXPECT_GT(printed.size(), std::size_t{16} << steps);
    }
    // The name of fewer than 256 bytes LLVM would print to hundreds of
    // megabytes stays mangled, and is counted.
    const std::string hostile = back_reference_into_its_digits(24);
    EXPECT_LT(hostile.size(), 256u);
    EXPECT_FALSE(measure_demangling(hostile).bounded);
    name_demangler_t names(hostile.size());
    EXPECT_EQ(names.demangle(hostile), hostile);
    EXPECT_EQ(names.left_mangled(), 1u);
    EXPECT_EQ(names.names_printed(), 0u);

    // What the reader cannot follow it never answers for: a reference past
    // the end of its number, a name read only in part, a suffix after it.
    for (const std::string& unread : {std::string("_RINvC1a1fBz_E"), std::string("_RNvC1a1fq"),
                                      std::string("_RINvC1a1fTuuE"), std::string("_RNvC1a1f$")}) {
        EXPECT_FALSE(measure_demangling(unread).bounded) << unread;
    }
}

TEST(demangling_costs, a_pack_is_measured_by_the_element_it_prints)
{
    // f<int, int, ...>(int, int, ...): the expansion prints each element of
    // the pack once, so the measure grows with the pack, not its square.
    for (const std::size_t elements : {500, 5000}) {
        SCOPED_TRACE(elements);
        const std::string name = "_Z1fIJ" + std::string(elements, 'i') + "EEvDpT_";
        const demangle_cost_t cost = measure_demangling(name);
        const std::size_t printed = itanium_printed_by_llvm(name);
        ASSERT_GT(printed, 8 * elements);
        EXPECT_TRUE(cost.bounded);
        EXPECT_GE(cost.bytes, printed);
        EXPECT_LE(cost.bytes, 8 * printed);
    }
}

TEST(demangling_costs, a_reference_to_a_reference_is_measured_by_what_it_collapses_to)
{
    // Parameter k is k references collapsing to one: printed linear in the
    // depth, measured so too (160 KB for 906 bytes when each reference was
    // measured as its own text around the one it refers to).
    for (const std::size_t depth : {50, 150}) {
        SCOPED_TRACE(depth);
        const std::string name = reference_chain(depth, "R");
        const std::size_t printed = itanium_printed_by_llvm(name);
        const demangle_cost_t cost = measure_demangling(name);
        ASSERT_TRUE(cost.bounded);
        EXPECT_GE(cost.bytes, printed);
        EXPECT_LE(cost.bytes, 8 * printed);
    }
}

TEST(demangling_costs, punycode_identifiers_past_the_length_stay_mangled)
{
    for (const std::size_t length : {std::size_t{100}, max_punycode_identifier_bytes, std::size_t{65000}}) {
        SCOPED_TRACE(length);
        const std::string name = "_RNvCu" + std::to_string(length) + "_" + std::string(length, 'a') + "4main";
        name_demangler_t names(name.size());
        const std::string_view demangled = names.demangle(name);
        const bool decoded = length <= max_punycode_identifier_bytes;
        EXPECT_EQ(names.names_printed(), decoded ? 1u : 0u);
        EXPECT_EQ(names.left_mangled(), decoded ? 0u : 1u);
        if (decoded) {
            EXPECT_EQ(demangled, llvm::demangle(name));
            EXPECT_GE(measure_demangling(name).bytes, demangled.size());
        } else {
            EXPECT_EQ(demangled, name);
        }
    }
}

TEST(demangling_costs, a_name_many_symbols_name_is_read_and_held_once)
{
    const std::string mangled = "_ZN" + std::string("5outer5inner") + "3fooEv";
    const std::string plain = "a_plain_function_name";
    for (const std::size_t symbols : {1000, 4000}) {
        SCOPED_TRACE(symbols);
        name_demangler_t names(0);
        const std::uint64_t budget = names.budget_left();
        std::string_view first;
        for (std::size_t i = 0; i < symbols; ++i) {
            const std::string_view demangled = names.demangle(mangled);
            if (i == 0) {
                first = demangled;
            }
            // The same text, not a copy of it.
            ASSERT_EQ(demangled.data(), first.data());
            // A name demangling leaves unchanged is the name itself.
            ASSERT_EQ(names.demangle(plain).data(), plain.data());
        }
        EXPECT_EQ(first, "outer::inner::foo()");
        EXPECT_EQ(names.names_printed(), 1u);
        EXPECT_EQ(names.bytes_held(), first.size());
        EXPECT_EQ(budget - names.budget_left(), measure_demangling(mangled).bytes);
    }

    // A long name past what the budget has left is not read at all.
    const std::string long_name = "_Z" + std::to_string(2000000) + std::string(2000000, 'a');
    name_demangler_t names(1000);
    EXPECT_EQ(names.demangle(long_name), long_name);
    EXPECT_EQ(names.names_printed(), 0u);
    EXPECT_EQ(names.left_mangled(), 1u);
    EXPECT_EQ(names.budget_left(), 16 * 1000 + demangled_bytes_floor);

    // Text made for a symbol is counted as it is held.
    const std::string_view held = names.hold(std::string(1000, 'x') + "@plt");
    EXPECT_EQ(held.size(), 1004u);
    EXPECT_EQ(names.budget_left(), 16 * 1000 + demangled_bytes_floor - 1004);
    EXPECT_EQ(names.bytes_held(), 1004u);
}

TEST(demangling_costs, held_texts_stay_intact_across_blocks_of_every_size)
{
    // Texts that end a block exactly, overflow one, exceed the next block
    // on their own, and many small ones past 16 MiB, where blocks stop
    // growing: each view reads its own text when all are held.
    std::vector<std::string> texts;
    for (const std::size_t size : {1, 4095, 2, 4097, 300000, 70000}) {
        texts.emplace_back(size, static_cast<char>('a' + texts.size()));
    }
    for (std::size_t i = 0; texts.size() < 6 + 2000; ++i) {
        texts.push_back(std::to_string(i) + std::string(12000, 'z'));
    }
    name_demangler_t names(std::uint64_t{1} << 30);
    std::vector<std::string_view> held;
    std::uint64_t bytes = 0;
    for (const std::string& text : texts) {
        held.push_back(names.hold(text));
        bytes += text.size();
    }
    EXPECT_GT(bytes, std::uint64_t{20} << 20);
    EXPECT_EQ(names.bytes_held(), bytes);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(held[i], texts[i]) << i;
        ASSERT_NE(held[i].data(), texts[i].data()) << i;
    }
}

TEST(demangling_costs, names_asked_in_any_order_are_read_once)
{
    // One string table of distinct names; the symbols name them in table
    // order, as two tables (the second lying before the first), backwards,
    // and at random, each name twice.
    std::string table;
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 600; ++i) {
        offsets.push_back(table.size());
        const std::string inner = "f" + std::to_string(i);
        table += "_ZN5outer" + std::to_string(inner.size()) + inner + "3fooEv";
        table += '\0';
    }
    const auto name_at = [&](std::size_t i) {
        return std::string_view(table.data() + offsets[i], std::strlen(table.data() + offsets[i]));
    };
    const std::size_t count = offsets.size();
    std::vector<std::size_t> in_order(count);
    for (std::size_t i = 0; i < count; ++i) {
        in_order[i] = i;
    }
    std::vector<std::size_t> two_tables(in_order.begin() + count / 2, in_order.end());
    two_tables.insert(two_tables.end(), in_order.begin(), in_order.begin() + count / 2);
    const std::vector<std::size_t> backwards(in_order.rbegin(), in_order.rend());
    std::vector<std::size_t> shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
    const std::vector<std::pair<const char*, std::vector<std::size_t>>> orders = {
        {"in order", in_order}, {"two tables", two_tables}, {"backwards", backwards}, {"at random", shuffled}};
    for (const auto& [order, indexes] : orders) {
        SCOPED_TRACE(order);
        name_demangler_t names(0);
        std::vector<std::string_view> first(count);
        for (const std::size_t i : indexes) {
            first[i] = names.demangle(name_at(i));
        }
        for (const std::size_t i : shuffled) {
            ASSERT_EQ(names.demangle(name_at(i)).data(), first[i].data());
        }
        EXPECT_EQ(names.names_printed(), count);
        for (const std::size_t i : {std::size_t{0}, std::size_t{7}, count - 1}) {
            EXPECT_EQ(first[i], llvm::demangle(name_at(i)));
        }
    }
}

TEST(demangling_costs, an_input_files_floor_is_given_once_to_all_its_images)
{
    // An archive's members share its floor: however many there are, what
    // they print in all is the floor and their own shares, no more.
    std::vector<std::string> distinct;
    for (std::size_t i = 0; i < 1000; ++i) {
        distinct.push_back("_Z" + std::to_string(4005) + std::string(4000, 'a') + std::to_string(10000 + i));
    }
    for (const std::size_t members : {2, 8}) {
        SCOPED_TRACE(members);
        demangled_text_floor_t floor;
        std::uint64_t printed = 0;
        std::uint64_t shares = 0;
        std::size_t next = 0;
        for (std::size_t member = 0; member < members; ++member) {
            name_demangler_t names(1000, &floor);
            shares += 16 * 1000;
            for (std::size_t i = 0; i < 1000 / members; ++i, ++next) {
                const std::string_view demangled = names.demangle(distinct[next]);
                printed += demangled != distinct[next] ? demangled.size() : 0;
            }
        }
        EXPECT_LE(printed, demangled_bytes_floor + shares);
        EXPECT_GT(printed, demangled_bytes_floor / 2);
        EXPECT_LT(floor.left, 8192u);
    }
    // An image of its own has a floor of its own.
    name_demangler_t alone(0);
    EXPECT_EQ(alone.budget_left(), demangled_bytes_floor);
}

} // namespace
} // namespace vantor::elfdwarf::detail
