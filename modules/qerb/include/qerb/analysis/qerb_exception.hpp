#pragma once

#include <stdexcept>
#include <string>

namespace vantor::qerb::analysis {

// Every failure of the qerb module: a malformed trace description, a trace
// file that cannot be opened or read, records that cannot be timed.
class qerb_exception_t : public std::runtime_error {
public:
    explicit qerb_exception_t(const std::string& message) : std::runtime_error(message) {}
    explicit qerb_exception_t(const char* message) : std::runtime_error(message) {}
};

} // namespace vantor::qerb::analysis
