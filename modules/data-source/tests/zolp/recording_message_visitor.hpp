/*
 * Turns visitor calls into readable text so that tests can compare them as strings. Each override
 * passes its own name and its parameters, in declaration order, to a shared variadic helper, which
 * formats them and appends one line to a public list. Numbers and strings go through separate
 * overloads, so the text shows which kind arrived. Nothing clears the list, so a test that wants
 * to see one call on its own starts with a new visitor.
 */
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "data-source/zolp/i_message_visitor.hpp"

namespace vantor::ds::zolp {

// Records every call as "operation(argument, ...)", strings in quotes.
class recording_message_visitor_t final : public i_message_visitor_t {
public:
    // One entry per call, oldest first. Tests read it directly, and an empty list means that no
    // operation was reached.
    std::vector<std::string> calls;

    // The api_name here is a number and is recorded without quotes, unlike the names passed as
    // strings further down. The operation text is typed by hand in each override, so it has to be
    // kept equal to the method name; the compiler does not compare the two.
    void cinstr_tl_attrib_command_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                           std::uint64_t api_name) override
    {
        record("cinstr_tl_attrib_command_api_name", timestamp, thread_id, command, api_name);
    }
    // Three timestamps of the same type meet here, so only their position in the text tells them
    // apart: the message time first, then after the closure the start and the end.
    void cinstr_tl_attrib_closure_timestamps(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                             raw_timestamp_t timestamp_start, raw_timestamp_t timestamp_end) override
    {
        record("cinstr_tl_attrib_closure_timestamps", timestamp, thread_id, closure, timestamp_start, timestamp_end);
    }
    // The name is text, so it appears in quotes: values 1, 2, 3 and abc give
    // cinstr_tl_attrib_kernel_name(1, 2, 3, "abc").
    void cinstr_tl_attrib_kernel_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t kernel,
                                      std::string name) override
    {
        record("cinstr_tl_attrib_kernel_name", timestamp, thread_id, kernel, name);
    }
    void cinstr_tl_attrib_queue_device_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue,
                                            std::string device_name) override
    {
        record("cinstr_tl_attrib_queue_device_name", timestamp, thread_id, queue, device_name);
    }
    void cinstr_tl_attrib_thread_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id,
                                          std::uint64_t api_name) override
    {
        record("cinstr_tl_attrib_thread_api_name", timestamp, thread_id, api_name);
    }
    void cinstr_tl_block_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override
    {
        record("cinstr_tl_block_queue", timestamp, thread_id, queue);
    }
    // Has no thread id, so the second number is already the ctx.
    void cinstr_tl_attrib_ctx_ctx_nr(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) override
    {
        record("cinstr_tl_attrib_ctx_ctx_nr", timestamp, ctx, ctx_nr);
    }
    void cinstr_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) override
    {
        record("cinstr_tl_del_atom", timestamp, atom);
    }
    void cinstr_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) override
    {
        record("cinstr_tl_del_ctx", timestamp, ctx);
    }
    void cinstr_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) override
    {
        record("cinstr_tl_new_atom", timestamp, atom, atom_nr);
    }
    // Takes the same parameters as cinstr_tl_nret_atom_ctx, so the recorded operation name is the
    // only thing that separates the two calls.
    void cinstr_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override
    {
        record("cinstr_tl_ret_atom_ctx", timestamp, atom, ctx);
    }
    void cinstr_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override
    {
        record("cinstr_tl_nret_atom_ctx", timestamp, atom, ctx);
    }
    void cinstr_tl_del_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) override
    {
        record("cinstr_tl_del_closure", timestamp, thread_id, closure);
    }
    void cinstr_tl_del_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) override
    {
        record("cinstr_tl_del_command", timestamp, thread_id, command);
    }
    void cinstr_tl_del_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event) override
    {
        record("cinstr_tl_del_event", timestamp, thread_id, event);
    }
    // Command comes before event here and after it in cinstr_tl_dep_event_command. Both are
    // std::uint64_t, so swapping them in record would still compile.
    void cinstr_tl_dep_command_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                     std::uint64_t event) override
    {
        record("cinstr_tl_dep_command_event", timestamp, thread_id, command, event);
    }
    void cinstr_tl_dep_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event,
                                     std::uint64_t command) override
    {
        record("cinstr_tl_dep_event_command", timestamp, thread_id, event, command);
    }
    void cinstr_tl_dep_thread_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override
    {
        record("cinstr_tl_dep_thread_queue", timestamp, thread_id, queue);
    }
    // The only operation without a timestamp, and the only one whose text starts with a quoted
    // string, as in cinstr_tl_enum("A", 1).
    void cinstr_tl_enum(std::string enum_name, std::uint64_t enum_value) override
    {
        record("cinstr_tl_enum", enum_name, enum_value);
    }
    void kvirn_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) override
    {
        record("kvirn_tl_del_atom", timestamp, atom);
    }
    void kvirn_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) override
    {
        record("kvirn_tl_del_ctx", timestamp, ctx);
    }
    void kvirn_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) override
    {
        record("kvirn_tl_new_atom", timestamp, atom, atom_nr);
    }
    // The ctx is the second number here but the third in cinstr_tl_new_ctx, which has a thread id
    // in between. For the values 1, 2, 3 the ctx is 2 in this call and 3 in the other.
    void kvirn_tl_new_ctx(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) override
    {
        record("kvirn_tl_new_ctx", timestamp, ctx, ctx_nr);
    }
    // Three neighbouring numbers share one type, so their order in record has to follow the
    // signature exactly: lpu_fn, lpu, lpu_nr.
    void kvirn_tl_new_lpu(raw_timestamp_t timestamp, std::uint64_t lpu_fn, std::uint64_t lpu,
                          std::uint64_t lpu_nr) override
    {
        record("kvirn_tl_new_lpu", timestamp, lpu_fn, lpu, lpu_nr);
    }
    void kvirn_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override
    {
        record("kvirn_tl_ret_atom_ctx", timestamp, atom, ctx);
    }
    // Differs from kvirn_tl_nret_atom_lpu by the trailing string, which is recorded in quotes even
    // when it is empty.
    void kvirn_tl_ret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu,
                               std::string attrib_match_list) override
    {
        record("kvirn_tl_ret_atom_lpu", timestamp, atom, lpu, attrib_match_list);
    }
    void kvirn_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override
    {
        record("kvirn_tl_nret_atom_ctx", timestamp, atom, ctx);
    }
    void kvirn_tl_nret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu) override
    {
        record("kvirn_tl_nret_atom_lpu", timestamp, atom, lpu);
    }
    void cinstr_tl_new_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) override
    {
        record("cinstr_tl_new_closure", timestamp, thread_id, closure);
    }
    void cinstr_tl_new_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) override
    {
        record("cinstr_tl_new_command", timestamp, thread_id, command);
    }
    void cinstr_tl_new_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t ctx) override
    {
        record("cinstr_tl_new_ctx", timestamp, thread_id, ctx);
    }
    void cinstr_tl_new_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override
    {
        record("cinstr_tl_new_queue", timestamp, thread_id, queue);
    }
    // Atom comes before closure, the opposite of cinstr_tl_ret_closure_atom, although the method
    // name puts closure first. Follow the parameter list, not the name, when changing this.
    void cinstr_tl_nret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t atom,
                                     std::uint64_t closure) override
    {
        record("cinstr_tl_nret_closure_atom", timestamp, thread_id, atom, closure);
    }
    void cinstr_tl_nret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                    std::uint64_t lpu) override
    {
        record("cinstr_tl_nret_closure_lpu", timestamp, thread_id, closure, lpu);
    }
    void cinstr_tl_ret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                    std::uint64_t atom) override
    {
        record("cinstr_tl_ret_closure_atom", timestamp, thread_id, closure, atom);
    }
    void cinstr_tl_ret_closure_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                       std::uint64_t command) override
    {
        record("cinstr_tl_ret_closure_command", timestamp, thread_id, closure, command);
    }
    void cinstr_tl_ret_closure_kernel(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                      std::uint64_t kernel) override
    {
        record("cinstr_tl_ret_closure_kernel", timestamp, thread_id, closure, kernel);
    }
    void cinstr_tl_ret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                   std::uint64_t lpu) override
    {
        record("cinstr_tl_ret_closure_lpu", timestamp, thread_id, closure, lpu);
    }
    // Mirrors cinstr_tl_ret_closure_command with the two handles exchanged, so a mapper that
    // confused them would produce a different line.
    void cinstr_tl_ret_command_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                       std::uint64_t closure) override
    {
        record("cinstr_tl_ret_command_closure", timestamp, thread_id, command, closure);
    }
    void cinstr_tl_ret_command_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                     std::uint64_t queue) override
    {
        record("cinstr_tl_ret_command_queue", timestamp, thread_id, command, queue);
    }
    void cinstr_tl_ret_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event,
                                     std::uint64_t command) override
    {
        record("cinstr_tl_ret_event_command", timestamp, thread_id, event, command);
    }
    void cinstr_tl_ret_queue_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue,
                                 std::uint64_t ctx) override
    {
        record("cinstr_tl_ret_queue_ctx", timestamp, thread_id, queue, ctx);
    }

private:
    // Fixing the parameter at 64 bits makes every number print as decimal digits, without sign.
    // Timestamps and thread ids take this overload too.
    static void put(std::ostringstream& out, std::uint64_t value) { out << value; }
    // The quotes keep text apart from numbers: the string 7 is recorded as "7" and the number as
    // 7. The content is copied without escaping.
    static void put(std::ostringstream& out, const std::string& value) { out << '"' << value << '"'; }

    // Accepts any number of arguments, as long as each one selects one of the two put overloads;
    // other types fail to compile. Arguments are taken by const reference, so strings are not
    // copied before being written.
    template <typename... args_t>
    void record(const char* operation, const args_t&... args)
    {
        std::ostringstream out;
        out << operation << '(';
        // Starts empty and becomes ", " after the first argument, so there is no leading or
        // trailing separator. The fold over the comma operator runs strictly left to right: for 5
        // and 6 it writes "", 5, ", ", 6. Without arguments it does nothing and the result is an
        // empty pair of parentheses.
        const char* separator = "";
        ((out << separator, put(out, args), separator = ", "), ...);
        out << ')';
        // The entry is stored only once the text is complete, so the list never holds a
        // half-written call.
        calls.push_back(out.str());
    }
};

} // namespace vantor::ds::zolp
