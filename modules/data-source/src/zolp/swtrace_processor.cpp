/*
 * Decodes a byte stream that may be cut at any point into messages for a visitor. consume runs a
 * state machine: version, pointer size, for version 4 a thread id size, then the directory, then
 * message ids and bodies in turn. Unfinished integers and strings stay in reader members between
 * calls, so each reader must be reset once its value is taken. The directory fixes every message's
 * argument types and yields one mapper per entry, and a complete message goes to the mapper at its
 * id.
 */
#include "data-source/zolp/swtrace_processor.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::ds::zolp {
namespace {

using swtproto::swtrace_type_t;
using swtproto::swtrace_value_t;

[[noreturn]] void fail(const char* text)
{
    throw codec_exception_t(codec_error_t::invalid_zolp_data, text);
}

// Accepts just the sizes parse_arguments can turn into a type, so bad input ends in a codec
// exception here and not in its assertion.
bool is_field_size(std::uint8_t size)
{
    return size == 4 || size == 8;
}

// Strings have no fixed width; read_message_body handles them before it asks.
std::uint8_t width_of(swtrace_type_t type)
{
    switch (type) {
    case swtrace_type_t::u8:
        return 1;
    case swtrace_type_t::u32:
    case swtrace_type_t::i32:
        return 4;
    case swtrace_type_t::u64:
    case swtrace_type_t::i64:
    case swtrace_type_t::f64:
        return 8;
    default:
        VANTOR_FAIL("invalid type");
    }
}

swtrace_value_t value_of(swtrace_type_t type, std::uint64_t bits)
{
    switch (type) {
    case swtrace_type_t::u8:
        return static_cast<std::uint8_t>(bits);
    case swtrace_type_t::u32:
        return static_cast<std::uint32_t>(bits);
    case swtrace_type_t::u64:
        return bits;
    case swtrace_type_t::i32:
        // Cutting to 32 bits before the signed cast keeps the sign: 0xFFFFFFFF becomes -1 and not
        // 4294967295.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    case swtrace_type_t::i64:
        return static_cast<std::int64_t>(bits);
    case swtrace_type_t::f64:
        return std::bit_cast<double>(bits);
    default:
        VANTOR_FAIL("invalid type");
    }
}

} // namespace

namespace swtproto {

// Returns true once width bytes are in value, and otherwise keeps what it has for the next call. A
// finished reader that is not reset would return true again with the old value and consume
// nothing. The width must be at most 8 and stay the same until the value is complete.
bool integer_reader_t::read(std::span<const std::uint8_t>& bytes, std::uint8_t width) noexcept
{
    if (bytes_read == 0 && bytes.size() >= width) {
        // The whole value is there: one load instead of a byte at a time.
        std::uint64_t loaded = 0;
        std::memcpy(&loaded, bytes.data(), width); // the machine is little-endian, as the stream
        value = loaded;
        bytes_read = width;
        bytes = bytes.subspan(width);
        return true;
    }
    while (bytes_read < width && !bytes.empty()) {
        // Later bytes go higher: 78 56 in one call leaves 0x5678, and 34 12 in the next completes
        // 0x12345678. The OR relies on value being zero at the start.
        value |= std::uint64_t{bytes.front()} << (8 * bytes_read);
        ++bytes_read;
        bytes = bytes.subspan(1);
    }
    return bytes_read == width;
}

// Reads a 4-byte length and then that many bytes, across as many calls as it takes. A length of 0
// completes in the call that delivers its last length byte, which matters because callers loop
// only while bytes remain.
bool string_reader_t::read(std::span<const std::uint8_t>& bytes)
{
    if (!length_read) {
        if (!length.read(bytes, 4)) {
            return false;
        }
        length_read = true;
        bytes_left = static_cast<std::uint32_t>(length.value);
        text.clear();
    }
    // Text grows by what has arrived, so a large announced length reserves nothing in advance.
    const std::size_t take = std::min<std::size_t>(bytes_left, bytes.size());
    text.append(reinterpret_cast<const char*>(bytes.data()), take);
    bytes = bytes.subspan(take);
    bytes_left -= static_cast<std::uint32_t>(take);
    if (bytes_left != 0) {
        return false;
    }
    // Producers count a C string's terminating zero; it is not part of the
    // value. Every other zero byte is.
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return true;
}

void string_reader_t::reset() noexcept
{
    length.reset();
    length_read = false;
    bytes_left = 0;
    text.clear();
}

} // namespace swtproto

void swtrace_processor_t::consume(std::span<const std::uint8_t> bytes, i_message_visitor_t& visitor)
{
    while (!bytes.empty()) {
        switch (state_) {
        case state_t::version:
            version_ = bytes.front();
            bytes = bytes.subspan(1);
            if (version_ != 3 && version_ != 4) {
                fail("Invalid version received");
            }
            state_ = state_t::pointer_size;
            break;
        case state_t::pointer_size:
            pointer_size_ = bytes.front();
            bytes = bytes.subspan(1);
            if (!is_field_size(pointer_size_)) {
                fail("Invalid pointer size received");
            }
            // Version 3 has no thread id size byte; the size is fixed at 4 and the directory
            // follows directly.
            if (version_ == 3) {
                thread_id_size_ = 4;
                directory_state_.emplace(directory_state_t{thread_id_size_, pointer_size_, {}, {}, {}});
                state_ = state_t::directory;
            } else {
                state_ = state_t::thread_id_size;
            }
            break;
        case state_t::thread_id_size:
            thread_id_size_ = bytes.front();
            bytes = bytes.subspan(1);
            if (!is_field_size(thread_id_size_)) {
                fail("Invalid thread id size received");
            }
            directory_state_.emplace(directory_state_t{thread_id_size_, pointer_size_, {}, {}, {}});
            state_ = state_t::directory;
            break;
        case state_t::directory:
            VANTOR_ASSERT_MSG(directory_state_.has_value(), "!!directory_state_machine");
            read_directory(bytes);
            break;
        case state_t::next_message_id:
            if (next_id_.read(bytes, 4)) {
                const auto id = static_cast<std::uint32_t>(next_id_.value);
                // The reader is reset before the message starts, since start_message may dispatch
                // at once or throw.
                next_id_.reset();
                start_message(id, visitor);
            }
            break;
        case state_t::message_body:
            read_message_body(bytes, visitor);
            break;
        default:
            VANTOR_FAIL("invalid state");
        }
    }
}

// True between messages, also right after the directory. A stream that ends anywhere else was cut
// short inside the header, the directory or a message.
bool swtrace_processor_t::at_boundary() const noexcept
{
    return state_ == state_t::next_message_id && next_id_.bytes_read == 0;
}

void swtrace_processor_t::read_directory(std::span<const std::uint8_t>& bytes)
{
    directory_state_t& state = *directory_state_;
    if (!state.builder) {
        if (!state.count.read(bytes, 4)) {
            return;
        }
        state.builder.emplace(static_cast<std::uint32_t>(state.count.value));
        // An empty directory has to complete here, or the loop below would take the first message
        // id for a declaration.
        if (state.builder->remaining() == 0) {
            complete_directory();
            return;
        }
    }
    while (!bytes.empty()) {
        if (!read_declaration(bytes)) {
            return;
        }
        declaration_parser_t& parser = state.declaration;
        state.builder->add_entry(
            {parser.finished_id, std::move(parser.name), std::move(parser.ui_name),
             swtproto::parse_arguments(parser.types, parser.text.text, state.thread_id_size, state.pointer_size)});
        if (state.builder->remaining() == 0) {
            // This destroys the object that state and parser refer to, so neither may be touched
            // afterwards.
            complete_directory();
            return;
        }
        parser = {};
    }
}

// Fields arrive as id, name, ui_name, types, names. parser.field remembers the current one, so a
// call that runs out of bytes returns false and the next resumes there.
bool swtrace_processor_t::read_declaration(std::span<const std::uint8_t>& bytes)
{
    using field_t = declaration_parser_t::field_t;
    declaration_parser_t& parser = directory_state_->declaration;
    for (;;) {
        if (parser.field == field_t::id) {
            if (!parser.id.read(bytes, 4)) {
                return false;
            }
            parser.finished_id = static_cast<std::uint32_t>(parser.id.value);
            parser.field = field_t::name;
            continue;
        }
        if (!parser.text.read(bytes)) {
            return false;
        }
        switch (parser.field) {
        case field_t::name:
            parser.name = std::move(parser.text.text);
            parser.field = field_t::ui_name;
            break;
        case field_t::ui_name:
            parser.ui_name = std::move(parser.text.text);
            parser.field = field_t::types;
            break;
        case field_t::types:
            parser.types = std::move(parser.text.text);
            parser.field = field_t::names;
            break;
        case field_t::names:
            return true; // the names stay in the reader
        default:
            VANTOR_FAIL("Invalid state");
        }
        // Without the reset the reader would still count its length as read with no bytes left,
        // and report the next field as complete at once.
        parser.text.reset();
    }
}

void swtrace_processor_t::complete_directory()
{
    // The result is moved out before the state that owns the builder is released.
    directory_ = std::move(*directory_state_->builder).finish();
    directory_state_.reset();
    state_ = state_t::next_message_id;
    next_id_.reset();
    mappers_.reserve(directory_->entries.size());
    // Mappers are added in entry order, so a mapper's index equals the message id that dispatch
    // uses.
    for (const swtproto::directory_entry_t& entry : directory_->entries) {
        mappers_.push_back(factory_.create(entry, level_));
    }
}

void swtrace_processor_t::start_message(std::uint32_t id, i_message_visitor_t& visitor)
{
    if (!directory_->is_declared(id)) {
        fail("Invalid message id received");
    }
    // Points into the directory's entries, which must stay in place while a message is being read.
    message_.entry = &directory_->entries[id];
    message_.values.clear();
    // A message without arguments is finished already. Entering the body state would index an
    // empty argument list and hold the message back until more bytes came.
    if (message_.entry->args.empty()) {
        dispatch(visitor); // nothing follows its id
        return;
    }
    message_.values.reserve(message_.entry->args.size());
    state_ = state_t::message_body;
}

void swtrace_processor_t::read_message_body(std::span<const std::uint8_t>& bytes, i_message_visitor_t& visitor)
{
    const auto& args = message_.entry->args;
    while (!bytes.empty()) {
        // The number of values read so far is the index of the next argument: with args u32 and
        // string, one stored value selects the string.
        const swtrace_type_t type = args[message_.values.size()].type;
        if (type == swtrace_type_t::string) {
            if (!string_value_.read(bytes)) {
                return;
            }
            message_.values.emplace_back(std::move(string_value_.text));
            string_value_.reset();
        } else {
            if (!value_.read(bytes, width_of(type))) {
                return;
            }
            message_.values.push_back(value_of(type, value_.value));
            value_.reset();
        }
        if (message_.values.size() == args.size()) {
            // The state changes before the dispatch, so an exception from the mapper does not
            // leave a full message in the body state, where the next argument index would be out
            // of range.
            state_ = state_t::next_message_id;
            dispatch(visitor);
            return;
        }
    }
}

void swtrace_processor_t::dispatch(i_message_visitor_t& visitor)
{
    const auto& mapper = mappers_[message_.entry->id];
    // A message without a mapper is dropped here, after its body was decoded, because the stream
    // gives no message length to skip by.
    if (mapper) {
        mapper->map(message_, visitor);
    }
    message_.values.clear();
}

} // namespace vantor::ds::zolp
