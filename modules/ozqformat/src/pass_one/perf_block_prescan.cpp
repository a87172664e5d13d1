#include "ozqformat/pass_one/perf_block_prescan.hpp"

#include <algorithm>

#include "core/codec_error.hpp"
#include "core/mapped_file.hpp"
#include "core/usable_cpus.hpp"
#include "ozqformat/capture/frame_records.hpp"
#include "ozqformat/capture/perf_pass_one_frame_decoder.hpp"

namespace vantor::ozqformat::pass_one {

namespace {

constexpr unsigned max_threads = 7;
constexpr std::size_t bytes_per_thread = std::size_t{2} << 20;
// A thread's results stay a few megabytes even where records are tiny.
constexpr std::size_t max_records_per_share = std::size_t{1} << 18;
constexpr std::size_t frame_length_size = 4;
constexpr std::size_t min_stretch_bytes = std::size_t{256} << 10;

} // namespace

prescan_options_t default_prescan_options()
{
    const unsigned threads = std::min(usable_cpu_count(), max_threads + 1) - 1;
    return {threads, threads * bytes_per_thread, min_stretch_bytes};
}

bool perf_block_prescan_t::window_t::starts_at(std::span<const std::uint8_t> block) const noexcept
{
    return next < blocks.size() && blocks[next].block.bytes.data() == block.data() &&
           blocks[next].block.bytes.size() == block.size();
}

perf_block_prescan_t::~perf_block_prescan_t()
{
    stop_threads();
}

void perf_block_prescan_t::begin_file(std::span<const std::uint8_t> file) noexcept
{
    end_file();
    file_ = file;
}

void perf_block_prescan_t::end_file() noexcept
{
    stop_threads();
    file_ = {};
    for (window_t& window : windows_) {
        window = {};
    }
}

std::span<const codec::prescanned_record_t>
perf_block_prescan_t::records_of(const state::frame_address_t& frame, std::span<const std::uint8_t> block,
                                 std::uint64_t common, const ds::perf::perf_attribute_lookup_t& attributes)
{
    if (options_.threads == 0 || file_.empty()) {
        return {};
    }
    if (!windows_[current_].starts_at(block)) {
        wait();
        window_t& other = windows_[1 - current_];
        if (!other.starts_at(block)) {
            const std::size_t bytes = collect(other, frame, block.data());
            if (!other.starts_at(block)) {
                other.blocks.clear(); // read by no thread: no block may match it
                return {};
            }
            // A short stretch ends within this window: it is scanned in
            // order, and nothing follows to read ahead.
            const bool stretch_goes_on = bytes >= options_.window_bytes;
            other.read = (stretch_goes_on || bytes >= options_.min_stretch_bytes) && start_threads();
            if (other.read) {
                split(other);
                post({&other, common, &attributes});
                wait();
            }
        }
        current_ = 1 - current_;
        window_t& ahead = windows_[1 - current_];
        ahead.blocks.clear();
        ahead.read = windows_[current_].read;
        if (ahead.read) {
            const codec::perf_data_block_t& last = windows_[current_].blocks.back().block;
            post({&ahead, common, &attributes, true, last.frame_address, last.bytes.data() + last.bytes.size()});
        }
    }
    window_t& window = windows_[current_];
    const window_block_t& found = window.blocks[window.next++];
    if (!window.read) {
        return {};
    }
    return std::span<const codec::prescanned_record_t>(window.shares[found.share].records)
        .subspan(found.first, found.count);
}

// The blocks from `from` on, in the perf_data frame at `frame` and those
// that follow it, up to the window's bytes. A frame that cannot be read ends
// the window: the decoder fails on it, in order.
std::size_t perf_block_prescan_t::collect(window_t& window, const state::frame_address_t& frame,
                                          const std::uint8_t* from) const
{
    window.blocks.clear();
    window.next = 0;
    const std::uint8_t* const data = file_.data();
    const std::size_t size = file_.size();
    if (frame.frame_offset > size || frame.frame_length > size - frame.frame_offset) {
        return 0;
    }
    std::size_t position = frame.frame_offset;
    std::size_t length = frame.frame_length;
    std::size_t bytes = 0;
    try {
        while (bytes < options_.window_bytes && length > 0 &&
               data[position] == static_cast<std::uint8_t>(capture::perfprotocol::dovek_frame_type_t::perf_data)) {
            const state::frame_address_t address{frame.file_index, position, length};
            codec::frame_iterator_t it(data + position, data + position + length);
            ++it.cursor; // the type byte
            capture::perfprotocol::for_each_perf_data_block(it, [&](std::int32_t device_no, std::uint64_t offset,
                                                                    std::span<const std::uint8_t> bytes_of_block) {
                if (bytes_of_block.data() >= from && bytes < options_.window_bytes) {
                    window.blocks.push_back({{address, offset, bytes_of_block, static_cast<std::uint32_t>(device_no)}});
                    bytes += bytes_of_block.size();
                }
            });
            position += length;
            if (size - position < frame_length_size) {
                break;
            }
            codec::frame_iterator_t length_word(data + position, data + size);
            length = codec::read_u32_le("frame.length", length_word);
            position += frame_length_size;
            if (length > size - position) {
                break;
            }
        }
    } catch (const codec_exception_t&) {
    }
    return bytes;
}

// Contiguous runs of blocks of about equal bytes, one per thread.
void perf_block_prescan_t::split(window_t& window) const
{
    const std::size_t share_count = threads_.size();
    std::size_t total = 0;
    for (const window_block_t& b : window.blocks) {
        total += b.block.bytes.size();
    }
    window.bounds.assign(1, 0);
    std::size_t done = 0;
    for (std::size_t i = 0; i < window.blocks.size() && window.bounds.size() < share_count; ++i) {
        done += window.blocks[i].block.bytes.size();
        if (done * share_count >= total * window.bounds.size()) {
            window.bounds.push_back(i + 1);
        }
    }
    window.bounds.push_back(window.blocks.size());
    for (share_t& share : window.shares) {
        share.records.clear();
    }
}

// At the first window of a file. Every share's room is reserved here: a
// thread that grows its memory makes the others wait in the kernel, and
// memory taken on a thread of its own may stay in that thread's heap.
bool perf_block_prescan_t::start_threads()
{
    if (!threads_.empty()) {
        return true;
    }
    for (std::size_t share = 0; share < options_.threads; ++share) {
        try {
            threads_.emplace_back([this, share] { run_thread(share); });
        } catch (...) {
            break; // the threads started so far read the windows
        }
    }
    if (threads_.empty()) {
        options_.threads = 0; // no thread to be had: the scan reads alone
        return false;
    }
    // A share of a window rarely holds more than one record per this many
    // bytes, and never more than its file.
    constexpr std::size_t typical_record_bytes = 16;
    const std::size_t share_bytes = std::min(options_.window_bytes, file_.size()) / threads_.size();
    for (window_t& window : windows_) {
        window.shares.resize(threads_.size());
        for (share_t& share : window.shares) {
            share.records.reserve(std::min(max_records_per_share, share_bytes / typical_record_bytes + 1));
        }
    }
    return true;
}

void perf_block_prescan_t::post(const job_t& job)
{
    {
        const std::lock_guard lock(mutex_);
        job_ = job;
        collected_ = false;
        busy_ = threads_.size();
        ++generation_;
    }
    work_.notify_all();
    reading_ = true;
}

void perf_block_prescan_t::wait() noexcept
{
    if (!reading_) {
        return;
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    reading_ = false;
}

void perf_block_prescan_t::stop_threads() noexcept
{
    wait();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    stopping_ = false;
}

void perf_block_prescan_t::run_thread(std::size_t share) noexcept
{
    std::uint64_t seen = 0;
    for (;;) {
        job_t job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
            job = job_;
        }
        if (job.collect) {
            // The first thread finds the window's blocks; the others wait
            // for them.
            if (share == 0) {
                try {
                    collect(*job.window, job.frame, job.from);
                    split(*job.window);
                } catch (...) {
                    // No memory for the window: nothing is read ahead, and
                    // the scan reads these blocks itself.
                    job.window->blocks.clear();
                    job.window->bounds.clear();
                }
                {
                    const std::lock_guard lock(mutex_);
                    collected_ = true;
                }
                work_.notify_all();
            } else {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [this] { return collected_; });
            }
        }
        read_share(*job.window, share, job.common, *job.attributes);
        {
            const std::lock_guard lock(mutex_);
            if (--busy_ == 0) {
                done_.notify_all();
            }
        }
    }
}

void perf_block_prescan_t::read_share(window_t& window, std::size_t share, std::uint64_t common,
                                      const ds::perf::perf_attribute_lookup_t& attributes) noexcept
{
    if (share + 1 >= window.bounds.size()) {
        return;
    }
    const std::size_t first_block = window.bounds[share];
    const std::size_t end_block = window.bounds[share + 1];
    if (first_block == end_block) {
        return;
    }
    // Mapped in one call, rather than page by page as the records are read.
    const std::uint8_t* const first_byte = window.blocks[first_block].block.bytes.data();
    const codec::perf_data_block_t& last = window.blocks[end_block - 1].block;
    map_pages_in({first_byte, static_cast<std::size_t>(last.bytes.data() + last.bytes.size() - first_byte)});

    share_t& mine = window.shares[share];
    // A memo of the attributes of this thread's own.
    const ds::perf::last_id_attribute_lookup_t lookup(attributes);
    for (std::size_t i = first_block; i < end_block; ++i) {
        window_block_t& b = window.blocks[i];
        b.share = share;
        b.first = mine.records.size();
        codec::perf_ring_buffer_data_frame_parser_t::prescan(b.block, common, lookup, max_records_per_share - b.first,
                                                             mine.raw, mine.records);
        b.count = mine.records.size() - b.first;
    }
}

} // namespace vantor::ozqformat::pass_one
