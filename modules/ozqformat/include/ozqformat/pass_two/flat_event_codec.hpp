#pragma once

// How a pass-two event type travels to the queue's consumer thread as 64-bit
// words rather than as its object:
//     static void write(std::vector<std::uint64_t>& words, const event_t&);
//     static void read(const std::uint64_t* words, event_t& into);
// read restores what write wrote, into an object that held any earlier
// event of the type. A plain (trivially copyable) event travels as its
// bytes; other types are specialised next to their definition, so that
// whoever sees the type sees its codec; a type without one travels as its
// object.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vantor::ozqformat::pass_two {

template <class event_t>
struct flat_event_codec_t {};

template <class event_t>
    requires std::is_trivially_copyable_v<event_t>
struct flat_event_codec_t<event_t> {
    static constexpr std::size_t word_count = (sizeof(event_t) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

    static void write(std::vector<std::uint64_t>& words, const event_t& event)
    {
        const std::size_t start = words.size();
        words.resize(start + word_count);
        std::memcpy(words.data() + start, &event, sizeof(event_t));
    }

    // The type is trivially copyable, whatever its member initialisers say.
    static void read(const std::uint64_t* in, event_t& into)
    {
        std::memcpy(static_cast<void*>(&into), in, sizeof(event_t));
    }
};

template <class event_t>
concept flat_event = requires(std::vector<std::uint64_t>& words, const event_t& event, const std::uint64_t* in,
                              event_t& out) {
    flat_event_codec_t<event_t>::write(words, event);
    flat_event_codec_t<event_t>::read(in, out);
};

} // namespace vantor::ozqformat::pass_two
