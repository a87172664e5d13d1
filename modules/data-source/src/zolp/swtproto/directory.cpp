/*
 * Turns the text and entries of a message directory into typed form. parse_arguments pairs a
 * string of type letters with a comma-separated list of names, while directory_builder_t collects
 * entries in any id order and finish lays them out by id. Malformed argument text throws a codec
 * exception; a broken entry count or id trips an assertion instead. finish may run once remaining_
 * has reached zero, and it empties the builder.
 */
#include "data-source/zolp/swtproto/directory.hpp"

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/xml/xml_text.hpp"

namespace vantor::ds::zolp::swtproto {
namespace {

[[noreturn]] void fail(const char* text)
{
    throw codec_exception_t(codec_error_t::invalid_zolp_data, text);
}

// Sizes other than 4 and 8 are a caller's error here, so they must be rejected before parsing
// starts.
swtrace_type_t unsigned_of_size(field_size_t size)
{
    switch (size) {
    case 4:
        return swtrace_type_t::u32;
    case 8:
        return swtrace_type_t::u64;
    default:
        VANTOR_FAIL("Invalid field_size_t");
    }
}

} // namespace

std::vector<swtrace_argument_t> parse_arguments(std::string_view types, std::string_view names,
                                                field_size_t thread_id_size, field_size_t pointer_size)
{
    std::string_view rest = names;
    // Names are trimmed of control bytes and spaces only: a name's UTF-8
    // edge characters stay.
    const auto next_name = [&rest] {
        const std::size_t comma = rest.find(',');
        const std::string_view candidate = xml::trim_blank(rest.substr(0, comma));
        // Catches a blank name, as in "a,,b", and also a list that ran out, since rest is then
        // empty.
        if (candidate.empty()) {
            fail("An empty name string was received");
        }
        rest = comma == std::string_view::npos ? std::string_view{} : xml::trim_blank(rest.substr(comma + 1));
        return std::string(candidate);
    };

    std::vector<swtrace_argument_t> arguments;
    arguments.reserve(types.size());
    // The letters '@' and 't' bring fixed names and take none from the list. With 4-byte thread
    // ids, types "@tIs" and names "count, label" give timestamp u64, thread_id u32, count u32 and
    // label string.
    for (const char type : types) {
        switch (type) {
        case '@':
            arguments.push_back({swtrace_type_t::u64, "timestamp"});
            break;
        case 't':
            arguments.push_back({unsigned_of_size(thread_id_size), "thread_id"});
            break;
        case 'p': {
            const swtrace_type_t sized = unsigned_of_size(pointer_size);
            arguments.push_back({sized, next_name()});
            break;
        }
        case 'I':
            arguments.push_back({swtrace_type_t::u32, next_name()});
            break;
        case 'L':
            arguments.push_back({swtrace_type_t::u64, next_name()});
            break;
        case 'i':
            arguments.push_back({swtrace_type_t::i32, next_name()});
            break;
        case 'l':
            arguments.push_back({swtrace_type_t::i64, next_name()});
            break;
        case 'F':
            arguments.push_back({swtrace_type_t::f64, next_name()});
            break;
        case 's':
            arguments.push_back({swtrace_type_t::string, next_name()});
            break;
        default:
            fail("An unexpected type was received");
        }
    }
    if (!rest.empty()) {
        fail("Too many names received");
    }
    return arguments;
}

void directory_builder_t::add_entry(directory_entry_t entry)
{
    VANTOR_ASSERT_MSG(entry.id < declared_count_, "e.id < entries.size()");
    // The map holds each id's position in arrived_, so storage grows with entries received and not
    // with the declared count.
    const auto [found, inserted] = arrival_by_id_.try_emplace(entry.id, arrived_.size());
    if (inserted) {
        arrived_.push_back(std::move(entry));
    } else {
        // An earlier declaration that equals the default entry cannot be
        // told from none, and may be declared over.
        directory_entry_t& slot = arrived_[found->second];
        VANTOR_ASSERT_MSG(slot == directory_entry_t{}, "entries[e.id] == directory_entry_t {}");
        slot = std::move(entry);
    }
    // Declaring over an entry counts too. With two ids, if id 0 is declared twice, remaining_
    // reaches zero and id 1 keeps a false declared flag in finish.
    --remaining_;
}

directory_t directory_builder_t::finish() &&
{
    VANTOR_ASSERT(remaining_ == 0);
    // As many declarations as ids arrived, so this is sized by input received.
    directory_t directory;
    directory.entries.resize(declared_count_);
    directory.declared.resize(declared_count_);
    for (directory_entry_t& entry : arrived_) {
        // The id is copied first because the entry is moved from on the next line.
        const std::uint32_t id = entry.id;
        directory.entries[id] = std::move(entry);
        directory.declared[id] = true;
    }
    return directory;
}

} // namespace vantor::ds::zolp::swtproto
