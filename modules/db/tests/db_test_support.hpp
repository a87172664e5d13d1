/*
 * Supplies the fixtures of the database tests: files in memory, indexes built by hand, temporary
 * directories and errors as text. A test either lets the writers fill memory_sink_t, whose shared
 * state keeps the bytes after the sink is gone, or composes an index with index_builder_t. The
 * bytes then go straight to the parser or through write_file and page_file_of to disk, where the
 * reader can map them.
 */
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/mapped_file.hpp"
#include "db/codec/codec.hpp"
#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"

namespace vantor::db::test {

using bytes_t = std::vector<std::uint8_t>;

// A sink over memory whose bytes outlive it, able to fail on demand the way
// a full disk does: on a write past a byte budget, or on close. Positional
// writes may come from several threads.
class memory_sink_t {
public:
    struct state_t {
        std::mutex mutex;
        bytes_t bytes;
        // Bytes that may still be written; without a value there is no limit.
        std::optional<std::uint64_t> write_budget;
        bool fail_on_close = false;
        bool closed = false;
    };

    explicit memory_sink_t(std::shared_ptr<state_t> state = std::make_shared<state_t>()) : state_(std::move(state)) {}

    std::size_t write(const void* data, std::size_t count)
    {
        check_open();
        // Checked before anything is stored, so a refused write changes neither bytes nor budget.
        // With a budget of 10, a write of 6 leaves 4, and a following write of 5 throws and still
        // leaves 4.
        if (state_->write_budget) {
            if (*state_->write_budget < count) {
                throw std::ios_base::failure("Failed to write \"memory\"");
            }
            *state_->write_budget -= count;
        }
        // Grows only when the write passes the end, so earlier bytes can be overwritten in place.
        // A gap left by a seek is filled with zeros: 4 bytes at position 8 of an empty sink give
        // 12 bytes, the first 8 zero.
        if (state_->bytes.size() < position_ + count) {
            state_->bytes.resize(position_ + count);
        }
        std::memcpy(state_->bytes.data() + position_, data, count);
        position_ += count;
        return count;
    }

    void write_at(std::uint64_t offset, const void* data, std::size_t count)
    {
        // The lock is held across write, which moves the shared position and may resize the
        // vector. write takes no lock itself, as locking this mutex twice in one thread is not
        // allowed, so plain writes must not run beside positional ones.
        std::lock_guard lock(state_->mutex);
        const auto position = std::exchange(position_, offset);
        write(data, count);
        // Puts back the position of sequential writing, which a positional write must not move.
        position_ = position;
    }

    std::int64_t seek(std::int64_t offset, std::ios_base::seekdir)
    {
        check_open();
        // The offset counts from the start of the sink; the direction is not looked at.
        position_ = static_cast<std::uint64_t>(offset);
        return offset;
    }

    std::int64_t tell()
    {
        check_open();
        return static_cast<std::int64_t>(position_);
    }

    bool is_open() const noexcept { return !state_->closed; }

    void close()
    {
        if (state_->closed) {
            return;
        }
        // Set before the failure is thrown, so the sink counts as closed either way and a second
        // close returns quietly.
        state_->closed = true;
        if (state_->fail_on_close) {
            throw std::ios_base::failure("Failed to close \"memory\"");
        }
    }

    const std::shared_ptr<state_t>& state() const noexcept { return state_; }

private:
    void check_open() const
    {
        if (state_->closed) {
            // The same exception type as a failed write or close, so callers handle all three
            // alike.
            throw std::ios_base::failure("stream is closed");
        }
    }

    std::shared_ptr<state_t> state_;
    std::uint64_t position_ = 0;
};

// index.db built entry by entry, for fixtures that no writer would produce.
struct index_builder_t {
    bytes_t bytes;

    explicit index_builder_t(const db_feature_flags_t& flags = all_features_policy())
        : bytes(db_metadata_magic.begin(), db_metadata_magic.end())
    {
        // The flags go into the header as given, so a policy other than the reader's makes an
        // index whose header it refuses.
        const auto block = encode_header_block(flags);
        bytes.insert(bytes.end(), block.begin(), block.end());
    }

    template <class... Ts>
    index_builder_t& entry(Ts... values)
    {
        // Room for eight values of at most ten bytes, which is what an L0 entry needs with its tag
        // and seven fields. Nothing is checked, so unknown tags and kinds can be written.
        std::array<std::uint8_t, 80> packed{};
        const auto used = codec::pack_packed_ints(codec::writable_span_t(packed), static_cast<std::int64_t>(values)...);
        bytes.insert(bytes.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(used));
        // Returned by reference for chaining. A chain on a temporary builder must be copied, or
        // its bytes taken, within the same statement.
        return *this;
    }
    index_builder_t& directory(std::uint64_t parent, std::uint64_t key, std::uint64_t id)
    {
        // Directories and streams share tag 1; the fourth value tells them apart, 0 here and 1 for
        // a stream.
        return entry(1, parent, key, 0, id);
    }
    index_builder_t& stream(std::uint64_t parent, std::uint64_t key, std::uint64_t id)
    {
        return entry(1, parent, key, 1, id);
    }
    index_builder_t& keyed(std::uint64_t owner, std::uint64_t key, std::uint64_t offset, std::uint64_t size)
    {
        return entry(3, owner, key, offset, size);
    }
    index_builder_t& l0(std::uint64_t stream, const l0_index_entry_t& e)
    {
        return entry(2, stream, e.first_key, e.first_sequence, e.last_key, e.last_sequence, e.l1_offset.offset,
                     e.l1_offset.size);
    }
};

class temp_dir_t {
public:
    temp_dir_t()
    {
        // mkdtemp replaces the six X in place, so the pattern must be a writable string and is
        // taken as the path only afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantor-db-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~temp_dir_t()
    {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the directory while the other object still uses it.
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    // Truncates, so a shorter content leaves nothing of a longer one, and an empty span makes an
    // empty file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bytes_t read_file(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::shared_ptr<const read::db_page_mmap_file_t> page_file_of(const temp_dir_t& dir,
                                                                     std::span<const std::uint8_t> data)
{
    // The name is fixed, so a second call with the same directory overwrites the file of the
    // first; do not read the earlier page file after that.
    const auto path = dir / "data.db";
    write_file(path, data);
    return read::open_db_page_file(mapped_file_t(path));
}

// The bytes as hexadecimal pairs separated by spaces, for readable failures.
inline std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const auto b : bytes) {
        // The separator goes before each pair but the first, so 0x0A and 0xFF give "0A FF" with no
        // space at the end.
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// Runs the call and returns the assertion text it raised ("" if none).
template <class function_t>
std::string assertion_text(function_t&& call)
{
    // Only assertion failures become text; other exceptions reach the test.
    try {
        call();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "";
}

} // namespace vantor::db::test
