/*
 * Builds the byte strings that tests feed to the zolp and swtrace readers. The zolp half assembles
 * a payload in the requested byte order and passes it to packet(), which puts the header words in
 * front. The swtrace half is little endian throughout: a directory declares the messages, and a
 * message writer then encodes values by the type characters of each declaration. The channel
 * builder joins both halves by cutting two swtrace sessions into timeline packets and mixing in
 * counter and image packets.
 */
#include "testing/zolp_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "data-source/zolp/encapsulation/packets.hpp"

namespace vantor::testing::zolp {
namespace {

// Writes the value byte by byte through shifts, so the result doesn't depend on the host's byte
// order. For the 16-bit value 0x1234 in big order the first shift is 1 byte, giving 0x12, and the
// second is 0, giving 0x34; little order gives 0x34 first.
template <typename value_t>
void put(bytes_t& out, value_t value, order_t order)
{
    for (std::size_t i = 0; i < sizeof value; ++i) {
        const std::size_t shift = order == order_t::little ? i : sizeof value - 1 - i;
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * shift)));
    }
}

// The top six bits of the identifier select the family. In families 2 and 63 the second header
// word is all length, which leaves no bits for a sequence flag.
bool whole_length_family(std::uint32_t identifier)
{
    const std::uint32_t family = identifier >> 26;
    return family == 2 || family == 63;
}

// The terminating zero is written here, so a caller that also stores a length has to count one
// byte more than the text's size.
void put_text(bytes_t& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

} // namespace

void put_u16(bytes_t& out, std::uint16_t value, order_t order)
{
    put(out, value, order);
}
void put_u32(bytes_t& out, std::uint32_t value, order_t order)
{
    put(out, value, order);
}
void put_u64(bytes_t& out, std::uint64_t value, order_t order)
{
    put(out, value, order);
}

void append(bytes_t& out, std::span<const std::uint8_t> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Lays out the identifier, the length word, the sequence number if there is one, and the payload.
// The three words follow the layout's byte order; the payload is copied as it is, so the caller
// must already have written it in that order.
bytes_t packet(const packet_spec_t& layout, std::span<const std::uint8_t> payload)
{
    std::uint32_t length_word = 0;
    // A sequence number given for a whole-length family is dropped, because its flag would be read
    // as part of the length.
    const bool sequenced = layout.sequence_number && !whole_length_family(layout.identifier);
    if (whole_length_family(layout.identifier)) {
        length_word = static_cast<std::uint32_t>(payload.size());
    } else {
        // The length covers the sequence number as well as the payload. A payload of 10 bytes with
        // a sequence number has length 14 and, with no top bits set, the length word 0x0100000E.
        const std::uint32_t length = static_cast<std::uint32_t>(payload.size()) + (sequenced ? 4 : 0);
        // The length has only the low 24 bits of the word. A larger one would spill into the
        // sequence flag and the bits above it.
        if (length > 0xFFFFFF) {
            throw std::invalid_argument("zolp packet payload too long for its family");
        }
        // Bit 24 says that a sequence number follows, and bits 25 to 31 take the caller's extra
        // bits, masked to seven so that none are shifted out of the word.
        length_word = length | (sequenced ? 1u << 24 : 0u) | (layout.length_top_bits & 0x7F) << 25;
    }
    bytes_t out;
    put_u32(out, layout.identifier, layout.order);
    // An explicit length word replaces the computed one, which lets a test claim a length that the
    // payload doesn't have. The size check above still applies.
    put_u32(out, layout.length_word.value_or(length_word), layout.order);
    if (sequenced) {
        put_u32(out, *layout.sequence_number, layout.order);
    }
    append(out, payload);
    return out;
}

// Writes three header words, a table of offsets and then the items the offsets point to. Offsets
// count from the start of the payload, so the first item lies at 12 plus the size of the table.
bytes_t stream_info_payload(const stream_info_spec_t& layout)
{
    // Items in table order: 0, 1, 2 strings, 3 tiebreak, 4 string, 5 and 6
    // versions. A missing item ends the table there, as the format has no
    // way to skip one.
    std::vector<std::variant<std::string, std::uint32_t>> items;
    // Both helpers return whether an item was added, and the chain below relies on that to stop at
    // the first gap.
    const auto add_string = [&](const std::optional<std::string>& text) {
        if (!text) {
            return false;
        }
        items.emplace_back(*text);
        return true;
    };
    const auto add_word = [&](std::optional<std::uint32_t> word) {
        if (!word) {
            return false;
        }
        items.emplace_back(*word);
        return true;
    };
    // The && operators do the work here and the final result is unused. With string_0 and string_1
    // set and string_2 missing, two items are added and the tiebreak is left out even if it has a
    // value.
    add_string(layout.string_0) && add_string(layout.string_1) && add_string(layout.string_2) &&
        add_word(layout.tiebreak) && add_string(layout.string_4) && add_word(layout.version_1) &&
        add_word(layout.version_2);

    // The table's full size has to be known before the first offset is written, as the extra and
    // closing entries also push the body back. Two items and a closing entry make three entries,
    // so the first offset is 12 + 12 = 24.
    const std::size_t entry_count = items.size() + layout.extra_offsets.size() + (layout.close_table ? 1 : 0);
    std::uint32_t offset = static_cast<std::uint32_t>(12 + 4 * entry_count);
    bytes_t table;
    bytes_t body;
    for (const auto& item : items) {
        put_u32(table, offset, layout.order);
        if (const auto* text = std::get_if<std::string>(&item)) {
            put_text(body, *text);
        } else {
            put_u32(body, std::get<std::uint32_t>(item), layout.order);
        }
        // The body now holds this item, so its end is where the next one starts. Items aren't
        // padded: after the text "ab", three bytes with its zero, an item at 24 is followed by one
        // at 27, even if that is a 32-bit word.
        offset = static_cast<std::uint32_t>(12 + 4 * entry_count + body.size());
    }
    // Extra offsets are written as given and get no bytes in the body, so a test can point them
    // wherever it likes.
    for (const std::uint32_t extra : layout.extra_offsets) {
        put_u32(table, extra, layout.order);
    }
    // A zero entry ends the table. Without it a test can see how a reader treats a table that is
    // left open.
    if (layout.close_table) {
        put_u32(table, 0, layout.order);
    }
    bytes_t out;
    put_u32(out, ds::zolp::encapsulation::stream_info_magic, layout.order);
    put_u32(out, layout.info_word_1, layout.order);
    put_u32(out, layout.info_word_2, layout.order);
    append(out, table);
    append(out, body);
    return out;
}

// The same order goes to the header words and to the payload, so the packet is consistent as a
// whole.
bytes_t stream_info_packet(const stream_info_spec_t& layout)
{
    return packet({.identifier = control_identifier(0), .order = layout.order}, stream_info_payload(layout));
}

// Each record is a 16-bit id, a 32-bit length and the text with its zero, which the length
// includes. "GPU_ACTIVE" has 10 characters, so its length field is 11 and its record takes 17
// bytes. Records follow each other without padding.
bytes_t counter_names_packet(const std::vector<counter_name_t>& names, order_t order)
{
    bytes_t payload;
    for (const auto& [id, name] : names) {
        put_u16(payload, id, order);
        put_u32(payload, static_cast<std::uint32_t>(name.size() + 1), order);
        put_text(payload, name);
    }
    return packet({.identifier = control_identifier(2), .order = order}, payload);
}

// The 8-byte timestamp is followed by 6 bytes for each value, and no count is written. A reader
// has to work the number of values out from the packet length: two values make a payload of 20
// bytes.
bytes_t hw_counter_packet(std::uint64_t timestamp, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values,
                          order_t order)
{
    bytes_t payload;
    put_u64(payload, timestamp, order);
    for (const auto& [id, value] : values) {
        put_u16(payload, id, order);
        put_u32(payload, value, order);
    }
    return packet({.identifier = identifier(3, 0, 0), .order = order}, payload);
}

// The head takes 32 bytes, the timestamp and six words, and the numbers in the words' names are
// their byte offsets in it. The order of the list below therefore has to stay as it is.
bytes_t huge_packet(const huge_head_t& head, std::span<const std::uint8_t> payload, order_t order)
{
    bytes_t data;
    put_u64(data, head.timestamp, order);
    for (const std::uint32_t word :
         {head.word_8, head.word_12, head.word_16, head.word_20, head.word_24, head.word_28}) {
        put_u32(data, word, order);
    }
    append(data, payload);
    return packet({.identifier = identifier(2, 0, 0), .order = order}, data);
}

bytes_t timeline_packet(std::uint32_t packet_class, std::uint32_t packet_type, std::uint8_t stream,
                        std::span<const std::uint8_t> payload, order_t order)
{
    return packet({.identifier = identifier(1, packet_class, packet_type, 0, stream), .order = order}, payload);
}

} // namespace vantor::testing::zolp

namespace vantor::testing::swtrace {
namespace {
// Declared ahead because the channel builder needs the sessions, while their definitions need the
// swtrace helpers further down. An unnamed namespace is the same one throughout a source file, so
// these match the later definitions.
bytes_t cinstr_session();
bytes_t kvirn_session();
} // namespace
} // namespace vantor::testing::swtrace

namespace vantor::testing::zolp {

// Builds one complete channel: stream info, counter names, then rounds that each carry a piece of
// the running sessions and a counter packet. The second round adds an image.
bytes_t example_channel()
{
    // Stream info comes first because a consumer takes the tiebreak from it when it sets up a
    // timeline stream.
    bytes_t channel = stream_info_packet({.info_word_2 = 4242,
                                          .string_0 = "Dulra DDK",
                                          .string_1 = "r44p0",
                                          .string_2 = "",
                                          .tiebreak = 4,
                                          .string_4 = "gpu0",
                                          .version_1 = 0x400000,
                                          .version_2 = 0x400000});
    // Ids 1 and 2 are the ones that the counter packets below carry, so their names arrive before
    // the first values.
    append(channel, counter_names_packet({{1, "GPU_ACTIVE"}, {2, "JS0_ACTIVE"}}));
    const auto cinstr = swtrace::cinstr_session();
    const auto kvirn = swtrace::kvirn_session();
    // Pieces are cut by size alone, so a message or even a single field may start in one packet
    // and end in the next. A reader has to join them for each stream.
    constexpr std::size_t piece = 300;
    // Runs until the longer session is used up, moving both sessions forward by the same amount in
    // each round.
    for (std::size_t at = 0, i = 0; at < std::max(cinstr.size(), kvirn.size()); at += piece, ++i) {
        for (const auto& [stream, bytes] : {std::pair<std::uint8_t, const bytes_t*>{0, &cinstr}, {1, &kvirn}}) {
            // The shorter session drops out once it is spent. The check also keeps the subspan
            // offset within the data.
            if (at < bytes->size()) {
                const auto part = std::span(*bytes).subspan(at, std::min(piece, bytes->size() - at));
                append(channel, timeline_packet(0, 0, stream, part));
            }
        }
        // Timestamps go 1000, 1100, 1200 and counter 1 goes 0, 10, 20, so samples from different
        // rounds can be told apart, while counter 2 stays at 7.
        append(channel, hw_counter_packet(1000 + 100 * i, {{1, static_cast<std::uint32_t>(10 * i)}, {2, 7}}));
        // The image's timestamp of 1150 falls between the counter packets of this round, at 1100,
        // and of the next, at 1200.
        if (i == 1) {
            bytes_t image(64);
            for (std::size_t b = 0; b < image.size(); ++b) {
                image[b] = static_cast<std::uint8_t>(b);
            }
            // Every head word distinct, and the byte at 12 with bits above
            // it that the image must drop.
            append(channel, huge_packet({.timestamp = 1150,
                                         .word_8 = 0x00400030,
                                         .word_12 = 0xABCDEF03,
                                         .word_16 = 0x13121110,
                                         .word_20 = 0x17161514,
                                         .word_24 = 0x1B1A1918,
                                         .word_28 = 0x1F1E1D1C},
                                        image));
        }
    }
    return channel;
}

} // namespace vantor::testing::zolp

namespace vantor::testing::swtrace {
namespace {

void append_to(bytes_t& out, const bytes_t& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes the low byte first and drops whatever doesn't fit the width. The width must not exceed 8,
// the size of the value.
void put_width(bytes_t& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

} // namespace

void put_u32(bytes_t& out, std::uint32_t value)
{
    put_width(out, value, 4);
}

// The length field includes the zero when one is written. An empty text therefore becomes length 1
// and a single zero byte, or just length 0 without the zero.
void put_string(bytes_t& out, std::string_view text, bool with_nul)
{
    put_u32(out, static_cast<std::uint32_t>(text.size() + (with_nul ? 1 : 0)));
    out.insert(out.end(), text.begin(), text.end());
    if (with_nul) {
        out.push_back(0);
    }
}

bytes_t preamble(std::uint8_t version, std::uint8_t pointer_size, std::uint8_t thread_id_size)
{
    // Version 3 has no thread id size.
    return version == 3 ? bytes_t{version, pointer_size} : bytes_t{version, pointer_size, thread_id_size};
}

void put_declaration(bytes_t& out, const declaration_t& declaration)
{
    put_u32(out, declaration.id);
    put_string(out, declaration.name);
    put_string(out, declaration.ui_name);
    put_string(out, declaration.arg_types);
    put_string(out, declaration.arg_names);
}

bytes_t directory(const std::vector<declaration_t>& declarations, std::uint8_t version, std::uint8_t pointer_size,
                  std::uint8_t thread_id_size)
{
    bytes_t out = preamble(version, pointer_size, thread_id_size);
    put_u32(out, static_cast<std::uint32_t>(declarations.size()));
    for (const auto& declaration : declarations) {
        put_declaration(out, declaration);
    }
    return out;
}

// Appends one message, the declaration's id and then the values with nothing between them. A
// reader can only find the arguments through the declared types. Apart from 's' and 'F', each type
// takes an unsigned 64-bit value; a variant holding another kind makes std::get throw.
message_writer_t& message_writer_t::message(const declaration_t& declaration, const std::vector<value_t>& values)
{
    if (values.size() != declaration.arg_types.size()) {
        throw std::invalid_argument("one value per declared argument");
    }
    // Records where this message starts, counted from the first message and not from the directory
    // that a session puts in front.
    offsets_.push_back(data_.size());
    put_u32(data_, declaration.id);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const char type = declaration.arg_types[i];
        const value_t& value = values[i];
        if (type == 's') {
            put_string(data_, std::get<std::string>(value));
            continue;
        }
        if (type == 'F') {
            put_width(data_, std::bit_cast<std::uint64_t>(std::get<double>(value)), 8);
            continue;
        }
        // Signed and unsigned types share their bytes, so a negative number is passed as its two's
        // complement bits.
        const std::uint64_t bits = std::get<std::uint64_t>(value);
        switch (type) {
        case '@':
        case 'L':
        case 'l':
            put_width(data_, bits, 8);
            break;
        case 'I':
        case 'i':
            put_width(data_, bits, 4);
            break;
        case 't':
            // The widths of 't' and 'p' belong to the writer and not to the type. With both at 8,
            // an "@tp" message takes 4 + 8 + 8 + 8 = 28 bytes.
            put_width(data_, bits, thread_id_size_);
            break;
        case 'p':
            put_width(data_, bits, pointer_size_);
            break;
        default:
            throw std::invalid_argument("no such type character");
        }
    }
    return *this;
}

// Turns the table into declarations. The type strings also cover the leading '@' and 't'
// arguments, which the name lists leave out, so "@tp" goes with a single name.
std::vector<declaration_t> dulra_declarations()
{
    // name, types, names of the named arguments
    static const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> table = {
        {"CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", {"@tpLL", "closure,timestamp_start,timestamp_end"}},
        {"CINSTR_TL_ATTRIB_COMMAND_API_NAME", {"@tpI", "command,api_name"}},
        {"CINSTR_TL_ATTRIB_KERNEL_NAME", {"@tps", "kernel,name"}},
        {"CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME", {"@tps", "queue,device_name"}},
        {"CINSTR_TL_ATTRIB_THREAD_API_NAME", {"@tI", "api_name"}},
        {"CINSTR_TL_BLOCK_QUEUE", {"@tp", "queue"}},
        {"CINSTR_TL_DEL_CLOSURE", {"@tp", "closure"}},
        {"CINSTR_TL_DEL_COMMAND", {"@tp", "command"}},
        {"CINSTR_TL_DEL_EVENT", {"@tp", "event"}},
        {"CINSTR_TL_DEP_COMMAND_EVENT", {"@tpp", "command,event"}},
        {"CINSTR_TL_DEP_EVENT_COMMAND", {"@tpp", "event,command"}},
        {"CINSTR_TL_DEP_THREAD_QUEUE", {"@tp", "queue"}},
        {"CINSTR_TL_ENUM", {"sI", "enum_name,enum_value"}},
        {"CINSTR_TL_NEW_CLOSURE", {"@tp", "closure"}},
        {"CINSTR_TL_NEW_COMMAND", {"@tp", "command"}},
        {"CINSTR_TL_NEW_QUEUE", {"@tp", "queue"}},
        {"CINSTR_TL_NRET_ATOM_CTX", {"@pp", "atom,ctx"}},
        {"CINSTR_TL_NRET_CLOSURE_ATOM", {"@tpp", "atom,closure"}},
        {"CINSTR_TL_NRET_CLOSURE_LPU", {"@tpp", "closure,lpu"}},
        {"CINSTR_TL_RET_CLOSURE_ATOM", {"@tpp", "closure,atom"}},
        {"CINSTR_TL_RET_CLOSURE_COMMAND", {"@tpp", "closure,command"}},
        {"CINSTR_TL_RET_CLOSURE_KERNEL", {"@tpp", "closure,kernel"}},
        {"CINSTR_TL_RET_CLOSURE_LPU", {"@tpp", "closure,lpu"}},
        {"CINSTR_TL_RET_COMMAND_CLOSURE", {"@tpp", "command,closure"}},
        {"CINSTR_TL_RET_COMMAND_QUEUE", {"@tpp", "command,queue"}},
        {"CINSTR_TL_RET_EVENT_COMMAND", {"@tpp", "event,command"}},
        {"CINSTR_TL_RET_QUEUE_CTX", {"@tpp", "queue,ctx"}},
        {"CINSTR_TL_ATTRIB_CTX_CTX_NR", {"@pL", "ctx,ctx_nr"}},
        {"CINSTR_TL_DEL_ATOM", {"@p", "atom"}},
        {"CINSTR_TL_DEL_CTX", {"@p", "ctx"}},
        {"CINSTR_TL_NEW_ATOM", {"@pL", "atom,atom_nr"}},
        {"CINSTR_TL_NEW_CTX", {"@tp", "ctx"}},
        {"CINSTR_TL_RET_ATOM_CTX", {"@pp", "atom,ctx"}},
        {"KVIRN_TL_DEL_ATOM", {"@p", "atom"}},
        {"KVIRN_TL_DEL_CTX", {"@p", "ctx"}},
        {"KVIRN_TL_NEW_ATOM", {"@pL", "atom,atom_nr"}},
        {"KVIRN_TL_NEW_CTX", {"@pL", "ctx,ctx_nr"}},
        {"KVIRN_TL_NEW_LPU", {"@ppL", "lpu_fn,lpu,lpu_nr"}},
        {"KVIRN_TL_NRET_ATOM_CTX", {"@pp", "atom,ctx"}},
        {"KVIRN_TL_NRET_ATOM_LPU", {"@pp", "atom,lpu"}},
        {"KVIRN_TL_RET_ATOM_CTX", {"@pp", "atom,ctx"}},
        {"KVIRN_TL_RET_ATOM_LPU", {"@pps", "atom,lpu,attrib_match_list"}},
    };
    std::vector<declaration_t> declarations;
    for (const auto& [name, shape] : table) {
        // The size before the insertion serves as the id, so ids run from 0 in table order and
        // CINSTR_TL_BLOCK_QUEUE, the sixth row, gets 5. Inserting a row shifts the ids of all rows
        // after it.
        declarations.push_back(
            {static_cast<std::uint32_t>(declarations.size()), name, name, shape.first, shape.second});
    }
    return declarations;
}

// Searches a list that is built on the first call and lives until the program ends, so the
// returned reference stays valid. Its ids agree with those of a directory written from the same
// table.
const declaration_t& dulra_declaration(std::string_view name)
{
    static const std::vector<declaration_t> declarations = dulra_declarations();
    for (const auto& declaration : declarations) {
        if (declaration.name == name) {
            return declaration;
        }
    }
    throw std::invalid_argument("no Dulra message of that name");
}

namespace {

using u = std::uint64_t;

// Records one thread that runs two commands with four jobs in total, from the creation of its
// objects to their deletion.
bytes_t cinstr_session()
{
    const auto declarations = dulra_declarations();
    bytes_t stream = directory(declarations);
    // The writer's default pointer and thread id sizes have to agree with those in the directory's
    // preamble, or a reader would lose its place at the first 't' or 'p'.
    message_writer_t m;
    const auto& d = dulra_declaration;
    const u tid = 4242, queue = 0x5000, ctx = 0xABCD, kernel = 0x6000;
    // Gives the value 1 a name. The API name messages below refer to the call by that number.
    m.message(d("CINSTR_TL_ENUM"), {std::string("clEnqueueNDRangeKernel"), u{1}});
    m.message(d("CINSTR_TL_NEW_CTX"), {u{100}, tid, u{0xC0}});
    m.message(d("CINSTR_TL_ATTRIB_CTX_CTX_NR"), {u{101}, u{0xC0}, u{5}});
    m.message(d("CINSTR_TL_NEW_QUEUE"), {u{102}, tid, queue});
    m.message(d("CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME"), {u{103}, tid, queue, std::string("GPU0")});
    m.message(d("CINSTR_TL_RET_QUEUE_CTX"), {u{104}, tid, queue, ctx});
    m.message(d("CINSTR_TL_ATTRIB_KERNEL_NAME"), {u{105}, tid, kernel, std::string("vector_add")});
    // Command 1: one job. Command 2: three jobs, waiting for command 1's event.
    const u commands[] = {0x7001, 0x7002};
    const std::size_t jobs_of[] = {1, 3};
    u t = 200;
    u atom_nr = 1;
    for (std::size_t c = 0; c < 2; ++c) {
        const u command = commands[c];
        m.message(d("CINSTR_TL_NEW_COMMAND"), {t++, tid, command});
        m.message(d("CINSTR_TL_ATTRIB_THREAD_API_NAME"), {t++, tid, u{1}});
        m.message(d("CINSTR_TL_RET_COMMAND_QUEUE"), {t++, tid, command, queue});
        m.message(d("CINSTR_TL_ATTRIB_COMMAND_API_NAME"), {t++, tid, command, u{1}});
        if (c == 1) {
            m.message(d("CINSTR_TL_DEP_EVENT_COMMAND"), {t++, tid, u{0x8001}, command});
        }
        for (std::size_t j = 0; j < jobs_of[c]; ++j) {
            // Closures get separate addresses for each command, 0x9000 for the first and 0x9010 to
            // 0x9012 for the second. Atoms run on across both, 0xA001 to 0xA004.
            const u closure = 0x9000 + 16 * c + j;
            const u atom = 0xA000 + atom_nr;
            m.message(d("CINSTR_TL_NEW_CLOSURE"), {t++, tid, closure});
            m.message(d("CINSTR_TL_RET_CLOSURE_COMMAND"), {t++, tid, closure, command});
            m.message(d("CINSTR_TL_RET_CLOSURE_KERNEL"), {t++, tid, closure, kernel});
            m.message(d("CINSTR_TL_NEW_ATOM"), {t++, atom, atom_nr});
            m.message(d("CINSTR_TL_RET_ATOM_CTX"), {t++, atom, u{0xC0}});
            m.message(d("CINSTR_TL_RET_CLOSURE_ATOM"), {t++, tid, closure, atom});
            // This message and the next look ahead without moving t, so the closure's interval
            // ends before either is stamped. For the first job t is 210 here: the interval is 220
            // to 250, and the messages carry 260 and 261.
            m.message(d("CINSTR_TL_NRET_CLOSURE_ATOM"), {t + 50, tid, atom, closure});
            m.message(d("CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS"), {t + 51, tid, closure, t + 10, t + 40});
            // Moves past the stamps used above, to 270 for the first job, so that time doesn't run
            // backwards in the stream.
            t += 60;
            m.message(d("CINSTR_TL_NRET_ATOM_CTX"), {t++, atom, u{0xC0}});
            m.message(d("CINSTR_TL_DEL_ATOM"), {t++, atom});
            m.message(d("CINSTR_TL_DEL_CLOSURE"), {t++, tid, closure});
            ++atom_nr;
        }
        // The first command signals event 0x8001 after its job, and the second names the same
        // event before its own jobs. That pair makes up the dependency.
        if (c == 0) {
            m.message(d("CINSTR_TL_DEP_COMMAND_EVENT"), {t++, tid, command, u{0x8001}});
        }
        m.message(d("CINSTR_TL_BLOCK_QUEUE"), {t++, tid, queue});
        m.message(d("CINSTR_TL_DEL_COMMAND"), {t++, tid, command});
    }
    m.message(d("CINSTR_TL_DEL_EVENT"), {t++, tid, u{0x8001}});
    append_to(stream, m.data());
    return stream;
}

// The other side of the same work: context number 5 and atom numbers 1 to 4 also appear in the
// cinstr session, while the addresses differ. A reader that matches the two sessions has to use
// the numbers.
bytes_t kvirn_session()
{
    bytes_t stream = directory(dulra_declarations());
    message_writer_t m;
    const auto& d = dulra_declaration;
    m.message(d("KVIRN_TL_NEW_CTX"), {u{100}, u{0x10}, u{5}});
    m.message(d("KVIRN_TL_NEW_LPU"), {u{100}, u{0xF0}, u{0x1000}, u{0}});
    u t = 200;
    for (u atom_nr = 1; atom_nr <= 4; ++atom_nr) {
        const u atom = 0xB000 + atom_nr;
        m.message(d("KVIRN_TL_NEW_ATOM"), {t++, atom, atom_nr});
        m.message(d("KVIRN_TL_RET_ATOM_CTX"), {t++, atom, u{0x10}});
        // Each atom holds the LPU for 30 ticks and the next starts after it has left. For the
        // first atom t is 202 here, so it is on the LPU from 212 to 242; the second follows from
        // 276 to 306.
        m.message(d("KVIRN_TL_RET_ATOM_LPU"), {t + 10, atom, u{0x1000}, std::string("ctx_nr,atom_nr")});
        m.message(d("KVIRN_TL_NRET_ATOM_LPU"), {t + 40, atom, u{0x1000}});
        t += 60;
        m.message(d("KVIRN_TL_NRET_ATOM_CTX"), {t++, atom, u{0x10}});
        m.message(d("KVIRN_TL_DEL_ATOM"), {t++, atom});
    }
    m.message(d("KVIRN_TL_DEL_CTX"), {t++, u{0x10}});
    append_to(stream, m.data());
    return stream;
}

} // namespace

} // namespace vantor::testing::swtrace
