#pragma once

// The published names of a family's events, as the counters document records
// them beside a metric counter, checked against every formula of the family.

#include "formula_family_fixture.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

namespace vantor::analysis::metrics::testing {

struct published_event_t {
    std::uint64_t number;
    std::string_view name;
};

// Each formula names each of its events with the published name, and the
// family reads every event of the list.
inline void check_published_names(std::span<const formula_binding_t> family,
                                  std::span<const published_event_t> published)
{
    std::set<std::uint64_t> read;
    for (const formula_binding_t& binding : family) {
        for (const std::uint64_t event : binding.events) {
            read.insert(event);
            const auto entry = std::find_if(published.begin(), published.end(),
                                            [&](const published_event_t& e) { return e.number == event; });
            ASSERT_NE(entry, published.end()) << binding.formula.name << " reads 0x" << std::hex << event;
            EXPECT_EQ(binding.formula.event_name(event), entry->name)
                << binding.formula.name << " 0x" << std::hex << event;
        }
    }
    for (const published_event_t& entry : published) {
        EXPECT_TRUE(read.contains(entry.number)) << entry.name << " is read by no formula";
    }
}

} // namespace vantor::analysis::metrics::testing
