#pragma once

// The hw device, context and queue definitions of the "PERFETTO" channel as
// keyed records of the database's Perfetto trace stream: packed integers
// (signed LEB128) in a space that holds the longest encoding of each, of
// which the record keeps only the bytes written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/assertion_failure.hpp"
#include "core/codec/packed_int.hpp"

namespace vantor::ozqformat::external {

enum class perfetto_definition_key_t : std::uint64_t {
    hw_device = 0,
    hw_context = 1,
    hw_queue = 2,
};

// The space each record reserves; a queue adds its name's length.
inline constexpr std::size_t hw_device_record_space = 25;
inline constexpr std::size_t hw_context_record_space = 40;
inline constexpr std::size_t hw_queue_record_space = 45;

struct hw_device_definition_t {
    std::uint64_t device_uid = 0;
    std::int64_t gpu_id = 0; // sign-extended
    std::int32_t gpu_family = 0;
};

struct hw_context_definition_t {
    std::uint64_t context_uid = 0;
    std::uint64_t device_uid = 0;
    std::int32_t pid = 0;
    std::uint64_t context = 0;
    std::int32_t api = 0;
};

struct hw_queue_definition_t {
    std::uint64_t queue_uid = 0;
    std::uint64_t context_uid = 0;
    std::uint64_t hw_queue_iid = 0;
    std::int32_t queue_kind = 0;
    std::string_view name;
};

namespace detail {

// Writes the integers one after another into the reserved space.
class packed_record_cursor_t {
public:
    explicit packed_record_cursor_t(std::span<std::uint8_t> space) noexcept : rest_(space) {}

    template <class value_t>
    void put(value_t value)
    {
        const std::size_t used = ::vantor::codec::pack_packed_int(value, rest_);
        VANTOR_ASSERT_MSG(used != 0, "unexpected short write");
        advance(used);
    }

    void put_bytes(std::string_view bytes)
    {
        VANTOR_ASSERT_MSG(bytes.size() <= rest_.size(), "unexpected short write");
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            rest_[i] = static_cast<std::uint8_t>(bytes[i]);
        }
        advance(bytes.size());
    }

    std::size_t left() const noexcept { return rest_.size(); }

private:
    void advance(std::size_t n)
    {
        VANTOR_ASSERT_MSG(n <= rest_.size(), "n <= s.size()");
        rest_ = rest_.subspan(n);
    }

    std::span<std::uint8_t> rest_;
};

// Reserves the space in the stream's chunk buffer, lets fill write the
// payload, commits the bytes written and files the record under its key.
template <class stream_t, class fill_t>
void write_definition_record(stream_t& stream, perfetto_definition_key_t key, std::size_t space, fill_t&& fill)
{
    packed_record_cursor_t cursor(stream.allocate(space));
    fill(cursor);
    const auto place = stream.commit(cursor.left());
    stream.add_keyed_record_entry(static_cast<std::uint64_t>(key), place);
}

} // namespace detail

template <class stream_t>
void write_definition_record(stream_t& stream, const hw_device_definition_t& device)
{
    detail::write_definition_record(stream, perfetto_definition_key_t::hw_device, hw_device_record_space,
                                    [&](detail::packed_record_cursor_t& out) {
                                        out.put(device.device_uid);
                                        out.put(device.gpu_id);
                                        out.put(device.gpu_family);
                                    });
}

template <class stream_t>
void write_definition_record(stream_t& stream, const hw_context_definition_t& context)
{
    detail::write_definition_record(stream, perfetto_definition_key_t::hw_context, hw_context_record_space,
                                    [&](detail::packed_record_cursor_t& out) {
                                        out.put(context.context_uid);
                                        out.put(context.device_uid);
                                        out.put(context.pid);
                                        out.put(context.context);
                                        out.put(context.api);
                                    });
}

template <class stream_t>
void write_definition_record(stream_t& stream, const hw_queue_definition_t& queue)
{
    detail::write_definition_record(stream, perfetto_definition_key_t::hw_queue,
                                    hw_queue_record_space + queue.name.size(),
                                    [&](detail::packed_record_cursor_t& out) {
                                        out.put(queue.queue_uid);
                                        out.put(queue.context_uid);
                                        out.put(queue.hw_queue_iid);
                                        out.put(queue.queue_kind);
                                        out.put(static_cast<std::uint64_t>(queue.name.size()));
                                        out.put_bytes(queue.name);
                                    });
}

} // namespace vantor::ozqformat::external
