/*
 * Collects kallsyms entries and module build ids, then hands out the entries with the module
 * mappings made from them.
 */
#include "ozqformat/state/kallsyms_tracker.hpp"

#include <utility>

namespace vantor::ozqformat::state {

void kallsyms_tracker_t::add_text(std::string_view text)
{
    while (!text.empty()) {
        auto next = ds::lnx::kallsyms_parser_t::next_entry(text);
        // Text from which no further entry can be parsed is dropped, not kept for the next call.
        if (!next) {
            return;
        }
        text = next->first;
        // Must precede the push, which moves the entry away.
        parser_.add_entry(next->second);
        entries_.push_back(std::move(next->second));
    }
}

void kallsyms_tracker_t::add_module_build_id(std::string module_name, const build_id_t& build_id)
{
    modules_.add_module_build_id(std::move(module_name), build_id);
}

kallsyms_tracker_t::taken_symbols_t kallsyms_tracker_t::take_symbols()
{
    taken_symbols_t taken;
    taken.module_mappings = parser_.make_module_mappings(modules_);
    // Leaves entries_ empty, so a later call returns only entries added since.
    taken.entries = std::exchange(entries_, {});
    return taken;
}

} // namespace vantor::ozqformat::state
