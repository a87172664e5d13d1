#pragma once

// The outside check of our documents: xmllint --noout on a written file.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vantor::testing {

// xmllint's exit status for the file; nullopt when xmllint is not installed.
inline std::optional<int> xmllint(const std::filesystem::path& path)
{
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    return std::system(("xmllint --noout '" + path.string() + "' 2>/dev/null").c_str());
}

} // namespace vantor::testing

// Expects a well-formed file, or notes that xmllint is missing.
#define VANTOR_EXPECT_WELL_FORMED(path)                                                                                \
    do {                                                                                                               \
        if (const auto vantor_status = ::vantor::testing::xmllint(path)) {                                             \
            EXPECT_EQ(*vantor_status, 0) << ::vantor::testing::read_text_file(path);                                   \
        } else {                                                                                                       \
            GTEST_LOG_(WARNING) << "xmllint is not installed; well-formedness not checked";                            \
        }                                                                                                              \
    } while (false)
