/*
 * Turns a decoded software-trace stream into typed calls: swtrace_processor_t completes a message,
 * the mapper made for its directory entry extracts the arguments, and the matching operation here
 * is invoked on the visitor. A value of an unsuitable type throws in the mapper. The interface
 * keeps no state, so linking calls through their 64-bit handles, for example a closure to its
 * command, is left to the implementer. Timestamps and thread ids are aliases of std::uint64_t as
 * well, so arguments passed in the wrong order still compile.
 */
#pragma once

// One operation per software-trace message of the Dulra driver that the
// analysis reads, called with the message's arguments already picked by name
// and converted. The operations are declared in a fixed order that callers
// may rely on; the Dulra channel implements them over the OpenCL model and
// the Tolbrin job-slot tracking.

#include <cstdint>
#include <string>

namespace vantor {
// A producer's 64-bit timestamp, as it sent it.
using raw_timestamp_t = std::uint64_t;
} // namespace vantor

namespace vantor::ds::zolp {

using pthread_id_t = std::uint64_t;

// Every operation is pure virtual, so a concrete visitor overrides all 42, even those it ignores.
// A new operation also needs a binding in the message mapper before a stream can reach it.
class i_message_visitor_t {
public:
    virtual ~i_message_visitor_t() = default;

    virtual void cinstr_tl_attrib_command_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id,
                                                   std::uint64_t command, std::uint64_t api_name) = 0;
    // Carries three times: timestamp belongs to the message itself, while timestamp_start and
    // timestamp_end are arguments describing the closure. All three are raw producer values of the
    // same type.
    virtual void cinstr_tl_attrib_closure_timestamps(raw_timestamp_t timestamp, pthread_id_t thread_id,
                                                     std::uint64_t closure, raw_timestamp_t timestamp_start,
                                                     raw_timestamp_t timestamp_end) = 0;
    // Strings arrive by value because a mapper may move them out of the decoded message, so the
    // implementer can move them on without a copy.
    virtual void cinstr_tl_attrib_kernel_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t kernel,
                                              std::string name) = 0;
    virtual void cinstr_tl_attrib_queue_device_name(raw_timestamp_t timestamp, pthread_id_t thread_id,
                                                    std::uint64_t queue, std::string device_name) = 0;
    virtual void cinstr_tl_attrib_thread_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id,
                                                  std::uint64_t api_name) = 0;
    virtual void cinstr_tl_block_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) = 0;
    // Gives a user-space context the kernel's number for it, which match_cinstr_atom needs to tie
    // a kernel atom to this process. Like the other job-slot tracking messages it is mapped only
    // from level 2 on: a tiebreak word of 0x400000 gives 0x400000 >> 22 = 1 and no call, 0x800000
    // gives 2.
    virtual void cinstr_tl_attrib_ctx_ctx_nr(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) = 0;
    virtual void cinstr_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) = 0;
    virtual void cinstr_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) = 0;
    virtual void cinstr_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) = 0;
    virtual void cinstr_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) = 0;
    virtual void cinstr_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) = 0;
    virtual void cinstr_tl_del_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) = 0;
    virtual void cinstr_tl_del_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) = 0;
    virtual void cinstr_tl_del_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event) = 0;
    virtual void cinstr_tl_dep_command_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                             std::uint64_t event) = 0;
    virtual void cinstr_tl_dep_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event,
                                             std::uint64_t command) = 0;
    virtual void cinstr_tl_dep_thread_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) = 0;
    // The one operation without a timestamp: it defines a name for a value instead of reporting
    // something that happened at a moment.
    virtual void cinstr_tl_enum(std::string enum_name, std::uint64_t enum_value) = 0;
    // Kernel driver messages come from a separate stream, so a call here can carry an earlier
    // timestamp than a cinstr call already made. tolbrin_processor_t queues both sides and merges
    // them by time.
    virtual void kvirn_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) = 0;
    virtual void kvirn_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) = 0;
    virtual void kvirn_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) = 0;
    virtual void kvirn_tl_new_ctx(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) = 0;
    // lpu is the handle later messages refer to, lpu_nr the job slot number. Slots 0 to 2 are
    // tracked, so a slot numbered 3 has no activity counter.
    virtual void kvirn_tl_new_lpu(raw_timestamp_t timestamp, std::uint64_t lpu_fn, std::uint64_t lpu,
                                  std::uint64_t lpu_nr) = 0;
    virtual void kvirn_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) = 0;
    // Puts an atom on a job slot. With kvirn_tl_nret_atom_lpu it is what can switch a slot's
    // activity, and attrib_match_list takes part in deciding whether the atom is the instrumented
    // process's.
    virtual void kvirn_tl_ret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu,
                                       std::string attrib_match_list) = 0;
    virtual void kvirn_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) = 0;
    // Takes an atom off a job slot. A slot can hold several atoms, kept in entry order, so one
    // leaving does not by itself mean the slot is idle.
    virtual void kvirn_tl_nret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu) = 0;
    virtual void cinstr_tl_new_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) = 0;
    virtual void cinstr_tl_new_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) = 0;
    virtual void cinstr_tl_new_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t ctx) = 0;
    virtual void cinstr_tl_new_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) = 0;
    // Takes atom before closure, the reverse of cinstr_tl_ret_closure_atom.
    virtual void cinstr_tl_nret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t atom,
                                             std::uint64_t closure) = 0;
    virtual void cinstr_tl_nret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                            std::uint64_t lpu) = 0;
    virtual void cinstr_tl_ret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                            std::uint64_t atom) = 0;
    virtual void cinstr_tl_ret_closure_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                               std::uint64_t command) = 0;
    virtual void cinstr_tl_ret_closure_kernel(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                              std::uint64_t kernel) = 0;
    virtual void cinstr_tl_ret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                           std::uint64_t lpu) = 0;
    // Separate from cinstr_tl_ret_closure_command, with the handles in the opposite order;
    // is_newer_protocol selects which message of a paired OpenCL relation a stream honours.
    virtual void cinstr_tl_ret_command_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                               std::uint64_t closure) = 0;
    virtual void cinstr_tl_ret_command_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                             std::uint64_t queue) = 0;
    virtual void cinstr_tl_ret_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event,
                                             std::uint64_t command) = 0;
    virtual void cinstr_tl_ret_queue_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue,
                                         std::uint64_t ctx) = 0;
};

} // namespace vantor::ds::zolp
