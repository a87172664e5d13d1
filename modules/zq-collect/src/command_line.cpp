/*
 * Turns the program's words into settings for one of the two modes and reports the outcome of a
 * readiness check. A single table drives the lookup, the help page and the messages for missing
 * values. Both parsers walk the words from left to right and look each one up for their own mode,
 * so an option of the other mode counts as unknown: the command-line parser hands it to the tool,
 * the server parser skips it. An empty result means that the help or the reason has already been
 * written to the stream.
 */
#include "zq-collect/command_line.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iomanip>
#include <ostream>
#include <span>
#include <sstream>
#include <string_view>

#include "core/binary_file_sink.hpp"

namespace halprof::cli {
namespace {

// A new kind that takes no value needs its own case in parse_command_line: the switch there treats
// kinds it does not name as options with a value and would swallow the next word.
enum class option_kind_t { verbose, port, address, app, binaries, directory, format, help, workflow };

// Which mode reads an option; the help lists them in these sections.
enum class section_t { all_modes, server, command_line };

// The views point at string literals in the table below, so they stay valid for the whole run.
struct option_t {
    option_kind_t kind;
    section_t section;
    std::string_view help_label;
    std::string_view description;
    // The words that select it. The help's "-f|--format" has none: it is
    // passed to the tool like any other word.
    std::array<std::string_view, 3> words;
    // For options that take a value, what a missing one prints.
    std::string_view missing_value;
};

// "--project-directory" and "--port" are the help's own spellings, so they
// select their options too.
constexpr option_t options[] = {
    {option_kind_t::verbose,
     section_t::all_modes,
     "-v|--verbose",
     "Output extra debug information to console.",
     {"-v", "--verbose"},
     {}},
    {option_kind_t::port,
     section_t::server,
     "-p|--port",
     "Provide the port to run the halvex collect server on.",
     {"-p", "--port"},
     "Please enter a valid server port number."},
    {option_kind_t::address,
     section_t::server,
     "-a|--address",
     "IPv4 address to listen on (default 127.0.0.1).",
     {"-a", "--address"},
     "Please enter a valid server address."},
    {option_kind_t::app,
     section_t::command_line,
     "-A|--app",
     "App/Command to run with arguments, provide this argument last.",
     {"-A", "--app"},
     {}},
    {option_kind_t::binaries,
     section_t::command_line,
     "-b|--binaries",
     "Path to the zq-cli-tools binaries directory.",
     {"-b", "--binaries"},
     "zq-cli-tools directory argument is missing. Please point to the directory containing these files with -b"},
    {option_kind_t::directory,
     section_t::command_line,
     "-d|--project-directory",
     "Directory to use/create for tool working-directory.",
     {"-d", "--directory", "--project-directory"},
     "Directory argument is missing. Please provide a directory with -d."},
    {option_kind_t::format, section_t::command_line, "-f|--format", "Run zq-format after analyze.", {}, {}},
    {option_kind_t::help, section_t::command_line, "-h|--help", "This help page.", {"-h", "--help"}, {}},
    {option_kind_t::workflow,
     section_t::command_line,
     "-w|--workflow",
     "The workflow to profile, (topdown,spe).",
     {"-w", "--workflow"},
     "Workflow argument is missing. Please provide a workflow."},
};

// The option of `section` (or of every mode) that `word` selects.
const option_t* find_option(std::string_view word, section_t section)
{
    for (const option_t& option : options) {
        if (option.section != section && option.section != section_t::all_modes) {
            continue;
        }
        // Rows with fewer than three words have empty views in the spare slots. Without the check
        // on word, an empty argument would match such a slot and select the first row, verbose.
        if (std::find(option.words.begin(), option.words.end(), word) != option.words.end() && !word.empty()) {
            return &option;
        }
    }
    return nullptr;
}

std::string make_help_text()
{
    const std::string rule(55, '=');
    std::ostringstream text;
    text << '\n'
         << rule << '\n'
         << "Halvex Collect Help Menu\n"
         << rule << '\n'
         << "Halvex Collect has two modes of operation. CLI mode (The default),\n"
         << "and server mode, which will start a server and wait for messages from a client.\n"
         << "To enable server mode please provide the server command.\n";
    // The order here is the order of the sections in the help; within a section the options keep
    // their order in the table.
    constexpr std::pair<section_t, std::string_view> sections[] = {
        {section_t::all_modes, "* Arguments available to all modes:"},
        {section_t::server, "* Arguments available to server mode:"},
        {section_t::command_line, "* Arguments available to CLI mode:"},
    };
    for (const auto& [section, heading] : sections) {
        text << '\n' << heading << '\n';
        for (const option_t& option : options) {
            if (option.section == section) {
                // Eight spaces and a 38-wide label put each description 46 characters in:
                // "-w|--workflow" has 13 characters and gets 25 of padding. setw holds for one
                // insertion only, so the description is not padded.
                text << std::string(8, ' ') << std::left << std::setw(38) << option.help_label << option.description
                     << '\n';
            }
        }
    }
    return text.str();
}

// Accepts decimal digits only, from 0 to 65535. "65535" passes; "65536" fits the 32-bit variable
// and fails the range test; "80x" fails because parsing stops before the end; "-1" fails because
// from_chars takes no sign for an unsigned type.
std::optional<std::uint16_t> parse_port(std::string_view text)
{
    std::uint32_t port = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, port);
    if (text.empty() || error != std::errc() || stop != end || port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// inet_pton wants four dotted decimal numbers and looks up no names, so "localhost" and "127.1"
// are both refused.
bool is_ipv4_address(const std::string& text)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

const char* status_word(std::int32_t status)
{
    switch (status) {
    case 0:
        return "OK";
    case 1:
        return "Warning";
    case 2:
        return "Error";
    default:
        return "Unknown";
    }
}

} // namespace

// Built on the first call and kept until the program exits, so callers may hold on to the
// reference.
const std::string& help_text()
{
    static const std::string text = make_help_text();
    return text;
}

// Words that select no option are gathered for the tool in their order. With "-d out -x 5 -A app
// -v", the output directory is "out", the tool gets "-x" and "5", and the workload is "app" with
// the argument "-v", which therefore does not switch on verbose.
std::optional<cli_options_t> parse_command_line(const std::vector<std::string>& arguments, std::ostream& out)
{
    cli_options_t parsed;
    std::vector<std::string> tool_arguments;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const option_t* const option = find_option(arguments[i], section_t::command_line);
        if (option == nullptr || option->kind == option_kind_t::format) {
            tool_arguments.push_back(arguments[i]);
            continue;
        }
        switch (option->kind) {
        case option_kind_t::app:
            // The word after -A is the command and the rest, from i + 2, are its arguments. When
            // the command is the last word, i + 2 equals the size and the argument list is empty.
            if (i + 1 < arguments.size()) {
                parsed.config.workload = launch_workload_t{
                    arguments[i + 1], {arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2, arguments.end()}};
            } else {
                parsed.config.workload = std::monostate{};
            }
            // Ends the loop, since everything after -A belongs to the workload. The continue acts
            // on the for loop, not on the switch.
            i = arguments.size();
            continue;
        case option_kind_t::help:
            out << help_text() << std::endl;
            return std::nullopt;
        case option_kind_t::verbose:
            parsed.verbose = true;
            continue;
        default:
            break;
        }
        // An option with a value: the next word, unless it is an option.
        if (i + 1 == arguments.size() || arguments[i + 1].starts_with('-')) {
            // "-d -v" ends here rather than taking "-v" as a directory. A directory whose name
            // begins with a dash has to be written as "./-name".
            out << option->missing_value << '\n';
            return std::nullopt;
        }
        const std::string& value = arguments[++i];
        if (option->kind == option_kind_t::binaries) {
            parsed.config.binaries_directory = value;
        } else if (option->kind == option_kind_t::directory) {
            parsed.config.output_directory = value;
        } else {
            // The workflow replaces the tool words gathered so far, so it comes first; words that
            // follow are added after it.
            tool_arguments.assign(1, value);
        }
    }
    parsed.config.tool_configs.push_back({"perf", std::move(tool_arguments)});
    return parsed;
}

std::optional<server_options_t> parse_server_options(const std::vector<std::string>& arguments, std::ostream& out)
{
    server_options_t parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const option_t* const option = find_option(arguments[i], section_t::server);
        // -v is found here as well, being an option of every mode, but it is skipped: main takes
        // it from parse_command_line.
        if (option == nullptr || (option->kind != option_kind_t::port && option->kind != option_kind_t::address)) {
            continue;
        }
        // Unlike on the command line, the next word is taken whatever it looks like: in "-p -a"
        // the "-a" goes to parse_port, which refuses it. A repeated option overwrites the earlier
        // value.
        const std::optional<std::string> value =
            i + 1 < arguments.size() ? std::optional<std::string>(arguments[++i]) : std::nullopt;
        if (option->kind == option_kind_t::port) {
            const std::optional<std::uint16_t> port = value ? parse_port(*value) : std::nullopt;
            if (!port) {
                out << option->missing_value << '\n';
                return std::nullopt;
            }
            parsed.port = *port;
        } else {
            if (!value || !is_ipv4_address(*value)) {
                out << option->missing_value << '\n';
                return std::nullopt;
            }
            parsed.address = *value;
            parsed.address_given = true;
        }
    }
    return parsed;
}

bool is_loopback_address(const std::string& address)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Returns the process's exit code. A status other than 0 gets the problems printed, but only a
// problem of severity 2 makes the result 1; with warnings alone the run still ends with 0.
int print_readiness_result(const tools::readiness_result_t& result, const std::string& output_directory,
                           std::ostream& out)
{
    bool failed = false;
    if (result.status != 0) {
        out << "The following problems where detected when preparing the profiling session:\n\n";
        for (const tools::tool_readiness_t& tool : result.tools) {
            out << "The [" << tool.name << "] tool reported status: " << status_word(tool.status) << '\n';
            for (const tools::readiness_problem_t& problem : tool.problems) {
                out << problem.text << "\n\n";
                failed = failed || problem.severity == 2;
            }
        }
    }
    if (failed) {
        out << "Profiling session stopped because errors were detected." << std::endl;
        return 1;
    }
    out << "Profiling session ended. Output is located under " << vantor::quoted_path_text(output_directory)
        << std::endl;
    return 0;
}

} // namespace halprof::cli
