/*
 * Connects trace messages, known by name, to typed calls on a visitor. The factory looks up a
 * directory entry's name in a constant table, finds where each wanted argument stands in that
 * entry, and builds a mapper holding those positions. The mapper then serves messages laid out
 * like that entry without further name lookups: it fetches the values by position, converts them
 * to the visitor's parameter types and makes the call. Names are matched once, when the mapper is
 * created, and the parameter types come from the visitor's member function signatures.
 */
#include "data-source/zolp/message_mapper.hpp"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::ds::zolp {
namespace {

using swtproto::directory_entry_t;
using swtproto::message_t;
using swtproto::swtrace_value_t;

// The widest row below, the closure timestamps, uses all five; a visitor operation with more
// parameters needs this raised.
constexpr std::size_t max_parameters = 5;
using positions_t = std::array<std::uint64_t, max_parameters>;

[[noreturn]] void fail_extract()
{
    throw codec_exception_t(codec_error_t::invalid_zolp_data, "could not extract swtrace field");
}

// Timestamps, thread ids and integers take any integer alternative,
// zero-extended (a signed 32-bit value too); never a floating value.
template <typename param_t>
param_t extract(swtrace_value_t& value)
{
    if constexpr (std::is_same_v<param_t, std::string>) {
        if (auto* text = std::get_if<std::string>(&value)) {
            // Moves the text out of the message, which is why mapping takes the message as
            // non-const. The same string value cannot be fetched a second time.
            return std::move(*text);
        }
        fail_extract();
    } else {
        // A visitor parameter of another type stops the build here until a conversion for it is
        // written.
        static_assert(std::is_same_v<param_t, std::uint64_t>);
        // Chosen by the alternative's position in the variant, so reordering the alternatives of
        // swtrace_value_t changes what these cases mean.
        switch (value.index()) {
        case 0:
            return std::get<0>(value);
        case 1:
            return std::get<1>(value);
        case 2:
            return std::get<2>(value);
        case 3:
            // Going through the unsigned 32-bit type first keeps the sign from spreading: -1
            // becomes 0x00000000FFFFFFFF, where a direct cast would give 0xFFFFFFFFFFFFFFFF.
            return static_cast<std::uint32_t>(std::get<3>(value));
        case 4:
            return static_cast<std::uint64_t>(std::get<4>(value));
        default:
            fail_extract();
        }
    }
}

// The positions come from the directory entry, not from the message, so a message with fewer
// values than its entry declares is caught here.
swtrace_value_t& value_at(message_t& message, std::uint64_t index)
{
    VANTOR_ASSERT_MSG(index < message.values.size(), "index < message.values.size()");
    return message.values[index];
}

// Left undefined on purpose: only a pointer to a visitor member returning void matches the
// specialization below and yields an arity.
template <typename operation_t>
struct operation_traits;
template <typename... params_t>
struct operation_traits<void (i_message_visitor_t::*)(params_t...)> {
    static constexpr std::size_t arity = sizeof...(params_t);
};

// The second parameter exists so that the specialization can take the operation's type apart and
// name its parameters as a pack.
template <auto operation, typename operation_t = decltype(operation)>
class message_mapper_t;
template <auto operation, typename... params_t>
class message_mapper_t<operation, void (i_message_visitor_t::*)(params_t...)> final : public i_message_mapper_t {
public:
    explicit message_mapper_t(const positions_t& positions) noexcept : positions_(positions) {}

    // Keeps no state between messages, but leaves the strings it passed on moved out of the
    // message.
    void map(message_t& message, i_message_visitor_t& visitor) override
    {
        call(message, visitor, std::index_sequence_for<params_t...>{});
    }

private:
    template <std::size_t... index>
    void call(message_t& message, i_message_visitor_t& visitor, std::index_sequence<index...>)
    {
        // Converted in parameter order before the call.
        std::tuple<params_t...> arguments{extract<params_t>(value_at(message, positions_[index]))...};
        (visitor.*operation)(std::move(std::get<index>(arguments))...);
    }

    // Indexed by visitor parameter, with the value's place in the message as content. Slots past
    // the parameter count stay 0 and are not read.
    positions_t positions_;
};

// One row of the table: a message name, when it applies, and how to build its mapper. The argument
// names stand in the order of the visitor's parameters, which need not be the order in the trace.
struct mapping_t {
    std::string_view name;
    bool tolbrin; // mapped from level 2 on
    std::array<std::string_view, max_parameters> arguments;
    // Taken from the operation's signature and not from the number of names, so a row must give
    // one name for each parameter.
    std::size_t arity;
    // A plain function pointer can be stored in a constexpr table, and the lambda converts to it
    // because it captures nothing.
    std::unique_ptr<i_message_mapper_t> (*create)(const positions_t& positions);
};

template <auto operation>
constexpr mapping_t mapping(std::string_view name, bool tolbrin, std::array<std::string_view, max_parameters> arguments)
{
    return {name, tolbrin, arguments, operation_traits<decltype(operation)>::arity,
            [](const positions_t& positions) -> std::unique_ptr<i_message_mapper_t> {
                return std::make_unique<message_mapper_t<operation>>(positions);
            }};
}

// Names for the two values of the flag, so that the rows below can be read without looking up the
// field.
constexpr bool any_level = false;
constexpr bool level_2 = true;
using v = i_message_visitor_t;

// Names must be unique, since the lookup stops at the first match. The order of the arguments
// matters: most are plain 64-bit integers, so two swapped names still compile and hand the visitor
// its values in the wrong places. The two rows for closure and atom show this, as one lists the
// atom first and the other the closure.
constexpr std::array mappings{
    mapping<&v::cinstr_tl_attrib_closure_timestamps>(
        "CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", any_level,
        {"timestamp", "thread_id", "closure", "timestamp_start", "timestamp_end"}),
    mapping<&v::cinstr_tl_attrib_command_api_name>("CINSTR_TL_ATTRIB_COMMAND_API_NAME", any_level,
                                                   {"timestamp", "thread_id", "command", "api_name"}),
    mapping<&v::cinstr_tl_attrib_kernel_name>("CINSTR_TL_ATTRIB_KERNEL_NAME", any_level,
                                              {"timestamp", "thread_id", "kernel", "name"}),
    mapping<&v::cinstr_tl_attrib_queue_device_name>("CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME", any_level,
                                                    {"timestamp", "thread_id", "queue", "device_name"}),
    mapping<&v::cinstr_tl_attrib_thread_api_name>("CINSTR_TL_ATTRIB_THREAD_API_NAME", any_level,
                                                  {"timestamp", "thread_id", "api_name"}),
    mapping<&v::cinstr_tl_block_queue>("CINSTR_TL_BLOCK_QUEUE", any_level, {"timestamp", "thread_id", "queue"}),
    mapping<&v::cinstr_tl_del_closure>("CINSTR_TL_DEL_CLOSURE", any_level, {"timestamp", "thread_id", "closure"}),
    mapping<&v::cinstr_tl_del_command>("CINSTR_TL_DEL_COMMAND", any_level, {"timestamp", "thread_id", "command"}),
    mapping<&v::cinstr_tl_del_event>("CINSTR_TL_DEL_EVENT", any_level, {"timestamp", "thread_id", "event"}),
    mapping<&v::cinstr_tl_dep_command_event>("CINSTR_TL_DEP_COMMAND_EVENT", any_level,
                                             {"timestamp", "thread_id", "command", "event"}),
    mapping<&v::cinstr_tl_dep_event_command>("CINSTR_TL_DEP_EVENT_COMMAND", any_level,
                                             {"timestamp", "thread_id", "event", "command"}),
    mapping<&v::cinstr_tl_dep_thread_queue>("CINSTR_TL_DEP_THREAD_QUEUE", any_level,
                                            {"timestamp", "thread_id", "queue"}),
    mapping<&v::cinstr_tl_enum>("CINSTR_TL_ENUM", any_level, {"enum_name", "enum_value"}),
    mapping<&v::cinstr_tl_new_closure>("CINSTR_TL_NEW_CLOSURE", any_level, {"timestamp", "thread_id", "closure"}),
    mapping<&v::cinstr_tl_new_command>("CINSTR_TL_NEW_COMMAND", any_level, {"timestamp", "thread_id", "command"}),
    mapping<&v::cinstr_tl_new_queue>("CINSTR_TL_NEW_QUEUE", any_level, {"timestamp", "thread_id", "queue"}),
    mapping<&v::cinstr_tl_nret_atom_ctx>("CINSTR_TL_NRET_ATOM_CTX", any_level, {"timestamp", "atom", "ctx"}),
    mapping<&v::cinstr_tl_nret_closure_atom>("CINSTR_TL_NRET_CLOSURE_ATOM", any_level,
                                             {"timestamp", "thread_id", "atom", "closure"}),
    mapping<&v::cinstr_tl_nret_closure_lpu>("CINSTR_TL_NRET_CLOSURE_LPU", any_level,
                                            {"timestamp", "thread_id", "closure", "lpu"}),
    mapping<&v::cinstr_tl_ret_closure_atom>("CINSTR_TL_RET_CLOSURE_ATOM", any_level,
                                            {"timestamp", "thread_id", "closure", "atom"}),
    mapping<&v::cinstr_tl_ret_closure_command>("CINSTR_TL_RET_CLOSURE_COMMAND", any_level,
                                               {"timestamp", "thread_id", "closure", "command"}),
    mapping<&v::cinstr_tl_ret_closure_kernel>("CINSTR_TL_RET_CLOSURE_KERNEL", any_level,
                                              {"timestamp", "thread_id", "closure", "kernel"}),
    mapping<&v::cinstr_tl_ret_closure_lpu>("CINSTR_TL_RET_CLOSURE_LPU", any_level,
                                           {"timestamp", "thread_id", "closure", "lpu"}),
    mapping<&v::cinstr_tl_ret_command_closure>("CINSTR_TL_RET_COMMAND_CLOSURE", any_level,
                                               {"timestamp", "thread_id", "command", "closure"}),
    mapping<&v::cinstr_tl_ret_command_queue>("CINSTR_TL_RET_COMMAND_QUEUE", any_level,
                                             {"timestamp", "thread_id", "command", "queue"}),
    mapping<&v::cinstr_tl_ret_event_command>("CINSTR_TL_RET_EVENT_COMMAND", any_level,
                                             {"timestamp", "thread_id", "event", "command"}),
    mapping<&v::cinstr_tl_ret_queue_ctx>("CINSTR_TL_RET_QUEUE_CTX", any_level,
                                         {"timestamp", "thread_id", "queue", "ctx"}),
    mapping<&v::cinstr_tl_attrib_ctx_ctx_nr>("CINSTR_TL_ATTRIB_CTX_CTX_NR", level_2, {"timestamp", "ctx", "ctx_nr"}),
    mapping<&v::cinstr_tl_del_atom>("CINSTR_TL_DEL_ATOM", level_2, {"timestamp", "atom"}),
    mapping<&v::cinstr_tl_del_ctx>("CINSTR_TL_DEL_CTX", level_2, {"timestamp", "ctx"}),
    mapping<&v::cinstr_tl_new_atom>("CINSTR_TL_NEW_ATOM", level_2, {"timestamp", "atom", "atom_nr"}),
    mapping<&v::cinstr_tl_new_ctx>("CINSTR_TL_NEW_CTX", level_2, {"timestamp", "thread_id", "ctx"}),
    mapping<&v::cinstr_tl_ret_atom_ctx>("CINSTR_TL_RET_ATOM_CTX", level_2, {"timestamp", "atom", "ctx"}),
    mapping<&v::kvirn_tl_del_atom>("KVIRN_TL_DEL_ATOM", level_2, {"timestamp", "atom"}),
    mapping<&v::kvirn_tl_del_ctx>("KVIRN_TL_DEL_CTX", level_2, {"timestamp", "ctx"}),
    mapping<&v::kvirn_tl_new_atom>("KVIRN_TL_NEW_ATOM", level_2, {"timestamp", "atom", "atom_nr"}),
    mapping<&v::kvirn_tl_new_ctx>("KVIRN_TL_NEW_CTX", level_2, {"timestamp", "ctx", "ctx_nr"}),
    mapping<&v::kvirn_tl_new_lpu>("KVIRN_TL_NEW_LPU", level_2, {"timestamp", "lpu_fn", "lpu", "lpu_nr"}),
    mapping<&v::kvirn_tl_nret_atom_ctx>("KVIRN_TL_NRET_ATOM_CTX", level_2, {"timestamp", "atom", "ctx"}),
    mapping<&v::kvirn_tl_nret_atom_lpu>("KVIRN_TL_NRET_ATOM_LPU", level_2, {"timestamp", "atom", "lpu"}),
    mapping<&v::kvirn_tl_ret_atom_ctx>("KVIRN_TL_RET_ATOM_CTX", level_2, {"timestamp", "atom", "ctx"}),
    mapping<&v::kvirn_tl_ret_atom_lpu>("KVIRN_TL_RET_ATOM_LPU", level_2,
                                       {"timestamp", "atom", "lpu", "attrib_match_list"}),
};
// Guards against a row lost or added by accident; change the number together with the table.
static_assert(mappings.size() == 42);

constexpr std::uint32_t tolbrin_level = 2;

} // namespace

// Returns null for a name not in the table and for a row whose level is not reached, so callers
// must expect null. A known message that lacks a wanted argument throws instead. Arguments the row
// does not ask for are ignored.
std::unique_ptr<i_message_mapper_t> dulra_message_mapper_factory_t::create(const directory_entry_t& entry,
                                                                           std::uint32_t level)
{
    const mapping_t* found = nullptr;
    for (const mapping_t& candidate : mappings) {
        if (candidate.name == entry.name) {
            found = &candidate;
            break;
        }
    }
    // Tested before the arguments, so a message left out by its level cannot throw over a missing
    // one. For example KVIRN_TL_NEW_ATOM gives null at level 1 and a mapper at level 2.
    if (!found || (found->tolbrin && level < tolbrin_level)) {
        return nullptr;
    }
    positions_t positions{};
    // Finds each wanted name in the entry. If an entry declares ctx, timestamp, thread_id and the
    // row wants timestamp, thread_id, ctx, the positions become 1, 2, 0. Should an entry repeat a
    // name, the first one is used.
    for (std::size_t i = 0; i < found->arity; ++i) {
        const std::string_view wanted = found->arguments[i];
        std::size_t position = 0;
        while (position < entry.args.size() && entry.args[position].name != wanted) {
            ++position;
        }
        // The search ran off the end, so the name is absent. Failing now is better than storing a
        // position that lies outside the message.
        if (position == entry.args.size()) {
            throw codec_exception_t(codec_error_t::invalid_zolp_data, "could not find named argument '" +
                                                                          std::string(wanted) + "' in message '" +
                                                                          entry.name + "'");
        }
        positions[i] = position;
    }
    return found->create(positions);
}

} // namespace vantor::ds::zolp
