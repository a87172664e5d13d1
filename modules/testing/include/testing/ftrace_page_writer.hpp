#pragma once

// Pages of a kernel ftrace ring buffer as an "FTRACE 2" channel carries them,
// with the kernel's header_page and header_event texts that describe them:
// a base time, a commit word, events and, when events were lost, their
// count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::testing {

// The texts of a 64-bit kernel (x86-64 and AArch64 alike): pages of 4096
// bytes, events of 5 type bits and 27 delta bits.
inline constexpr std::string_view ftrace_header_page_text = "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
                                                            "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
                                                            "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
                                                            "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n";
inline constexpr std::string_view ftrace_header_event_text = "# compressed entry header\n"
                                                             "\ttype_len    :    5 bits\n"
                                                             "\ttime_delta  :   27 bits\n"
                                                             "\tarray       :   32 bits\n"
                                                             "\n"
                                                             "\tpadding     : type == 29\n"
                                                             "\ttime_extend : type == 30\n"
                                                             "\ttime_stamp : type == 31\n"
                                                             "\tdata max type_len  == 28\n";

// The header_page text of pages of 16 + data_size bytes.
inline std::string ftrace_header_page_with_data(std::uint32_t data_size)
{
    std::string text(ftrace_header_page_text);
    text.replace(text.find("4080"), 4, std::to_string(data_size));
    return text;
}

// One page, little-endian as the kernels here write it. The commit word
// counts the events' bytes unless set.
class ftrace_page_writer_t {
public:
    using bytes_t = std::vector<std::uint8_t>;

    explicit ftrace_page_writer_t(std::uint64_t base_time, std::size_t page_size = 4096) : page_size_(page_size)
    {
        put64(header_, base_time);
    }

    // A data event of type_len 1 to 28: the payload's length over 4.
    ftrace_page_writer_t& data(std::uint32_t delta, const bytes_t& payload)
    {
        word(static_cast<std::uint32_t>(payload.size() / 4), delta);
        return raw(payload);
    }
    // A data event of type_len 0 with its length word as given.
    ftrace_page_writer_t& long_data(std::uint32_t delta, std::uint32_t length, const bytes_t& payload)
    {
        word(0, delta);
        put32(events_, length);
        return raw(payload);
    }
    ftrace_page_writer_t& padding(std::uint32_t delta, std::uint32_t length) { return special(29, delta, length); }
    ftrace_page_writer_t& extend(std::uint32_t delta, std::uint32_t high) { return special(30, delta, high); }
    ftrace_page_writer_t& stamp(std::uint32_t delta, std::uint32_t high) { return special(31, delta, high); }
    ftrace_page_writer_t& raw(const bytes_t& bytes)
    {
        events_.insert(events_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Events were lost before the page; with a count, it follows the events.
    ftrace_page_writer_t& missed(std::optional<std::uint32_t> count)
    {
        flags_ |= std::uint64_t{1} << 31;
        missed_ = count;
        if (count) {
            flags_ |= std::uint64_t{1} << 30;
        }
        return *this;
    }
    ftrace_page_writer_t& commit(std::uint64_t value)
    {
        commit_ = value;
        return *this;
    }

    std::size_t event_bytes() const noexcept { return events_.size(); }

    // Padded with 0xEE to the page size.
    bytes_t bytes() const
    {
        bytes_t out = header_;
        put64(out, commit_.value_or(events_.size() | flags_));
        out.insert(out.end(), events_.begin(), events_.end());
        if (missed_) {
            put32(out, *missed_);
        }
        out.resize(std::max(out.size(), page_size_), 0xEE);
        return out;
    }

private:
    static void put32(bytes_t& out, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    static void put64(bytes_t& out, std::uint64_t value)
    {
        put32(out, static_cast<std::uint32_t>(value));
        put32(out, static_cast<std::uint32_t>(value >> 32));
    }
    void word(std::uint32_t type, std::uint32_t delta) { put32(events_, type | (delta << 5)); }
    ftrace_page_writer_t& special(std::uint32_t type, std::uint32_t delta, std::uint32_t next)
    {
        word(type, delta);
        put32(events_, next);
        return *this;
    }

    std::size_t page_size_;
    bytes_t header_;
    bytes_t events_;
    std::uint64_t flags_ = 0;
    std::optional<std::uint32_t> missed_;
    std::optional<std::uint64_t> commit_;
};

} // namespace vantor::testing
