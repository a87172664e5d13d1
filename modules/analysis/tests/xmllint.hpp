#pragma once

// The outside check of our documents, as one expectation.

#include <gtest/gtest.h>

#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

// Expects xmllint --noout to accept the file, or notes that xmllint is
// missing.
#define VANTOR_EXPECT_WELL_FORMED(path)                                                                                \
    do {                                                                                                               \
        if (const auto vantor_status = ::vantor::testing::xmllint(path)) {                                             \
            EXPECT_EQ(*vantor_status, 0) << ::vantor::testing::read_text_file(path);                                   \
        } else {                                                                                                       \
            GTEST_LOG_(WARNING) << "xmllint is not installed; well-formedness not checked";                            \
        }                                                                                                              \
    } while (false)
