// What zq_report_open answers and logs for each state of a capture, each
// regeneration bit and each condition of its file system, as the public
// header's table states it: the table is read from the header, and every
// cell is built and run through the C program that opens a capture, so a
// change to either shows here. A database cut short at each of the cuts a
// capture meets from outside is run against the table's damaged row the
// same way, and so is the open after it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capi/capi-core/vantor_capi.h"
#include "temporary_directory.hpp"
#include "testing/database_cuts.hpp"
#include "testing/shell_text.hpp"

namespace vantor::capi {
namespace {
namespace open_outcomes {

namespace fs = std::filesystem;

enum class state_t { no_database, complete, damaged };
enum class regenerate_t { none, reports, database };
enum class condition_t { writable, read_only, not_writable, not_searchable, unreadable, cancelled, missing };

// The header's names of rows and columns.
const std::array<std::pair<const char*, state_t>, 3> state_names{
    {{"no database", state_t::no_database}, {"complete", state_t::complete}, {"damaged", state_t::damaged}}};
const std::array<std::pair<const char*, regenerate_t>, 3> regenerate_names{
    {{"none", regenerate_t::none}, {"REPORTS", regenerate_t::reports}, {"DATABASE", regenerate_t::database}}};
const std::array<std::pair<const char*, condition_t>, 7> condition_names{{{"writable", condition_t::writable},
                                                                          {"read-only", condition_t::read_only},
                                                                          {"not writable", condition_t::not_writable},
                                                                          {"not searchable", condition_t::not_searchable},
                                                                          {"unreadable", condition_t::unreadable},
                                                                          {"cancelled", condition_t::cancelled},
                                                                          {"missing", condition_t::missing}}};

template <typename Names, typename Value>
std::string name_of(const Names& names, Value value)
{
    for (const auto& [name, named] : names) {
        if (named == value) {
            return name;
        }
    }
    return "?";
}

// One cell: the code and the kinds of record the log gets, as letters in
// ascending order ("" for none).
struct cell_t {
    state_t state;
    regenerate_t regenerate;
    condition_t condition;
    int code;
    std::string logged;
};

// As the header writes the cell, with its row and column.
void PrintTo(const cell_t& cell, std::ostream* out)
{
    *out << name_of(state_names, cell.state) << ", " << name_of(regenerate_names, cell.regenerate) << ", "
         << name_of(condition_names, cell.condition) << ": " << cell.code << (cell.logged.empty() ? "" : " ")
         << cell.logged;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A decimal number that is the whole of the text.
std::optional<int> number_of(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(text);
}

// "<code>" or "<code> <letters>", the letters among A, E, W and X: the code
// and the letters in ascending order.
std::optional<std::pair<int, std::string>> cell_of(const std::string& text)
{
    const std::size_t space = text.find(' ');
    const std::optional<int> code = number_of(text.substr(0, space));
    std::string letters = space == std::string::npos ? "" : text.substr(space + 1);
    if (!code || (space != std::string::npos && letters.empty()) ||
        letters.find_first_not_of("AEWX") != std::string::npos) {
        return std::nullopt;
    }
    std::sort(letters.begin(), letters.end());
    return std::pair(*code, letters);
}

std::vector<std::string> split_columns(const std::string& line)
{
    std::vector<std::string> columns;
    std::stringstream in(line);
    for (std::string column; std::getline(in, column, '|');) {
        columns.push_back(trimmed(column));
    }
    return columns;
}

// The table of zq_report_open's comment, every cell of it, or why it could
// not be read.
struct table_t {
    std::vector<cell_t> cells;
    std::string error;
};

table_t read_header_table(const fs::path& header)
{
    table_t table;
    std::ifstream in(header);
    std::string line;
    while (std::getline(in, line) && line.find("capture      regenerate |") == std::string::npos) {
    }
    if (!in) {
        table.error = "no table of outcomes in " + header.string();
        return table;
    }
    std::vector<condition_t> columns;
    const std::vector<std::string> titles = split_columns(line);
    for (std::size_t i = 1; i < titles.size(); ++i) {
        const auto named = std::find_if(condition_names.begin(), condition_names.end(),
                                        [&](const auto& entry) { return titles[i] == entry.first; });
        if (named == condition_names.end() ||
            std::find(columns.begin(), columns.end(), named->second) != columns.end()) {
            table.error = "a column the test does not know, or twice: \"" + titles[i] + "\"";
            return table;
        }
        columns.push_back(named->second);
    }
    if (columns.size() != condition_names.size()) {
        table.error = "the table has " + std::to_string(columns.size()) + " columns, not one per condition";
        return table;
    }
    std::getline(in, line); // the rule under the titles

    std::vector<std::optional<std::pair<int, std::string>>> above(columns.size());
    std::set<std::pair<state_t, regenerate_t>> rows_seen;
    while (std::getline(in, line) && trimmed(line) != "*") {
        const std::vector<std::string> fields = split_columns(line.substr(line.find('*') + 1));
        if (fields.size() != columns.size() + 1) {
            table.error = "a row without a cell per column: " + line;
            return table;
        }
        std::optional<state_t> state;
        std::string regeneration;
        for (const auto& [name, value] : state_names) {
            if (fields[0].starts_with(name)) {
                state = value;
                regeneration = trimmed(fields[0].substr(std::string(name).size()));
            }
        }
        std::vector<regenerate_t> regenerations;
        for (const auto& [name, value] : regenerate_names) {
            if (regeneration == name || regeneration == "any") {
                regenerations.push_back(value);
            }
        }
        if (!state || regenerations.empty()) {
            table.error = "a row of no state and regeneration the test knows: \"" + fields[0] + "\"";
            return table;
        }
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (fields[i + 1] == "\"" && above[i]) {
                // The cell above stands.
            } else if (const auto cell = cell_of(fields[i + 1])) {
                above[i] = cell;
            } else {
                table.error = "a cell that is no code: \"" + fields[i + 1] + "\" in " + line;
                return table;
            }
            for (const regenerate_t regenerate : regenerations) {
                table.cells.push_back({*state, regenerate, columns[i], above[i]->first, above[i]->second});
            }
        }
        for (const regenerate_t regenerate : regenerations) {
            if (!rows_seen.emplace(*state, regenerate).second) {
                table.error = "a state and regeneration stated twice: \"" + fields[0] + "\"";
                return table;
            }
        }
    }
    if (rows_seen.size() != state_names.size() * regenerate_names.size()) {
        table.error = "the table does not state every state with every regeneration";
    }
    return table;
}

const table_t& header_table()
{
    static const table_t table =
        read_header_table(fs::path(VANTOR_SOURCE_DIR) / "modules/capi/include/capi/capi-core/vantor_capi.h");
    return table;
}

// What the C program printed: the status and the kinds of record logged.
struct outcome_t {
    int code = -1;
    std::string logged;
    std::string output;
};

// The opens a command ran, one per "status" line it printed: "log <level>:
// <text>" per record, then "status <code>: <text>".
std::vector<outcome_t> run_opens(const std::string& command)
{
    std::string output;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {outcome_t{-1, "", "cannot run " + command}};
    }
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);

    std::vector<outcome_t> outcomes(1);
    std::stringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        outcome_t& outcome = outcomes.back();
        outcome.output += line + "\n";
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        const std::string text = line.substr(colon + 2);
        if (const auto level = line.starts_with("log ") ? number_of(line.substr(4, colon - 4)) : std::nullopt) {
            const char kind = *level == ZQ_LOG_WARNING                  ? 'W'
                              : text.starts_with("Assertion failure: ") ? 'A'
                              : text.starts_with("Unexpected ")         ? 'X'
                                                                        : 'E';
            if (outcome.logged.find(kind) == std::string::npos) {
                outcome.logged += kind;
            }
        } else if (const auto code = line.starts_with("status ") ? number_of(line.substr(7, colon - 7))
                                                                 : std::nullopt) {
            outcome.code = *code;
            std::sort(outcome.logged.begin(), outcome.logged.end());
            outcomes.emplace_back();
        }
    }
    if (outcomes.size() > 1 && outcomes.back().output.empty()) {
        outcomes.pop_back();
    }
    return outcomes;
}

std::string open_command(const fs::path& capture, std::uint32_t options, bool cancelled)
{
    return vantor::testing::shell_quoted(std::string(VANTOR_CAPI_OPEN_REPORT)) + " " +
           vantor::testing::shell_quoted(capture) + " options=" + std::to_string(options) +
           (cancelled ? " cancelled" : "");
}

outcome_t run_open(const std::string& prefix, const fs::path& capture, std::uint32_t options, bool cancelled)
{
    return run_opens(prefix + " " + open_command(capture, options, cancelled) + " 2>&1").back();
}

bool command_exists(const char* name)
{
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

void run_checked(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string quoted(const fs::path& path)
{
    return vantor::testing::shell_quoted(path);
}

// The example's bits, which ask for the samples report from every image
// under images/.
constexpr std::uint32_t example_options = ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT;

std::uint32_t options_of(regenerate_t regenerate)
{
    switch (regenerate) {
    case regenerate_t::none:
        return example_options;
    case regenerate_t::reports:
        return example_options | ZQ_OPTION_REGENERATE_REPORTS;
    case regenerate_t::database:
        return example_options | ZQ_OPTION_REGENERATE_DATABASE;
    }
    return example_options;
}

// The bundled capture in each state, made once: as recorded; as an open
// with the example's bits leaves it; and with that database's index.db cut
// to nothing, as a generation killed while writing it leaves it. Copies keep
// the files' times, by which the images' metadata is current.
class capture_states_t {
public:
    capture_states_t()
    {
        fs::permissions(directory_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
        const fs::path bundled = fs::path(VANTOR_SOURCE_DIR) / "examples" / "bundled" / "capture";
        std::string commands = "cp -a " + quoted(bundled) + " " + quoted(path(state_t::no_database)) + " && cp -a " +
                               quoted(bundled) + " " + quoted(path(state_t::complete));
        if (std::system(commands.c_str()) != 0) {
            error_ = "cannot copy the bundled capture";
            return;
        }
        const outcome_t opened = run_open("", path(state_t::complete), example_options, false);
        if (opened.code != ZQ_STATUS_OK || !fs::is_regular_file(path(state_t::complete) / "db" / "state.xml") ||
            !fs::is_directory(path(state_t::complete) / "report-new")) {
            error_ = "the first open of the bundled capture failed:\n" + opened.output;
            return;
        }
        commands = "cp -a " + quoted(path(state_t::complete)) + " " + quoted(path(state_t::damaged)) + " && : > " +
                   quoted(path(state_t::damaged) / "db" / "index.db");
        if (std::system(commands.c_str()) != 0) {
            error_ = "cannot make the damaged database";
        }
    }

    fs::path path(state_t state) const { return directory_ / ("state-" + std::to_string(static_cast<int>(state))); }
    const std::string& error() const { return error_; }

private:
    vantor::testing::temporary_directory_t directory_;
    std::string error_;
};

const capture_states_t& capture_states()
{
    static const capture_states_t states;
    return states;
}

// Whether this process may make a read-only bind mount in a mount
// namespace of its own (the namespace, and the mount with it, ends with
// the command).
bool may_mount_read_only()
{
    static const bool may = [] {
        if (!command_exists("unshare")) {
            return false;
        }
        const vantor::testing::temporary_directory_t directory;
        fs::create_directories(directory / "source");
        fs::create_directories(directory / "view");
        return std::system(("unshare -m sh -c 'mount --bind \"$1\" \"$2\" && mount -o remount,bind,ro \"$2\"' sh " +
                            quoted(directory / "source") + " " + quoted(directory / "view") + " >/dev/null 2>&1")
                               .c_str()) == 0;
    }();
    return may;
}

const char* const as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

class zq_report_open_outcomes : public ::testing::TestWithParam<cell_t> {};

TEST(zq_report_open_outcomes_table, states_every_state_regeneration_and_condition_once)
{
    EXPECT_EQ(header_table().error, "");
    EXPECT_EQ(header_table().cells.size(), state_names.size() * regenerate_names.size() * condition_names.size());
}

TEST_P(zq_report_open_outcomes, answers_and_logs_as_the_header_says)
{
    const cell_t& cell = GetParam();
    const bool other_user = cell.condition == condition_t::not_writable ||
                            cell.condition == condition_t::not_searchable || cell.condition == condition_t::unreadable;
    if (other_user && (::geteuid() != 0 || !command_exists("setpriv"))) {
        GTEST_SKIP() << "only root may run the open as another user (with setpriv) on a capture it prepared";
    }
    if (cell.condition == condition_t::read_only && !may_mount_read_only()) {
        GTEST_SKIP() << "this process may not make a read-only bind mount in a mount namespace of its own";
    }
    const capture_states_t& states = capture_states();
    ASSERT_EQ(states.error(), "");

    vantor::testing::temporary_directory_t directory;
    fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path writable = directory / "writable";
    fs::create_directories(writable);
    fs::permissions(writable, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    run_checked("cp -a " + quoted(states.path(cell.state)) + " " + quoted(writable / "capture"));

    std::string prefix;
    fs::path capture = writable / "capture";
    switch (cell.condition) {
    case condition_t::writable:
    case condition_t::cancelled:
        break;
    case condition_t::missing:
        capture = writable / "missing";
        break;
    case condition_t::read_only:
        fs::create_directories(directory / "read-only");
        prefix = "unshare -m sh -c 'mount --bind \"$1\" \"$2\" && mount -o remount,bind,ro \"$2\" || exit 77; "
                 "shift 2; exec \"$@\"' sh " +
                 quoted(writable) + " " + quoted(directory / "read-only");
        capture = directory / "read-only" / "capture";
        break;
    case condition_t::not_writable:
        // Root's capture, which others may read.
        run_checked("chmod -R go-w,o+rX " + quoted(capture));
        prefix = as_nobody;
        break;
    case condition_t::not_searchable:
        run_checked("chown -R 65534:65534 " + quoted(capture));
        fs::permissions(writable, fs::perms::owner_all);
        prefix = as_nobody;
        break;
    case condition_t::unreadable:
        run_checked("chown -R 65534:65534 " + quoted(capture));
        fs::permissions(capture / "captured.xml", fs::perms::none);
        prefix = as_nobody;
        break;
    }

    const outcome_t outcome =
        run_open(prefix, capture, options_of(cell.regenerate), cell.condition == condition_t::cancelled);
    EXPECT_EQ(outcome.code, cell.code) << outcome.output;
    EXPECT_EQ(outcome.logged, cell.logged) << outcome.output;
    fs::permissions(writable, fs::perms::owner_all);
}

std::string cell_name(const ::testing::TestParamInfo<cell_t>& info)
{
    std::string name = name_of(state_names, info.param.state) + "_" + name_of(regenerate_names, info.param.regenerate) +
                       "_" + name_of(condition_names, info.param.condition);
    std::replace_if(name.begin(), name.end(), [](char c) { return c == ' ' || c == '-'; }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(header_table, zq_report_open_outcomes, ::testing::ValuesIn(header_table().cells), cell_name);

// A database cut short, at any of the cuts it meets from outside, is a
// damaged one: the open answers as the table's damaged row says, with the
// example's bits, with ZQ_OPTION_REGENERATE_REPORTS and with no bit at all,
// and logs no assertion, since the cut is found before the database is
// read. The plain open after it then answers as the table says for what
// the first left: a complete capture where it could be written, the same
// damaged one where not. No report file is lost on the way.
enum class cut_bits_t { example, regenerate_reports, none };
const char* const cut_bits_names[] = {"example bits", "REGENERATE_REPORTS", "no bits"};

struct cut_cell_t {
    std::size_t cut;
    cut_bits_t bits;
    condition_t condition;
};

void PrintTo(const cut_cell_t& cell, std::ostream* out)
{
    *out << vantor::testing::database_cuts()[cell.cut].name << ", " << cut_bits_names[static_cast<int>(cell.bits)]
         << ", " << name_of(condition_names, cell.condition);
}

std::vector<cut_cell_t> cut_cells()
{
    std::vector<cut_cell_t> cells;
    for (std::size_t cut = 0; cut < vantor::testing::database_cuts().size(); ++cut) {
        for (const cut_bits_t bits : {cut_bits_t::example, cut_bits_t::regenerate_reports, cut_bits_t::none}) {
            for (const condition_t condition :
                 {condition_t::writable, condition_t::read_only, condition_t::not_writable}) {
                cells.push_back({cut, bits, condition});
            }
        }
    }
    return cells;
}

// The header's cell, as the table reader gives it.
const cell_t* header_cell(state_t state, regenerate_t regenerate, condition_t condition)
{
    for (const cell_t& cell : header_table().cells) {
        if (cell.state == state && cell.regenerate == regenerate && cell.condition == condition) {
            return &cell;
        }
    }
    return nullptr;
}

class zq_report_open_cut_database : public ::testing::TestWithParam<cut_cell_t> {};

TEST_P(zq_report_open_cut_database, answers_as_a_damaged_database_and_the_next_open_as_what_it_left)
{
    const cut_cell_t& cell = GetParam();
    if (cell.condition == condition_t::not_writable && (::geteuid() != 0 || !command_exists("setpriv"))) {
        GTEST_SKIP() << "only root may run the open as another user (with setpriv) on a capture it prepared";
    }
    if (cell.condition == condition_t::read_only && !may_mount_read_only()) {
        GTEST_SKIP() << "this process may not make a read-only bind mount in a mount namespace of its own";
    }
    const capture_states_t& states = capture_states();
    ASSERT_EQ(states.error(), "");
    ASSERT_EQ(header_table().error, "");
    const bool writable_capture = cell.condition == condition_t::writable;
    const cell_t* first = header_cell(
        state_t::damaged, cell.bits == cut_bits_t::regenerate_reports ? regenerate_t::reports : regenerate_t::none,
        cell.condition);
    const cell_t* then =
        header_cell(writable_capture ? state_t::complete : state_t::damaged, regenerate_t::none, cell.condition);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(then, nullptr);

    vantor::testing::temporary_directory_t directory;
    fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path writable = directory / "writable";
    fs::create_directories(writable);
    fs::permissions(writable, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    run_checked("cp -a " + quoted(states.path(state_t::complete)) + " " + quoted(writable / "capture"));
    vantor::testing::apply_cut(vantor::testing::database_cuts()[cell.cut], writable / "capture" / "db");

    std::string prefix;
    fs::path capture = writable / "capture";
    if (cell.condition == condition_t::read_only) {
        fs::create_directories(directory / "read-only");
        prefix = "unshare -m sh -c 'mount --bind \"$1\" \"$2\" && mount -o remount,bind,ro \"$2\" || exit 77; "
                 "shift 2; exec \"$@\"' sh " +
                 quoted(writable) + " " + quoted(directory / "read-only");
        capture = directory / "read-only" / "capture";
    } else if (cell.condition == condition_t::not_writable) {
        run_checked("chmod -R go-w,o+rX " + quoted(capture));
        prefix = as_nobody;
    }

    const std::uint32_t bits = cell.bits == cut_bits_t::none                 ? 0
                               : cell.bits == cut_bits_t::regenerate_reports ? options_of(regenerate_t::reports)
                                                                             : example_options;
    const outcome_t opened = run_open(prefix, capture, bits, false);
    EXPECT_EQ(opened.code, first->code) << opened.output;
    EXPECT_EQ(opened.logged, first->logged) << opened.output;
    const outcome_t next = run_open(prefix, capture, example_options, false);
    EXPECT_EQ(next.code, then->code) << next.output;
    EXPECT_EQ(next.logged, then->logged) << next.output;
    EXPECT_TRUE(fs::is_regular_file(writable / "capture" / "report-new" / "samples" / "warnings.xml"))
        << "the samples report's marker is still there";
}

std::string cut_cell_name(const ::testing::TestParamInfo<cut_cell_t>& info)
{
    std::string name = std::string(vantor::testing::database_cuts()[info.param.cut].name) + "_" +
                       cut_bits_names[static_cast<int>(info.param.bits)] + "_" +
                       name_of(condition_names, info.param.condition);
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                    '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(cuts, zq_report_open_cut_database, ::testing::ValuesIn(cut_cells()), cut_cell_name);

// The header's word on the two conditions at once: the flag wins.
TEST(zq_report_open_outcomes_table, a_missing_path_with_the_flag_set_gives_4)
{
    const vantor::testing::temporary_directory_t directory;
    EXPECT_EQ(run_open("", directory / "missing", example_options, true).code, ZQ_STATUS_CANCELLED);
}

// What the header says beside its table, on another user's capture: with
// the flag set, an old database that cannot be removed answers 4, and its E
// record says why all the same; a captured.xml that may not be read is
// logged as one that cannot be parsed, with the XML library's code of a file
// that cannot be opened.
TEST(zq_report_open_outcomes_table, another_users_capture_answers_and_logs_as_the_header_says_beside_the_table)
{
    if (::geteuid() != 0 || !command_exists("setpriv")) {
        GTEST_SKIP() << "only root may run the open as another user (with setpriv) on a capture it prepared";
    }
    ASSERT_EQ(capture_states().error(), "");
    const struct {
        const char* name;
        state_t state;
        std::string (*prepare)(const fs::path& capture);
        bool cancelled;
        int code;
        const char* logged;
        const char* text;
    } cases[] = {
        {"an old database that cannot be removed, with the flag set", state_t::damaged,
         [](const fs::path& capture) { return "chmod -R go-w,o+rX " + quoted(capture); }, true, ZQ_STATUS_CANCELLED,
         "E", "could not be removed"},
        {"an unreadable captured.xml", state_t::complete,
         [](const fs::path& capture) {
             return "chown -R 65534:65534 " + quoted(capture) + " && chmod 000 " + quoted(capture / "captured.xml");
         },
         false, ZQ_STATUS_UNSPECIFIED_ERROR, "X", "captured.xml could not be parsed. XMLError=4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantor::testing::temporary_directory_t directory;
        fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        const fs::path capture = directory / "capture";
        run_checked("cp -a " + quoted(capture_states().path(c.state)) + " " + quoted(capture) + " && " +
                    c.prepare(capture));
        const outcome_t outcome = run_open(as_nobody, capture, example_options, c.cancelled);
        EXPECT_EQ(outcome.code, c.code) << outcome.output;
        EXPECT_EQ(outcome.logged, c.logged) << outcome.output;
        EXPECT_NE(outcome.output.find(c.text), std::string::npos) << outcome.output;
    }
}

// A full disk under ZQ_OPTION_REGENERATE_REPORTS: the capture lies on a
// file system with room for half of a second samples report. The open
// answers 1 with the X record of the write that failed and no assertion;
// the samples report stays in place as it was, nothing of the failed one is
// left, and the plain open after it answers 0 from that report.
TEST(zq_report_open_outcomes_table, a_full_disk_fails_a_regeneration_of_the_reports_and_leaves_them_in_place)
{
    if (!may_mount_read_only()) {
        GTEST_SKIP() << "this process may not mount in a mount namespace of its own";
    }
    ASSERT_EQ(capture_states().error(), "");
    const fs::path complete = capture_states().path(state_t::complete);
    const std::string marker = vantor::testing::read_text_file(complete / "report-new" / "samples" / "warnings.xml");
    const vantor::testing::temporary_directory_t directory;
    fs::create_directories(directory / "mount");
    // The file system is shrunk, once the capture is on it, to what it uses
    // and half of what the samples report takes.
    const std::string script =
        "mount -t tmpfs tmpfs \"$1\" && cp -a \"$2\" \"$1/capture\" || exit 77; "
        "used=$(df -k --output=used \"$1\" | tail -1); report=$(du -sk \"$1/capture/report-new/samples\" | cut -f1); "
        "mount -o remount,size=$((used + report / 2))k \"$1\" || exit 77; "
        "\"$3\" \"$1/capture\" options=$4; \"$3\" \"$1/capture\" options=$5; "
        "ls -A \"$1/capture/report-new\"; cat \"$1/capture/report-new/samples/warnings.xml\"";
    const std::vector<outcome_t> outcomes =
        run_opens("unshare -m sh -c " + vantor::testing::shell_quoted(script) + " sh " + quoted(directory / "mount") +
                  " " + quoted(complete) + " " + vantor::testing::shell_quoted(std::string(VANTOR_CAPI_OPEN_REPORT)) +
                  " " + std::to_string(options_of(regenerate_t::reports)) + " " + std::to_string(example_options) +
                  " 2>&1");
    ASSERT_EQ(outcomes.size(), 3u) << (outcomes.empty() ? "" : outcomes.front().output);
    EXPECT_EQ(outcomes[0].code, ZQ_STATUS_UNSPECIFIED_ERROR) << outcomes[0].output;
    EXPECT_NE(outcomes[0].logged.find('X'), std::string::npos) << outcomes[0].output;
    EXPECT_EQ(outcomes[0].logged.find('A'), std::string::npos) << outcomes[0].output;
    EXPECT_EQ(outcomes[1].code, ZQ_STATUS_OK) << outcomes[1].output;
    EXPECT_EQ(outcomes[1].logged, "") << outcomes[1].output;
    EXPECT_EQ(outcomes[2].output, "samples\n" + marker + (marker.ends_with("\n") ? "" : "\n"))
        << "the report's place holds the report as it was, and nothing is staged beside it";
}

} // namespace open_outcomes
} // namespace
} // namespace vantor::capi
