#include "zq-collect/process/boost_process_builder.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"

namespace halprof::process {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using boost::system::error_code;

using child_process_t = bp::basic_process<asio::any_io_executor>;

constexpr std::size_t first_line_buffer_size = 128;
// A read that fills the buffer means more output is waiting: the buffer
// doubles up to this size to take it in fewer reads. Longer lines grow it
// further.
constexpr std::size_t throughput_buffer_size = 64 * 1024;

class descriptor_t {
public:
    explicit descriptor_t(int fd = -1) noexcept : fd_(fd) {}
    descriptor_t(descriptor_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor_t& operator=(descriptor_t&&) = delete;
    ~descriptor_t()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct pipe_ends_t {
    descriptor_t read;
    descriptor_t write;
};

// Close-on-exec on both ends: the child gets its copy of the write end only
// as its standard output or error.
pipe_ends_t make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw boost::system::system_error(error_code(errno, boost::system::system_category()), "create_pipe");
    }
    return {descriptor_t(ends[0]), descriptor_t(ends[1])};
}

// Runs in the child between fork and exec.
// - The child leads its own process group, so that stopping it by force also
//   ends what it started: a recorder's workload inherits its output pipes,
//   and killing the recorder alone leaves them open while the workload runs.
// - Every descriptor above the standard three is marked close-on-exec: the
//   launcher's own sweep (Boost 1.81) skips those below the descriptor it
//   keeps for reporting exec failures, so an inheritable descriptor of the
//   agent would reach the child. The mark keeps that report channel open
//   until the exec itself.
struct child_setup_t {
    static constexpr int exec_failed_status = 127;

    template <typename launcher_t, typename path_t>
    error_code on_exec_setup(launcher_t&, const path_t&, const char* const*)
    {
        if (::setpgid(0, 0) != 0) {
            return {errno, boost::system::system_category()};
        }
        mark_close_on_exec_from(3);
        return {};
    }

    // The exec failed and the launcher has told the parent why; the child
    // ends here rather than through exit(), which would run the agent's own
    // exit handlers in it. (Variadic: Boost 1.81 detects this hook with one
    // argument list and calls it with another.)
    template <typename... arguments_t>
    void on_exec_error(arguments_t&&...)
    {
        ::_exit(exec_failed_status);
    }

    static void mark_close_on_exec_from(int first)
    {
        if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
            return;
        }
        // Kernels before 5.11: one descriptor at a time.
        constexpr long descriptor_scan_limit = 1 << 16;
        const long limit = std::min(::sysconf(_SC_OPEN_MAX), descriptor_scan_limit);
        for (int fd = first; fd < limit; ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }
};

// The launcher tells the execution context of its executor about the fork,
// and in the child that context rebuilds its reactor under its own locks; a
// lock another thread of the agent held at the fork would never be released
// there. A context of the launching thread's own, which nothing else uses,
// takes that part.
asio::io_context& launch_context()
{
    thread_local asio::io_context context(1);
    return context;
}

// Kills the child's process group; a child that has left its group is
// killed alone.
int signal_group(pid_t leader, int signal)
{
    if (::kill(-leader, signal) == 0) {
        return 0;
    }
    return ::kill(leader, signal) == 0 ? 0 : errno;
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Everything of one child that its pending reads and exit wait use; they
// hold it, so a handle may go while they are still queued.
class child_t : public std::enable_shared_from_this<child_t> {
public:
    child_t(const asio::any_io_executor& executor, pid_t pid, process_event_handler_t& handler, descriptor_t out,
            descriptor_t err)
        : process_(executor, pid), pid_(pid),
          handler_(&handler), pipes_{output_t{asio::readable_pipe(executor, out.release()), true},
                                     output_t{asio::readable_pipe(executor, err.release()), false}}
    {}

    void start()
    {
        for (output_t& output : pipes_) {
            read_more(output);
        }
        process_.async_wait(
            [self = shared_from_this()](const error_code& error, int code) { self->on_wait_complete(error, code); });
    }

    void request_exit(bool force)
    {
        VANTOR_LOG(debug) << "Requesting process exit";
        if (!running_.load() || pid_ <= 0) {
            return;
        }
        const int failure = force ? kill_and_reap() : (::kill(pid_, SIGTERM) == 0 ? 0 : errno);
        if (failure != 0) {
            VANTOR_LOG(error) << "Error while requesting that a process should exit: " << std::strerror(failure);
        }
    }

    void terminate()
    {
        if (running_.load() && pid_ > 0) {
            kill_and_reap();
        }
    }

    // The handle is going: no callback may reach the event handler any more.
    void abandon()
    {
        abandoned_.store(true);
        for (output_t& output : pipes_) {
            error_code ignored;
            output.pipe.close(ignored);
        }
        if (running_.load() && pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill_and_reap();
        }
        // The child is reaped (or is being waited for by a wait that will find
        // it gone): Boost's own check at destruction must not touch the pid.
        process_.detach();
    }

private:
    struct output_t {
        asio::readable_pipe pipe;
        bool is_stdout;
        std::vector<char> buffer = std::vector<char>(first_line_buffer_size);
        std::size_t begin = 0; // first byte not yet delivered
        std::size_t end = 0;   // end of the bytes read
        bool filled = false;   // the last read filled the free space
    };

    int kill_and_reap()
    {
        running_.store(false);
        const int kill_failure = signal_group(pid_, SIGKILL);
        const int wait_failure = reap(pid_);
        return kill_failure != 0 ? kill_failure : wait_failure;
    }

    void read_more(output_t& output)
    {
        if (output.begin == output.end) {
            output.begin = output.end = 0;
        }
        if (output.end == output.buffer.size()) {
            if (output.begin > 0) {
                std::copy(output.buffer.begin() + static_cast<std::ptrdiff_t>(output.begin),
                          output.buffer.begin() + static_cast<std::ptrdiff_t>(output.end), output.buffer.begin());
                output.end -= output.begin;
                output.begin = 0;
            }
            if (output.end == output.buffer.size() ||
                (output.filled && output.buffer.size() < throughput_buffer_size)) {
                output.buffer.resize(output.buffer.size() * 2);
            }
        }
        const auto free_space = asio::buffer(output.buffer.data() + output.end, output.buffer.size() - output.end);
        output.pipe.async_read_some(free_space,
                                    [self = shared_from_this(), &output](const error_code& error, std::size_t count) {
                                        self->on_read(output, error, count);
                                    });
    }

    void on_read(output_t& output, const error_code& error, std::size_t count)
    {
        if (abandoned_.load()) {
            return;
        }
        if (error) {
            // End of file or a failed read: the pipe is done, and bytes after
            // its last '\n' are dropped.
            source_done();
            return;
        }
        output.filled = output.end + count == output.buffer.size();
        const std::size_t scanned = output.end;
        output.end += count;
        const char* const data = output.buffer.data();
        const char* search = data + scanned;
        while (const auto* newline = static_cast<const char*>(
                   std::memchr(search, '\n', output.end - static_cast<std::size_t>(search - data)))) {
            const std::string_view line(data + output.begin, static_cast<std::size_t>(newline - data) - output.begin);
            output.begin = static_cast<std::size_t>(newline - data) + 1;
            search = newline + 1;
            if (output.is_stdout) {
                handler_->on_stdout_line(line);
            } else {
                handler_->on_stderr_line(line);
            }
        }
        read_more(output);
    }

    void on_wait_complete(const error_code& error, int code)
    {
        if (abandoned_.load()) {
            return;
        }
        running_.store(false);
        exit_error_ = error;
        exit_code_ = error ? -1 : code;
        process_.detach();
        source_done();
    }

    // Standard output, standard error and the exit are the three sources;
    // whichever ends last reports the exit.
    void source_done()
    {
        constexpr int source_count = 3;
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == source_count) {
            VANTOR_LOG(debug) << "Calling completion handler";
            handler_->on_exit(exit_error_, exit_code_);
        } else {
            VANTOR_LOG(debug) << "Not calling completion handler";
        }
    }

    child_process_t process_;
    const pid_t pid_;
    process_event_handler_t* const handler_;
    std::array<output_t, 2> pipes_;
    std::atomic<bool> running_{true};
    std::atomic<bool> abandoned_{false};
    std::atomic<int> done_{0};
    error_code exit_error_;
    std::int32_t exit_code_ = 0;
};

class boost_process_handle_t final : public process_handle_t {
public:
    explicit boost_process_handle_t(std::shared_ptr<child_t> child) : child_(std::move(child)) {}
    ~boost_process_handle_t() override { child_->abandon(); }

    void request_exit(bool force) override { child_->request_exit(force); }
    void terminate() override { child_->terminate(); }

private:
    std::shared_ptr<child_t> child_;
};

bool is_executable_file(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

process_builder_t& boost_process_builder_t::set_executable(const std::string& path)
{
    executable_ = path;
    if (path.empty() || path.front() == '/') {
        return *this;
    }
    const char* const search_path = std::getenv("PATH");
    if (search_path == nullptr) {
        return *this;
    }
    std::string_view entries = search_path;
    while (true) {
        const auto separator = entries.find(':');
        const std::filesystem::path candidate = std::filesystem::path(entries.substr(0, separator)) / path;
        if (is_executable_file(candidate)) {
            executable_ = candidate.string();
            return *this;
        }
        if (separator == std::string_view::npos) {
            return *this;
        }
        entries.remove_prefix(separator + 1);
    }
}

process_builder_t& boost_process_builder_t::add_argument(std::string argument)
{
    arguments_.push_back(std::move(argument));
    return *this;
}

std::unique_ptr<process_handle_t> boost_process_builder_t::launch(process_event_handler_t& handler)
{
    // Absence is reported to the handler; any other failure to look throws.
    if (!std::filesystem::is_regular_file(std::filesystem::status(executable_))) {
        handler.on_launch_failed(error_code(ENOENT, boost::system::generic_category()));
        VANTOR_LOG(error) << "Executable file missing: " << vantor::quoted_path_text(executable_);
        return nullptr;
    }

    pipe_ends_t out = make_pipe();
    pipe_ends_t err = make_pipe();
    error_code error;
    bp::posix::default_launcher launcher;
    auto launched = launcher(launch_context().get_executor(), error, bp::filesystem::path(executable_), arguments_,
                             bp::process_stdio{{}, out.write.get(), err.write.get()}, child_setup_t{});
    if (error) {
        // A child that could not execute its program has ended by now.
        if (launcher.pid > 0) {
            reap(launcher.pid);
        }
        throw boost::system::system_error(error, "default_launcher");
    }
    const pid_t pid = launched.id();
    launched.detach();

    auto child = std::make_shared<child_t>(asio::any_io_executor(io_context_.get_executor()), pid, handler,
                                           std::move(out.read), std::move(err.read));
    // The write ends close here, when `out` and `err` go: each pipe then ends
    // when the child and whatever inherited it have closed theirs.
    child->start();
    return std::make_unique<boost_process_handle_t>(std::move(child));
}

} // namespace halprof::process
