// Demangling within fixed limits: hostile names of every shape stay mangled
// and are counted, and the names real compilers emit demangle exactly as
// LLVM's demangler gives them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <llvm/Demangle/Demangle.h>

#include "analysis/db/read/metadata/db_warnings_metadata_reader.hpp"
#include "core/warning_tracker.hpp"
#include "elf_fixtures.hpp"
#include "elfdwarf/detail/bounded_demangle.hpp"
#include "image_metadata_test_support.hpp"
#include "mangled_numbers.hpp"
#include "testing/elf_dwarf_writer.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using namespace testing;

// Builds mangled names whose demangled form would nest very deeply or grow very long, and checks
// that measuring them first decides whether they are printed. The helpers here feed a table of
// shapes, each paired with the expected verdict; the early tests drive measure_demangling and
// name_demangler_t directly and use llvm::demangle as the reference. Later tests take names from
// compiled and installed libraries, then run whole ELF images through the pipeline and read back
// the written entries and warnings. One budget formula recurs throughout: demangled_bytes_floor
// plus 16 bytes for each byte of the image, so a change to it must be followed in several tests.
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

// f(a<int, int>, a<a<int, int>, a<int, int>>, ...): every parameter names
// the one before twice, so each ~10 mangled bytes double the text.
std::string itanium_doubling(std::size_t steps)
{
    // The first substitution candidate is the template `a` itself, written S_, which is why each
    // later parameter opens with "S_I". Its specialisations follow it, so step k refers to
    // candidate k + 1. If L is the printed length of one parameter, the next has 2L + 5: 11 bytes
    // for a<int, int>, then 27, then 59, about 16 * 2^k after k steps.
    std::string name = "_Z1f1aIiiE";
    for (std::size_t k = 0; k < steps; ++k) {
        const std::string previous = itanium_substitution(k + 1);
        name += "S_I" + previous + previous + "E";
    }
    return name;
}

// a::f::<((), ()), (((), ()), ((), ())), ...>: each tuple refers back to
// the one before twice.
std::string rust_doubling(std::size_t steps)
{
    std::string body = "INvC1a1f";
    // Rust back-references are byte positions counted from just after the "_R" prefix, so offsets
    // are taken in `body` before that prefix is added. The first tuple starts at 8, the length of
    // "INvC1a1f".
    std::size_t previous = body.size();
    body += "TuuE";
    for (std::size_t k = 0; k < steps; ++k) {
        // Taken before the append, so it is the offset of the tuple about to be written. After the
        // four bytes of "TuuE" the first step starts at 12, refers to 8 twice, and leaves 12 for
        // the next step to refer to.
        const std::size_t here = body.size();
        body += "TB" + rust_number(previous) + "B" + rust_number(previous) + "E";
        previous = here;
    }
    return "_R" + body + "E";
}

// One mangled name and whether it should fit within the limits. The label only serves the trace of
// a failing check.
struct shape_t {
    const char* label;
    std::string name;
    bool bounded;
};

// Most grammar rules come in pairs, the same construct once shallow and once past the limit, so
// that a refusal is shown to come from the size and not from the construct. The doubling shapes
// reach the byte limit instead of the depth: 8 steps end in a parameter of about 4 KiB, while 24
// steps end in one of about 256 MiB from a few hundred mangled bytes.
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
        {"vendor types of a template parameter",
         "_ZZ1fvENKUlTn" + nested("u1xI", "i", "E", 60) + "vE_clILi1EEEDav", true},
        {"vendor types of a template parameter past the depth",
         "_ZZ1fvENKUlTn" + nested("u1xI", "i", "E", 30000) + "vE_clILi1EEEDav", false},
        {"template parameter packs", "_ZZ1fvENKUl" + repeated("Tp", 60) + "TyvE_clIiEEDav", true},
        {"template parameter packs past the depth", "_ZZ1fvENKUl" + repeated("Tp", 100000) + "TyvE_clIiEEDav",
         false},
        {"template template parameters", "_ZZ1fvENKUl" + nested("Tt", "Ty", "E", 60) + "vE_clIiEEDav", true},
        {"template template parameters past the depth", "_ZZ1fvENKUl" + nested("Tt", "Ty", "E", 100000) + "vE_clIiEEDav",
         false},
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
        // Trees whose figures depend on more than their nodes as made, and
        // the prefixes that pick which attempt prints.
        {"forward template references", "_ZN1AcvT_IiEEv", true},
        {"pack expansions", "_Z1fIJidEEvDpT_", true},
        {"empty pack expansions", "_Z1fIJEEvDpT_", true},
        {"a leading dot", "._Z1fv", true},
        {"an underscore too many", "__Z1fv", true},
        {"a block", "___Z1fv_block_invoke", true},
    };
}

TEST(bounded_demangling, hostile_shapes_are_measured_before_printing)
{
    for (const shape_t& shape : shapes()) {
        SCOPED_TRACE(shape.label);
        // Measured separately from the demangler below, so that a failure shows whether the
        // measurement or its use is wrong.
        const demangle_cost_t cost = measure_demangling(shape.name);
        EXPECT_EQ(cost.bounded, shape.bounded) << cost.nesting << " levels, " << cost.bytes << " bytes";
        // The name's own length stands for the image size. The budget then has its floor plus 16
        // times that length, and a fresh demangler for each shape keeps one shape from spending
        // another's share.
        name_demangler_t names(shape.name.size());
        const std::string demangled(names.demangle(shape.name));
        if (shape.bounded) {
            EXPECT_LE(cost.nesting, max_demangle_nesting);
            EXPECT_LE(cost.bytes, max_demangled_name_bytes);
            // The reference is asked for only inside this branch, since LLVM's demangler has no
            // such limits and would recurse or allocate without bound on the other shapes.
            const std::string reference = llvm::demangle(shape.name);
            EXPECT_TRUE(demangled == reference);
            // llvm::demangle hands back its input when it cannot parse it, so without this check a
            // malformed test name would pass the comparison above by staying unchanged on both
            // sides.
            EXPECT_TRUE(demangled != shape.name);
            // The measured bytes are an upper bound on the printed text. A lower figure would let
            // a name past the limit it was measured against.
            EXPECT_GE(cost.bytes, reference.size());
            EXPECT_EQ(names.left_mangled(), 0u);
        } else {
            // Compared as a truth because a failing EXPECT_EQ would print both strings, and the
            // long identifier alone is over a megabyte.
            EXPECT_TRUE(demangled == shape.name);
            EXPECT_EQ(names.left_mangled(), 1u);
        }
    }
}

TEST(bounded_demangling, doubling_text_is_measured_as_it_grows)
{
    // What is measured grows with what LLVM prints, never below it.
    std::uint64_t last = 0;
    // Ten steps keep the reference printable: the last Itanium parameter is then about 16 KiB, and
    // the next steps would go on doubling it.
    for (std::size_t steps = 1; steps <= 10; ++steps) {
        for (const std::string& name : {itanium_doubling(steps), rust_doubling(steps)}) {
            const demangle_cost_t cost = measure_demangling(name);
            const std::string reference = llvm::demangle(name);
            ASSERT_TRUE(reference != name);
            EXPECT_GE(cost.bytes, reference.size()) << steps;
            // The bound must not be wildly loose either, or ordinary names would be refused. The
            // constant 1024 leaves room for short names, where fixed costs outweigh the text.
            EXPECT_LE(cost.bytes, 64 * reference.size() + 1024) << steps;
        }
        const std::uint64_t now = measure_demangling(itanium_doubling(steps)).bytes;
        // Strict growth shows that back-references are charged for the text they expand to, not
        // just for the few mangled bytes each step adds.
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
    // Guards the divisions by `each` below.
    ASSERT_GT(each, 0u);
    // As many names as the budget pays for, plus 50 that it cannot. With a budget of 1000 and 300
    // bytes a name, three would demangle, 53 names would be made and 50 would stay mangled, with
    // 100 bytes unspent.
    const std::size_t count = static_cast<std::size_t>((demangled_bytes_floor + 16 * 100000) / each + 50);
    // Each a name of its own, as distinct symbols' names are: one name
    // demangled again is answered from the first time.
    const std::vector<std::string> copies(count, name);
    std::vector<std::size_t> first_mangled;
    for (int run = 0; run < 2; ++run) {
        name_demangler_t names(100000);
        // `count` means that no name has stayed mangled yet.
        std::size_t first = count;
        for (std::size_t i = 0; i < count; ++i) {
            // A name left mangled comes back unchanged. The call to demangle must stay on the left
            // of &&: with the operands swapped, it would no longer run once `first` is set, and
            // left_mangled would stop at one.
            if (names.demangle(copies[i]) == name && first == count) {
                first = i;
            }
        }
        EXPECT_LT(first, count);
        // Holds only if no name after the first refusal is demangled, so the budget does not run
        // out and then recover.
        EXPECT_EQ(names.left_mangled(), count - first);
        // What is left is too small for one more of these names, which shows that the refusal did
        // not come early.
        EXPECT_LT(names.budget_left(), each);
        first_mangled.push_back(first);

        warning_tracker_t warnings;
        names.report(warnings, "images/libhostile.so");
        const std::set<warning_t> kept = warnings.take_all();
        // However many names were refused, the report is a single warning that carries their
        // number.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.begin()->title, "Program Image Processing");
        EXPECT_EQ(kept.begin()->text, std::to_string(count - first) + " names left mangled in images/libhostile.so");
    }
    EXPECT_EQ(first_mangled[0], first_mangled[1]);
    // Pins the exact turning point, and with it both the budget formula and the rule that a name
    // is charged its measured bytes, not its printed length.
    EXPECT_EQ(first_mangled[0], (demangled_bytes_floor + 16 * 100000) / each);

    // Names no demangler knows cost nothing and are not counted.
    name_demangler_t names(0);
    EXPECT_EQ(names.demangle("main"), "main");
    // This has the Itanium prefix but no valid encoding after it, unlike "main", which has no
    // prefix at all. Neither may be counted, even with an image size of zero.
    EXPECT_EQ(names.demangle("_Zq"), "_Zq");
    EXPECT_EQ(names.left_mangled(), 0u);
    warning_tracker_t warnings;
    names.report(warnings, "images/libplain.so");
    EXPECT_TRUE(warnings.take_all().empty());
}

// Every name of one file: both symbol tables (a dynamic symbol also as its
// table holds it, without the version llvm-nm adds), and the linkage names
// of its DWARF.
std::vector<std::string> names_of(const std::filesystem::path& file, bool dynamic_only)
{
    std::vector<std::string> names;
    const auto add_lines = [&](const std::string& text) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                names.push_back(line);
            }
            // Searching for the first '@' handles both "f@V1" and the default-version form
            // "f@@V1", which give "f". A name that starts with '@' is not cut, as that would leave
            // an empty string.
            if (const auto version = line.find('@'); version != std::string::npos && version > 0) {
                names.push_back(line.substr(0, version));
            }
        }
    };
    // A table the file lacks gives no names (and a complaint we drop).
    add_lines(run("llvm-nm-19 -D -j " + shell_quoted(file) + " 2>/dev/null || true"));
    if (!dynamic_only) {
        // The `|| true` makes the command succeed even when the tool fails, as for a stripped file
        // without this table.
        add_lines(run("llvm-nm-19 -j " + shell_quoted(file) + " 2>/dev/null || true"));
        std::istringstream dwarf(run("llvm-dwarfdump-19 --debug-info " + shell_quoted(file)));
        for (std::string line; std::getline(dwarf, line);) {
            const auto at = line.find("DW_AT_linkage_name\t(\"");
            if (at != std::string::npos) {
                // Skips the 21 characters of the search text: 18 for the attribute name, then the
                // tab, the parenthesis and the opening quote.
                const auto start = at + 21;
                // The name ends at the last quote of the line, so a quote inside it would not cut
                // it short.
                names.push_back(line.substr(start, line.rfind('"') - start));
            }
        }
    }
    return names;
}

// Source for both compilers, chosen for varied manglings: parameter packs, a non-type argument, a
// fold over forwarded arguments, plain and generic lambdas, a conversion operator, and nested
// standard containers that make long names full of substitutions.
constexpr const char* template_source = R"(
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
namespace outer { namespace inner {
template <class... Ts> struct pack { std::tuple<Ts...> values; };
template <class T, int N> struct fixed { T data[N]; auto at(int i) const -> const T& { return data[i]; } };
template <class... Ts> std::size_t count(const pack<Ts...>&) { return sizeof...(Ts); }
template <class F, class... Args> auto apply_all(F&& f, Args&&... args) { return (f(args) + ...); }
struct widget { virtual ~widget(); virtual int operator()(int) const; operator std::string() const; };
widget::~widget() = default;
int widget::operator()(int x) const { return x; }
widget::operator std::string() const { return "w"; }
} }
using namespace outer::inner;
int use(int x)
{
    std::map<std::string, std::vector<std::unique_ptr<fixed<double, 3>>>> m;
    m["a"].push_back(std::make_unique<fixed<double, 3>>());
    std::function<int(int)> f = [x](int y) { return x + y; };
    pack<int, char, std::map<int, std::string>> p;
    return static_cast<int>(count(p) + m.size()) + f(x) +
           apply_all([](auto v) { return static_cast<int>(v); }, 1, 2.0, 'c') + widget()(x);
}
)";

TEST(bounded_demangling, every_real_name_demangles_as_llvm_does)
{
    temporary_directory_t directory;
    std::vector<std::pair<std::string, std::vector<std::string>>> sources;
    // Both compilers build the same source, with {out} and {src} left for build to fill in. Debug
    // information is on so that names_of also finds linkage names in the DWARF.
    for (const auto& [label, command] :
         {std::pair{"gcc", "g++-12 -std=c++20 -O1 -g -fPIC -shared -o {out} {src}"},
          std::pair{"clang", "clang++-19 -std=c++20 -O1 -g -fPIC -shared -o {out} {src}"}}) {
        const auto image = build(directory.path(), std::string(label) + ".cpp", template_source,
                                 std::string("lib") + label + ".so", command);
        sources.emplace_back(label, names_of(image, false));
    }
    // Installed libraries give the bulk of real names. Their dynamic tables are enough, so the
    // static table and the DWARF dump are skipped.
    for (const char* library : {"/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"}) {
        sources.emplace_back(library, names_of(library, true));
    }
    // Without the variable the path is empty, and the bundled directories are looked up relative
    // to the working directory.
    const std::filesystem::path source_dir = std::getenv("VANTOR_SOURCE_DIR") != nullptr
                                                 ? std::filesystem::path(std::getenv("VANTOR_SOURCE_DIR"))
                                                 : std::filesystem::path();
    for (const char* bundled : {"modules/elfdwarf/tests/fixtures", "fuzz/seeds"}) {
        std::error_code error;
        // The error_code overloads make a missing or unreadable directory end the loop instead of
        // throwing.
        for (std::filesystem::recursive_directory_iterator it(source_dir / bundled, error), end; !error && it != end;
             it.increment(error)) {
            // Reads the four magic bytes, so other files never reach llvm-dwarfdump. The literal
            // is split because E is a hex digit: written in one piece, "\x7fE" would be read as a
            // single escape.
            if (it->is_regular_file() && run("head -c 4 " + shell_quoted(it->path())) == "\x7f" "ELF") {
                sources.emplace_back(it->path().string(), names_of(it->path(), false));
            }
        }
    }

    std::uint64_t deepest = 0;
    std::uint64_t most_measured = 0;
    std::uint64_t longest = 0;
    std::size_t count = 0;
    for (const auto& [label, names] : sources) {
        SCOPED_TRACE(label);
        // A library that is absent gives no names, because names_of drops the tool's failure. This
        // keeps such a source from passing with nothing checked.
        EXPECT_FALSE(names.empty());
        // An image size of 1 GiB makes a budget of at least 16 GiB, so a name left mangled here
        // would point at the limits for a single name and not at a spent budget.
        name_demangler_t demangler(1u << 30);
        for (const std::string& name : names) {
            const demangle_cost_t cost = measure_demangling(name);
            const std::string reference = llvm::demangle(name);
            ASSERT_TRUE(cost.bounded) << name;
            ASSERT_EQ(demangler.demangle(name), reference) << name;
            // A name that LLVM leaves unchanged may measure as zero bytes; the bound applies to
            // those it really demangles.
            ASSERT_GE(cost.bytes, reference == name ? 0 : reference.size()) << name;
            deepest = std::max(deepest, cost.nesting);
            most_measured = std::max(most_measured, cost.bytes);
            longest = std::max<std::uint64_t>(longest, reference.size());
            ++count;
        }
        EXPECT_EQ(demangler.left_mangled(), 0u);
    }
    // The limits stand well clear of what compilers emit.
    EXPECT_LE(deepest * 4, max_demangle_nesting);
    // A fourfold margin: a compiler whose names creep towards the limit fails here before real
    // names start to stay mangled.
    EXPECT_LE(most_measured * 4, max_demangled_name_bytes);
    std::cout << count << " real names: deepest " << deepest << " levels (limit " << max_demangle_nesting
              << "), most measured " << most_measured << " bytes, longest demangled " << longest << " bytes (limit "
              << max_demangled_name_bytes << ")\n";
}

// The quotes let the assembler accept arbitrary characters in the name. The type and size
// directives make the symbol a function that covers `body` and its closing ret.
std::string assembly_function(const std::string& name, const std::string& body)
{
    return "    .text\n    .globl \"" + name + "\"\n    .type \"" + name + "\",@function\n\"" + name + "\":\n" + body +
           "    ret\n    .size \"" + name + "\", .-\"" + name + "\"\n";
}

// Replaces every copy of `from` in the file by `to`, which is no longer.
void patch_names(const std::filesystem::path& file, const std::string& from, std::string to)
{
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // A longer replacement would overwrite the bytes after the name.
    ASSERT_LE(to.size(), from.size());
    // Padding with NULs keeps the file's length and offsets unchanged, and a reader of C strings
    // stops at the first NUL. In the inline case about 310 bytes go into a slot of 407.
    to.resize(from.size(), '\0');
    std::size_t copies = 0;
    for (std::size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += from.size(), ++copies) {
        bytes.replace(at, from.size(), to);
    }
    // If the compiler spelled the name differently nothing would be replaced, and the test would
    // run on an ordinary image.
    ASSERT_GT(copies, 0u);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(bounded_demangling, hostile_symbols_imports_and_inline_names_stay_mangled_in_the_image)
{
    const std::string deep = "_Z1f" + repeated("P", 100000) + "i";
    const std::string doubling = itanium_doubling(30);
    const std::string rust = rust_doubling(30);
    // The mangled name of a static function taking an int, with an identifier of 400 letters. The
    // source below takes the identifier back with substr(6, 400), past the six characters of
    // "_ZL400"; the length leaves room for the doubling name patched over it.
    const std::string inline_placeholder = "_ZL" + std::to_string(400) + std::string(400, 'q') + "i";
    struct case_t {
        const char* label;
        std::string source_name;
        std::string source;
        std::string command;
        std::string patched_from;
        std::string patched_to;
        std::uint64_t left_mangled;
    };
    // The plain _Z1gv sits among the long names as a control: it demangles and so must not add to
    // the expected counts. An empty patched_from means that the image is used as built.
    const std::vector<case_t> cases = {
        {"symbols", "names.s",
         assembly_function(deep, "    nop\n") + assembly_function(doubling, "    nop\n") +
             assembly_function(rust, "    nop\n") + assembly_function("_Z1gv", "    nop\n"),
         // each symbol is in both tables, and counted in each
         "clang-19 -c -o {dir}/names.o {src} && ld.lld -shared -o {out} {dir}/names.o", "", "", 6},
        {"imports", "imports.s",
         assembly_function("caller", "    call \"" + doubling + "\"@PLT\n    call \"" + deep + "\"@PLT\n" +
                                         "    call \"_Z1gv\"@PLT\n"),
         "clang-19 -c -o {dir}/imports.o {src} && ld.lld -shared -o {out} {dir}/imports.o", "", "",
         // each import is also a dynamic symbol, undefined and so not a function
         2},
        {"inline linkage names", "inlined.cpp",
         "static inline __attribute__((always_inline)) int " + inline_placeholder.substr(6, 400) +
             "(int x) { return x * 3; }\nint caller(int x) { return " + inline_placeholder.substr(6, 400) +
             "(x) + 1; }\n",
         "clang++-19 -O0 -g -fPIC -shared -o {out} {src}", inline_placeholder, doubling, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.label);
        capture_fixture_t capture;
        const auto image = build(capture.directory.path(), c.source_name, c.source, "libnames.so", c.command);
        if (!c.patched_from.empty()) {
            patch_names(image, c.patched_from, c.patched_to);
        }
        // Copied only after patching, so the captured image already holds the replaced name.
        std::filesystem::copy_file(image, capture.image("libnames.so"));
        const std::uint64_t image_bytes = std::filesystem::file_size(image);
        run_t run(capture, {"libnames.so"});
        ASSERT_TRUE(run.result.has_value());
        ASSERT_EQ(run.result->size(), 1u) << ::testing::PrintToString(run.warnings());
        std::vector<std::string> counted;
        // Read back from the written entry and not from the run, so this also checks that the
        // warning is stored. Other warnings may be present, hence the filter on its text.
        for (const warning_t& warning : analysis::db::read::read_warnings_metadata(capture.entry("libnames.so"))) {
            if (warning.text.find(" names left mangled in ") != std::string::npos) {
                counted.push_back(warning.text);
            }
        }
        EXPECT_EQ(counted, std::vector<std::string>{std::to_string(c.left_mangled) + " names left mangled in " +
                                                    capture.image("libnames.so").string()});
        // What the entry holds stays proportional to the image.
        std::uint64_t written = 0;
        for (const auto& file : std::filesystem::recursive_directory_iterator(capture.entry("libnames.so"))) {
            written += file.is_regular_file() ? file.file_size() : 0;
        }
        // The same allowance as the demangling budget, here applied to the size of all files in
        // the entry. The 30-step names would need many gigabytes if printed.
        EXPECT_LE(written, 16 * image_bytes + demangled_bytes_floor);
    }
}

// Functions at distinct addresses, or aliases at one, that all name one long
// string: every record writes its names whole, so a few hundred symbols over
// one name of 64 KiB wrote gigabytes' worth. Past the image's budget a record
// keeps only the first bytes of each name, in whole characters.
TEST(bounded_demangling, symbols_naming_one_long_name_write_it_within_the_images_budget)
{
    namespace elf = vantor::testing::elf;
    const std::string plain(64 * 1024, 'f');
    // An identifier with no parameter types after it demangles to the bare identifier, so the
    // expected text is exactly the 64 Ki letters.
    const std::string mangled = "_Z" + std::to_string(64 * 1024) + std::string(64 * 1024, 'a');
    std::string euros;
    // Whole three-byte characters are added until the size is reached, so the string ends at 65538
    // bytes and not at 65536.
    while (euros.size() < 64 * 1024) {
        euros += "\xe2\x82\xac";
    }
    struct case_t {
        const char* label;
        // A reference to one of the strings above, which must outlive the cases.
        const std::string& name;
        std::string unmangled;
        bool aliases; // every symbol at one address
        std::size_t character_bytes;
    };
    const std::vector<case_t> cases = {
        {"plain name", plain, plain, false, 1},
        {"mangled name", mangled, std::string(64 * 1024, 'a'), false, 1},
        {"UTF-8 name", euros, euros, false, 3},
        {"aliases", plain, plain, true, 1},
    };
    for (const case_t& c : cases) {
        // Written whole, a symbol's two names take about 128 KiB, so 200 symbols would need some
        // 25 MiB and 800 some 100 MiB. Both must end up cut.
        for (const std::size_t symbols : {200, 800}) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(symbols) + " symbols");
            elf::elf_writer_t writer(elf::machine_t::x86_64, false, elf::et_dyn);
            elf::section_t text;
            text.name = ".text";
            text.flags = elf::shf_alloc | elf::shf_execinstr;
            // One ret instruction for each symbol, so that function k has a byte of its own at
            // offset k.
            text.data = elf::bytes_t(symbols, 0xc3);
            text.align = 16;
            const std::uint16_t text_index = writer.add_section(std::move(text));
            for (std::size_t k = 0; k < symbols; ++k) {
                writer.add_symbol({c.name, c.aliases ? 0 : k, 1, elf::stt_func, elf::stb_global, text_index});
            }
            const elf::bytes_t image = writer.write();
            capture_fixture_t capture;
            std::ofstream(capture.image("libnames.so"), std::ios::binary)
                .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
            run_t run(capture, {"libnames.so"});
            ASSERT_TRUE(run.result.has_value());
            ASSERT_EQ(run.result->size(), 1u) << ::testing::PrintToString(run.warnings());

            const auto entry = analysis::images::testing::read_entry(capture.entry("libnames.so"));
            std::vector<analysis::images::symbol_names_t> written;
            for (const auto& symbol : entry.symbols) {
                // Flattens records and aliases into one list, so that both layouts are checked
                // alike: distinct addresses give a record each, while a shared address gives one
                // record with the others as aliases.
                written.push_back(symbol.record.names);
                written.insert(written.end(), symbol.record.aliases.begin(), symbol.record.aliases.end());
            }
            ASSERT_EQ(written.size(), symbols);
            ASSERT_EQ(entry.symbols.size(), c.aliases ? 1u : symbols);
            std::uint64_t bytes = 0;
            std::uint64_t cut = 0;
            for (const auto& [name, unmangled] : written) {
                bytes += name.size() + unmangled.size();
                for (const auto& [kept, whole] : {std::pair{&name, &c.name}, std::pair{&unmangled, &c.unmangled}}) {
                    if (*kept != *whole) {
                        // Counts names, not symbols: one whose mangled and unmangled forms are
                        // both cut adds two, and the warning below must agree.
                        ++cut;
                        ASSERT_TRUE(whole->starts_with(*kept));
                        ASSERT_LE(kept->size(), max_recorded_name_bytes_past_budget);
                        // A cut may not split a character. At 256 bytes a name of three-byte
                        // characters keeps 85 of them, 255 bytes.
                        ASSERT_EQ(kept->size() % c.character_bytes, 0u);
                    }
                }
            }
            // The first names are whole, the last cut; all within the budget.
            // (Compared as truths: a failure would print 64 KiB names.)
            EXPECT_TRUE(written.front().name == c.name);
            EXPECT_TRUE(written.front().unmangled_name == c.unmangled);
            EXPECT_TRUE(written.back().name.size() < c.name.size());
            // The last term is for names written after the budget is spent, two for each symbol at
            // their capped length. With 800 symbols and 256 bytes that is 409,600 bytes.
            EXPECT_LE(bytes,
                      16 * image.size() + demangled_bytes_floor + 2 * symbols * max_recorded_name_bytes_past_budget);
            std::vector<std::string> counted;
            for (const warning_t& warning : analysis::db::read::read_warnings_metadata(capture.entry("libnames.so"))) {
                if (warning.text.find(" function names cut to ") != std::string::npos) {
                    counted.push_back(warning.text);
                }
            }
            EXPECT_EQ(counted, std::vector<std::string>{std::to_string(cut) + " function names cut to 256 bytes in " +
                                                        capture.image("libnames.so").string()});
        }
    }
}

} // namespace
} // namespace vantor::elfdwarf::detail
