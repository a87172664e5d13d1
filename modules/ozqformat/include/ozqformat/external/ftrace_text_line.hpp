#pragma once

// The kernel's trace line as its trace pipe prints it:
//
//   <task>-<tid> [<cpu>] <flags> <seconds>.<fraction>: <event>: <arguments>
//
// The pattern is compiled once per channel; a line must match it whole.

#include <memory>
#include <optional>
#include <string_view>

#include "ozqformat/external/ftrace_records.hpp"

namespace vantor::ozqformat::external {

class ftrace_text_line_pattern_t {
public:
    ftrace_text_line_pattern_t();
    ~ftrace_text_line_pattern_t();
    ftrace_text_line_pattern_t(const ftrace_text_line_pattern_t&) = delete;
    ftrace_text_line_pattern_t& operator=(const ftrace_text_line_pattern_t&) = delete;

    // The line's record, its name and arguments viewing the line; none when
    // the line does not match. Its time is {4, nanoseconds}, or no time at
    // 0. Only the first nine fraction digits count. A tid, CPU or time out
    // of range throws std::system_error 34 (ERANGE).
    std::optional<ftrace_line_t> parse(std::string_view line) const;

private:
    struct compiled_t;
    std::unique_ptr<const compiled_t> compiled_;
};

} // namespace vantor::ozqformat::external
