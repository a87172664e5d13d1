// Android package names from mapped file paths, checked against Python's
// re.fullmatch on the same pattern.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "analysis/images/android_package_name.hpp"
#include "elf_fixtures.hpp"

namespace vantor::analysis::images {
namespace {

using elfdwarf::testing::run;
using elfdwarf::testing::shell_quoted;
using elfdwarf::testing::temporary_directory_t;
using elfdwarf::testing::write_text_file;

// Compiled on the first call and then shared, so both tests use the same expression object.
const boost::regex& pattern()
{
    static const boost::regex compiled(package_name_pattern_text, boost::regex::perl);
    return compiled;
}

TEST(android_package_name, paths)
{
    struct case_t {
        const char* path;
        const char* package;
    };
    // A package counts only when a further component follows it, and repeated slashes act as one.
    // Under /data/app the name needs a suffix such as "-Ab1==", so "-1" or no suffix gives
    // nothing. Under /data/local/tmp the name must occur twice in a row. An empty expectation
    // means no package was found.
    const case_t cases[] = {
        {"/data/data/com.example.app/lib/libx.so", "com.example.app"},
        {"/data/user/0/com.example.app/lib/libx.so", "com.example.app"},
        {"/data/user/0/com.example.app", ""},
        {"/data/app/com.example.app-Ab1==/lib/libx.so", "com.example.app"},
        {"/data/app/com.example.app-AbC==/base.apk", "com.example.app"},
        {"/data/app/~~Zz9==/com.example.app-Ab1==/base.apk", "com.example.app"},
        {"/data/app/com.example.app-1/base.apk", ""},
        {"/data/app/com.example.app", ""},
        {"/data/local/tmp/com.example/com.example", "com.example"},
        {"/data/local/tmp/com.example/other", ""},
        {"/data//data///com.example.app//lib.so", "com.example.app"},
        {"/data/data/example/lib.so", ""},
        {"/system/lib/libc.so", ""},
        {"/data", ""},
        {"/data/", ""},
        {"/datax/y", ""},
        {"data/data/com.example.app/x", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_android_package_name(pattern(), c.path), c.package) << c.path;
    }
    // The result is a view into the path.
    const std::string path = "/data/data/com.example.app/lib.so";
    // path is a named string because the view must not outlive the characters it points into.
    const std::string_view found = find_android_package_name(pattern(), path);
    // "/data/data/" is 11 characters long, so the view must begin right after it, in the same
    // buffer.
    EXPECT_EQ(found.data(), path.data() + 11);
}

TEST(android_package_name, components_match_as_python_re_fullmatch_does)
{
    // Components are passed one per line, so none may contain a newline.
    const std::vector<std::string> components = {
        "com.example.app",
        "com.example.app-Ab1==",
        "com.example.app-1",
        "com.example.app-==",
        "com.example.app-x=",
        "example",
        "a.b",
        "a_1.B_2.c3",
        ".a.b",
        "a..b",
        "a.b-",
        "a.b-x==y==",
        "com.example.app-AbC==",
        "~~Zz9==",
        "a.b-==-==",
        "0.0",
        "é.x",
        "a.b c",
        "",
    };
    temporary_directory_t directory;
    // Group 1 is the package name. The angle brackets keep an empty result visible as "<>", and
    // [:-1] drops only the piece after the final newline, so the empty component still gets its
    // line.
    std::string script = "import re, sys\np = re.compile(sys.argv[1])\n"
                         "for c in open(sys.argv[2], encoding='utf-8').read().split('\\n')[:-1]:\n"
                         "    m = p.fullmatch(c)\n"
                         "    print('<' + (m.group(1) if m else '') + '>')\n";
    write_text_file(directory / "match.py", script);
    std::string list;
    for (const auto& component : components) {
        list += component + "\n";
    }
    write_text_file(directory / "components", list);
    // The pattern stands between plain single quotes, so its text must not contain one; the paths
    // go through shell_quoted. The directory has to live until this call has read both files.
    std::istringstream python(run("/usr/bin/python3 " + shell_quoted(directory / "match.py") + " '" +
                                  package_name_pattern_text + "' " + shell_quoted(directory / "components")));
    for (const auto& component : components) {
        std::string expected;
        // Output lines pair with components by position. A missing line ends the test, because
        // nothing after it could be compared.
        ASSERT_TRUE(std::getline(python, expected)) << component;
        EXPECT_EQ("<" + std::string(match_android_package(pattern(), component)) + ">", expected) << component;
    }
}

} // namespace
} // namespace vantor::analysis::images
