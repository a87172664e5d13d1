#pragma once

// Pass one reads every perf record of a capture in file order, because what
// one record leaves behind (its CPU's last time, the index's open runs)
// places the next. Most of the reading, though, needs none of that: walking
// a sample's packed words to its end and finding its attribute, CPU and
// time. So the blocks of a stretch of perf_data frames are read ahead on
// threads of their own, a window of blocks at a time, and the ordered scan
// takes their results in order, doing only what depends on the records
// before. While it takes one window, the threads read the next.
//
// A window holds blocks of perf_data frames only, and the next window is
// read ahead only while the frames that follow are perf_data too: their
// records change neither the attributes nor their ids, which the threads
// read meanwhile. The ordered scan waits for the threads before it goes past
// what they read.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "data-source/perf/perf_attribute_lookup.hpp"
#include "ozqformat/codec/perf_ring_buffer_data_frame_parser.hpp"
#include "ozqformat/state/frame_index.hpp"

namespace vantor::ozqformat::pass_one {

struct prescan_options_t {
    // Threads reading ahead; with none, nothing is read ahead.
    unsigned threads = 0;
    // Bytes of blocks in a window. The results take about half as many.
    std::size_t window_bytes = 0;
    // A stretch of perf_data frames that ends within its first window,
    // shorter than this, is scanned in order: handing it to the threads and
    // back would cost more than it saves.
    std::size_t min_stretch_bytes = 0;
};

// One thread for each CPU the process may run on but the scan's own, at
// most 7, with 2 MiB of blocks each in a window; none on a single CPU.
// Stretches under 256 KiB are scanned in order.
prescan_options_t default_prescan_options();

class perf_block_prescan_t {
public:
    explicit perf_block_prescan_t(prescan_options_t options) noexcept : options_(options) {}
    perf_block_prescan_t(const perf_block_prescan_t&) = delete;
    perf_block_prescan_t& operator=(const perf_block_prescan_t&) = delete;
    ~perf_block_prescan_t();

    // The data file the next blocks come from: frames are read ahead within
    // it only. Until end_file, the file must stay mapped.
    void begin_file(std::span<const std::uint8_t> file) noexcept;
    // Waits for the threads and lets go of the file and of what was read.
    void end_file() noexcept;

    // The records of `block` (a block of the perf_data frame at `frame`), read
    // ahead in order from its start: maybe fewer than it holds, or none.
    // When it is not the next block read ahead, the blocks from it on are
    // read first. `attributes` must answer as they will for the whole
    // stretch of perf_data frames, and from any thread.
    std::span<const codec::prescanned_record_t> records_of(const state::frame_address_t& frame,
                                                           std::span<const std::uint8_t> block, std::uint64_t common,
                                                           const ds::perf::perf_attribute_lookup_t& attributes);

private:
    struct window_block_t {
        codec::perf_data_block_t block;
        std::size_t share = 0;
        std::size_t first = 0;
        std::size_t count = 0;
    };

    // What one thread reads of a window.
    struct share_t {
        std::vector<codec::prescanned_record_t> records;
        std::vector<std::uint8_t> raw;
    };

    struct window_t {
        std::vector<window_block_t> blocks;
        // Share i reads blocks [bounds[i], bounds[i + 1]).
        std::vector<std::size_t> bounds;
        std::vector<share_t> shares;
        std::size_t next = 0;
        // Whether the threads read its blocks; if not, the scan reads them.
        bool read = false;

        bool starts_at(std::span<const std::uint8_t> block) const noexcept;
    };

    // A window to read: each thread reads its share. A window read ahead
    // is collected first, from `from` on in the frame at `frame`.
    struct job_t {
        window_t* window = nullptr;
        std::uint64_t common = 0;
        const ds::perf::perf_attribute_lookup_t* attributes = nullptr;
        bool collect = false;
        state::frame_address_t frame;
        const std::uint8_t* from = nullptr;
    };

    // Returns the bytes of the blocks collected.
    std::size_t collect(window_t& window, const state::frame_address_t& frame, const std::uint8_t* from) const;
    void split(window_t& window) const;
    bool start_threads();
    void post(const job_t& job);
    void wait() noexcept;
    void stop_threads() noexcept;
    void run_thread(std::size_t share) noexcept;
    static void read_share(window_t& window, std::size_t share, std::uint64_t common,
                           const ds::perf::perf_attribute_lookup_t& attributes) noexcept;

    prescan_options_t options_;
    std::span<const std::uint8_t> file_;
    window_t windows_[2];
    // The window the scan takes records from; the other is read ahead.
    std::size_t current_ = 0;
    bool reading_ = false;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    job_t job_;
    std::uint64_t generation_ = 0;
    std::size_t busy_ = 0;
    bool collected_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace vantor::ozqformat::pass_one
