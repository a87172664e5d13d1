/*
 * Copies a counter's attributes and compiles its ftrace pattern into a shared regex; an empty
 * pattern leaves the pointer null, and boost throws on a malformed one.
 */
#include "analysis/db/write/counters/counter_consumer_description.hpp"

#include <boost/regex.hpp>

namespace vantor::analysis::db::write {

counter_consumer_description_t copy_counter_consumer_description(const capture_counter_attributes_t& counter)
{
    counter_consumer_description_t description{counter, nullptr};
    if (!counter.common.ftrace_regex.empty()) {
        description.ftrace_regex = std::make_shared<const boost::regex>(counter.common.ftrace_regex);
    }
    return description;
}

} // namespace vantor::analysis::db::write
