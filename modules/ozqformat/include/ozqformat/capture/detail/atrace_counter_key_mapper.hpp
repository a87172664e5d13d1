#pragma once

// The keys of the counters that Android trace markers name: numbered from 0
// in the order their names first appear, for counters.xml to name them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/types/input_hash.hpp"

namespace vantor::ozqformat::capture::detail {

class atrace_counter_key_mapper_t {
public:
    atrace_counter_key_mapper_t() = default;
    atrace_counter_key_mapper_t(const atrace_counter_key_mapper_t&) = delete;
    atrace_counter_key_mapper_t& operator=(const atrace_counter_key_mapper_t&) = delete;

    // The key of a counter name, assigned on first sight.
    std::uint32_t key_for(std::string_view name)
    {
        if (const auto found = key_of_name_.find(name); found != key_of_name_.end()) {
            return found->second;
        }
        const auto key = static_cast<std::uint32_t>(key_of_name_.size());
        const auto inserted = key_of_name_.emplace(std::string(name), key).first;
        name_of_key_.emplace(key, inserted->first);
        return key;
    }

    // The name of a key; empty for a key never assigned.
    std::string_view name_of(std::uint32_t key) const
    {
        const auto found = name_of_key_.find(key);
        return found == name_of_key_.end() ? std::string_view() : found->second;
    }

    const std::map<std::string, std::uint32_t, std::less<>>& key_of_name() const noexcept { return key_of_name_; }
    // Views of the names key_of_name holds.
    const input_map_t<std::uint32_t, std::string_view>& name_of_key() const noexcept { return name_of_key_; }

private:
    std::map<std::string, std::uint32_t, std::less<>> key_of_name_;
    input_map_t<std::uint32_t, std::string_view> name_of_key_;
};

} // namespace vantor::ozqformat::capture::detail
