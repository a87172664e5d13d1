// A qerb trace file, as the fuzzer writes it, read record by record through
// the trace-file library and then timed and dispatched by both record
// producers to the consumers that decode records. The library reports its
// failures by code and the producers by qerb_exception_t; a sanitizer
// report, a leak, any other exception or an allocation beyond the limit is
// a finding.
//
// Input: the whole file, its 32-byte header first; the header's mode flags
// choose raw, zlib or xz storage.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qerb/analysis/consumers/process_tree_collector.hpp"
#include "qerb/analysis/consumers/syscall_tracker.hpp"
#include "qerb/analysis/qerb_exception.hpp"
#include "qerb/analysis/record_producer.hpp"
#include "qerb/libqerb/qerb_trace_handle.hpp"

namespace {

using namespace vantor;
using namespace vantor::qerb;
using namespace vantor::qerb::analysis;

// The library reads by path: each input goes into the same temporary file,
// removed when the run ends.
struct temporary_file_t {
    temporary_file_t()
    {
        const int fd = ::mkstemp(path.data());
        if (fd < 0) {
            std::abort();
        }
        ::close(fd);
    }
    ~temporary_file_t() { ::unlink(path.c_str()); }

    std::string path = "/tmp/qerb-read-fuzz-XXXXXX";
};

const std::string& trace_path()
{
    static const temporary_file_t file;
    return file.path;
}

struct null_scheduler_t final : scheduler_event_writer_t {
    void write_scheduler_event(std::uint64_t time, device_no_t, unique_thread_id_t, std::uint32_t) override
    {
        latest = time > latest ? time : latest;
    }
    std::uint64_t latest = 0;
};

void run_producer(abstract_record_producer_t& producer, const std::vector<qerb_record_t>& records)
{
    null_scheduler_t scheduler;
    producer.add_consumer(std::make_unique<syscall_tracker_t>(false));
    producer.add_consumer(std::make_unique<process_tree_collector_t>(scheduler));
    producer.start_core(0, false);
    try {
        const auto consumed = producer.produce(records.data(), records.size());
        producer.finish_core(records.data() + consumed, records.size() - consumed);
    } catch (const qerb_exception_t&) {
        // A stream that cannot be timed is refused, as the generator does.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(trace_path().c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }

    std::vector<qerb_record_t> records;
    {
        qerb_trace_handle_t trace(0);
        trace.configure(QERB_CFG_ERROR_LEVEL, 0);
        if (trace.open_read(trace_path().c_str()) != QERB_SUCCESS) {
            return 0;
        }
        std::vector<qerb_record_t> batch(64);
        qerb_record_t header{};
        if (trace.read(&header, 1) != 1) {
            return 0;
        }
        // At most 64 Ki records: enough to reach every path of the decoders.
        while (records.size() < 65536) {
            const auto got = trace.read(batch.data(), batch.size());
            if (got == 0) {
                break;
            }
            records.insert(records.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
        }
    }
    timestamp_counting_record_producer_t timestamps;
    run_producer(timestamps, records);
    cycle_counting_record_producer_t cycles;
    run_producer(cycles, records);
    return 0;
}
