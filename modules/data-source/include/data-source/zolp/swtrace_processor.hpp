#pragma once

// The resumable decoder of a software-trace stream: preamble, directory,
// then messages for ever, fed in pieces cut at any byte. Only partial fields
// are kept between pieces. Each complete message goes to the mapper made for
// its id when the directory completed.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data-source/zolp/i_message_visitor.hpp"
#include "data-source/zolp/message_mapper.hpp"
#include "data-source/zolp/swtproto/directory.hpp"
#include "data-source/zolp/swtproto/message.hpp"

namespace vantor::ds::zolp {

namespace swtproto {

// A little-endian integer of up to 8 bytes, assembled across pieces.
struct integer_reader_t {
    std::uint64_t value = 0;
    std::uint8_t bytes_read = 0;

    // Takes what it still needs of width bytes from the front of bytes; true
    // once complete.
    bool read(std::span<const std::uint8_t>& bytes, std::uint8_t width) noexcept;
    void reset() noexcept { *this = {}; }
};

// A length-prefixed string, assembled across pieces. Its storage grows with
// the bytes received, never ahead of them.
struct string_reader_t {
    swtproto::integer_reader_t length;
    bool length_read = false;
    std::uint32_t bytes_left = 0;
    std::string text;

    bool read(std::span<const std::uint8_t>& bytes);
    void reset() noexcept;
};

} // namespace swtproto

class swtrace_processor_t {
public:
    // level decides which messages the factory maps.
    swtrace_processor_t(std::uint32_t level, i_message_mapper_factory_t& factory) noexcept
        : level_(level), factory_(factory)
    {}

    // Decodes bytes, handing complete messages to visitor. Data errors are
    // codec_exception_t of invalid_zolp_data, broken invariants
    // assertion_failure_t; after either the processor is not to be used.
    void consume(std::span<const std::uint8_t> bytes, i_message_visitor_t& visitor);

    // The directory, once complete.
    const swtproto::directory_t* directory() const noexcept { return directory_ ? &*directory_ : nullptr; }
    // True between whole messages (and before the stream began): nothing
    // received is waiting for more bytes.
    bool at_boundary() const noexcept;

private:
    enum class state_t : std::uint8_t {
        version = 0,
        pointer_size = 1,
        thread_id_size = 2,
        directory = 3,
        next_message_id = 4,
        message_body = 5,
    };

    struct declaration_parser_t {
        enum class field_t : std::uint8_t { id, name, ui_name, types, names };
        field_t field = field_t::id;
        swtproto::integer_reader_t id;
        swtproto::string_reader_t text;
        std::uint32_t finished_id = 0;
        std::string name, ui_name, types;
    };

    struct directory_state_t {
        swtproto::field_size_t thread_id_size;
        swtproto::field_size_t pointer_size;
        swtproto::integer_reader_t count;
        std::optional<swtproto::directory_builder_t> builder;
        declaration_parser_t declaration;
    };

    void read_directory(std::span<const std::uint8_t>& bytes);
    // True once the declaration parser finished a declaration.
    bool read_declaration(std::span<const std::uint8_t>& bytes);
    void complete_directory();
    void start_message(std::uint32_t id, i_message_visitor_t& visitor);
    void read_message_body(std::span<const std::uint8_t>& bytes, i_message_visitor_t& visitor);
    void dispatch(i_message_visitor_t& visitor);

    std::uint32_t level_;
    i_message_mapper_factory_t& factory_;
    state_t state_ = state_t::version;
    std::uint8_t version_ = 0;
    swtproto::field_size_t pointer_size_ = 0;
    swtproto::field_size_t thread_id_size_ = 0;
    std::optional<directory_state_t> directory_state_;
    std::optional<swtproto::directory_t> directory_;
    std::vector<std::unique_ptr<i_message_mapper_t>> mappers_;

    swtproto::integer_reader_t next_id_;
    // The message being read: its values so far and the partial one.
    swtproto::message_t message_;
    swtproto::integer_reader_t value_;
    swtproto::string_reader_t string_value_;
};

} // namespace vantor::ds::zolp
