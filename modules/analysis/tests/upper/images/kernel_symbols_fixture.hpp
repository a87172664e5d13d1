#pragma once

// Kernel symbols as the const image map takes them: module -> VM -> symbols
// sorted by name, then address, pointing into storage the fixture owns.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <tuple>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata_reader.hpp"

namespace vantor::analysis::images::testing {

class kernel_symbols_t {
public:
    kernel_symbols_t& add(std::uint64_t vm, const std::string& module, const std::string& name, std::uint64_t address,
                          char type = 't')
    {
        const auto& entry = storage_.emplace_back(
            ds::lnx::kallsyms_entry_t{module, name, address, static_cast<ds::lnx::kallsyms_entry_type_t>(type)});
        auto& symbols = index_[std::string_view(entry.module)][static_cast<vm_uid_t>(vm)];
        symbols.push_back(&entry);
        std::sort(symbols.begin(), symbols.end(), [](const auto* a, const auto* b) {
            return std::tie(a->symbol, a->start_address) < std::tie(b->symbol, b->start_address);
        });
        return *this;
    }

    const db::read::kernel_symbol_name_index_t& index() const noexcept { return index_; }

private:
    std::deque<ds::lnx::kallsyms_entry_t> storage_;
    db::read::kernel_symbol_name_index_t index_;
};

} // namespace vantor::analysis::images::testing
