#pragma once

// The symbol tables of the C interface: a copy of a report's symbol
// definitions, and an iterator that shows them one at a time as flat C
// records.

#include <map>
#include <string>

#include "analysis/report/profile_metadata.hpp"
#include "capi/capi-core/vantor_capi.h"

namespace vantor::capi::impl {

struct symbol_table_t {
    // By uid: the report's map hashes with the process's seed, and the rows
    // a client sees must not follow it. The definitions still point into the
    // report's image model.
    using symbol_map_t = std::map<analysis::profile::global_symbol_uid_t, analysis::report::symbol_definition_t>;

    explicit symbol_table_t(const analysis::report::profile_metadata_t::symbol_definition_map_t& definitions)
        : symbols(definitions.begin(), definitions.end())
    {}

    symbol_map_t symbols;
};

class symbol_table_iterator_t {
public:
    explicit symbol_table_iterator_t(const symbol_table_t& table) noexcept
        : current_(table.symbols.begin()), end_(table.symbols.end())
    {}

    bool at_end() const noexcept { return current_ == end_; }
    // False at the end; otherwise moves on, also onto the end.
    bool next() noexcept;
    // The current symbol, rebuilt; null at the end. It lives until the next
    // get_item or next.
    const zq_symbol_t* get_item();

private:
    using iterator_t = symbol_table_t::symbol_map_t::const_iterator;

    iterator_t current_;
    iterator_t end_;
    std::string image_name_;
    std::string name_;
    zq_symbol_t item_{};
};

} // namespace vantor::capi::impl
