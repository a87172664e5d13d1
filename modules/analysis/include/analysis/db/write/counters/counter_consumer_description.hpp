#pragma once

// A counter definition as the consumer factories use it: a copy of the
// capture's record with its ftrace regular expression compiled once.

#include "core/xml/counter_attributes.hpp"

#include <boost/regex_fwd.hpp>

#include <memory>

namespace vantor::analysis::db::write {

struct counter_consumer_description_t {
    capture_counter_attributes_t counter;
    // Null when the definition has no ftrace expression. Copies of the
    // description share it.
    std::shared_ptr<const boost::regex> ftrace_regex;
};

// Compiles a non-empty ftrace_regex in Boost.Regex's default (Perl) syntax;
// an invalid expression throws boost::regex_error.
counter_consumer_description_t copy_counter_consumer_description(const capture_counter_attributes_t& counter);

} // namespace vantor::analysis::db::write
