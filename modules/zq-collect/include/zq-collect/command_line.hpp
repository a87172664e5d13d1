#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "zq-collect/session_config.hpp"
#include "zq-collect/tools/tool_results.hpp"

namespace halprof::cli {

// What the command line asks of a readiness check.
struct cli_options_t {
    session_config_t config;
    bool verbose = false;
};

// Walks `arguments` (those after the program's path): "-A" takes the rest
// as the workload, "-b", "-d" and "-w" a value each, "-h" prints the help,
// "-v" sets verbose; any other word is an argument of the "perf" tool. On a
// missing value or "-h" writes the message or the help to `out` and gives
// nothing.
std::optional<cli_options_t> parse_command_line(const std::vector<std::string>& arguments, std::ostream& out);

// The help text, from the same table of options as the walk.
const std::string& help_text();

// Where the server listens.
struct server_options_t {
    std::uint16_t port = 8081;
    std::string address = "127.0.0.1";
    bool address_given = false;
};

// Reads "-p"/"--port" and "-a"/"--address" from the arguments after
// "server" (the last of each wins; other words are skipped). A port that is
// not a decimal number from 0 to 65535, or an address that is not IPv4,
// writes its message to `out` and gives nothing.
std::optional<server_options_t> parse_server_options(const std::vector<std::string>& arguments, std::ostream& out);

// Whether clients other than this machine's can reach `address`.
bool is_loopback_address(const std::string& address);

// Prints what a readiness check found and the output directory; returns the
// exit status: 1 when a tool reported an error, else 0.
int print_readiness_result(const tools::readiness_result_t& result, const std::string& output_directory,
                           std::ostream& out);

} // namespace halprof::cli
