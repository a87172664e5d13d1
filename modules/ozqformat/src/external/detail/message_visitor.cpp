/*
 * Receives decoded trace messages and hands them on to one of two consumers. Messages about atoms,
 * lpus and context lifetimes become event objects for the activity parser's processor, and the
 * rest become direct calls on the shared OpenCL generator. The generator's newer_protocol flag
 * decides what some relation messages mean, so it has to be right before the first of them
 * arrives. The visitor keeps no trace state of its own; where the generator needs somewhere to
 * write, it is given the output with the call.
 */
#include "ozqformat/external/detail/message_visitor.hpp"

#include <utility>

#include "core/assertion_failure.hpp"
#include "data-source/zolp/detail/tolbrin_events.hpp"

namespace vantor::ozqformat::external::detail {

namespace tolbrin = ds::zolp::detail;

// The output is held as a plain pointer and must outlive the visitor. The activity parser may be
// null, but the generator may not.
message_visitor_t::message_visitor_t(dulra_output_t& out,
                                     std::shared_ptr<dulra_uds_tolbrin_activity_parser_t> activity_parser,
                                     std::shared_ptr<opencl::opencl_cam_generator_t> generator)
    : out_(&out), activity_parser_(std::move(activity_parser)), generator_(std::move(generator))
{
    // The handlers dereference generator_ without a test, so null has to be stopped here. The
    // member is tested because the parameter has already been moved from.
    VANTOR_ASSERT(generator_ != nullptr);
}

// Builds an event_t from the timestamp followed by the given fields, in the order its constructor
// takes them, and passes ownership to the processor. The parser goes along as the second argument
// because the processor works on it while handling the event.
template <typename event_t, typename... fields_t>
void message_visitor_t::push_cinstr(raw_timestamp_t timestamp, fields_t&&... fields)
{
    // There is no parser when the channel carries a bare swtrace stream. The message is then
    // dropped before an event is allocated.
    if (activity_parser_) {
        activity_parser_->processor().push_cinstr_event(
            std::make_unique<event_t>(timestamp, std::forward<fields_t>(fields)...), *activity_parser_);
    }
}

// Same as push_cinstr, but through the processor's entry point for kvirn events. The two streams
// are told apart by entry point, so a kvirn event must not go through the other helper.
template <typename event_t, typename... fields_t>
void message_visitor_t::push_kvirn(raw_timestamp_t timestamp, fields_t&&... fields)
{
    if (activity_parser_) {
        activity_parser_->processor().push_kvirn_event(
            std::make_unique<event_t>(timestamp, std::forward<fields_t>(fields)...), *activity_parser_);
    }
}

// The message's own time and thread play no part here; the name is attached to the command by id
// alone.
void message_visitor_t::cinstr_tl_attrib_command_api_name(raw_timestamp_t, pthread_id_t, std::uint64_t command,
                                                          std::uint64_t api_name)
{
    generator_->set_command_api_name(command, api_name);
}

// Uses the two times carried in the message body; the time at which the message itself was sent is
// ignored.
void message_visitor_t::cinstr_tl_attrib_closure_timestamps(raw_timestamp_t, pthread_id_t, std::uint64_t closure,
                                                            raw_timestamp_t timestamp_start,
                                                            raw_timestamp_t timestamp_end)
{
    generator_->set_closure_timestamps(*out_, closure, timestamp_start, timestamp_end);
}

void message_visitor_t::cinstr_tl_attrib_kernel_name(raw_timestamp_t, pthread_id_t, std::uint64_t kernel,
                                                     std::string name)
{
    generator_->set_kernel_name(kernel, std::move(name));
}

void message_visitor_t::cinstr_tl_attrib_queue_device_name(raw_timestamp_t, pthread_id_t, std::uint64_t queue,
                                                           std::string device_name)
{
    generator_->set_queue_device_name(queue, std::move(device_name));
}

// An API call is reported with its thread but without a queue. The generator collects it under the
// thread until a later message names the queue, see cinstr_tl_block_queue and
// cinstr_tl_dep_thread_queue.
void message_visitor_t::cinstr_tl_attrib_thread_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id,
                                                         std::uint64_t api_name)
{
    generator_->add_thread_api_call(timestamp, thread_id, api_name);
}

// Ties the API calls gathered for this thread to the queue and lets the generator write them out.
void message_visitor_t::cinstr_tl_block_queue(raw_timestamp_t, pthread_id_t thread_id, std::uint64_t queue)
{
    generator_->flush_thread_api_calls(*out_, thread_id, queue);
}

// On this side the context number arrives in a message of its own, after or apart from
// cinstr_tl_new_ctx, while kvirn_tl_new_ctx carries both ids at once.
void message_visitor_t::cinstr_tl_attrib_ctx_ctx_nr(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr)
{
    push_cinstr<tolbrin::cinstr_ctx_add_nr_t>(timestamp, ctx, ctx_nr);
}

void message_visitor_t::cinstr_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom)
{
    push_cinstr<tolbrin::cinstr_del_atom_t>(timestamp, atom);
}

void message_visitor_t::cinstr_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx)
{
    push_cinstr<tolbrin::cinstr_del_ctx_t>(timestamp, ctx);
}

void message_visitor_t::cinstr_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr)
{
    push_cinstr<tolbrin::cinstr_new_atom_t>(timestamp, atom, atom_nr);
}

void message_visitor_t::cinstr_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx)
{
    push_cinstr<tolbrin::cinstr_ret_atom_ctx_t>(timestamp, atom, ctx);
}

void message_visitor_t::cinstr_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx)
{
    push_cinstr<tolbrin::cinstr_nret_atom_ctx_t>(timestamp, atom, ctx);
}

void message_visitor_t::cinstr_tl_del_closure(raw_timestamp_t, pthread_id_t, std::uint64_t closure)
{
    generator_->erase_closure(closure);
}

// Unlike the erase calls for closures and events, deleting a command needs the output, the time
// and the thread.
void message_visitor_t::cinstr_tl_del_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command)
{
    generator_->delete_command(*out_, timestamp, thread_id, command);
}

void message_visitor_t::cinstr_tl_del_event(raw_timestamp_t, pthread_id_t, std::uint64_t event)
{
    generator_->erase_event(event);
}

// Newer drivers turned the meaning of the dependency message round and added
// one for the other direction.
void message_visitor_t::cinstr_tl_dep_command_event(raw_timestamp_t, pthread_id_t, std::uint64_t command,
                                                    std::uint64_t event)
{
    // With command 7 and event 9, the newer protocol says that 7 produces 9, giving
    // add_event_producer(7, 9). The older one says that 7 depends on 9, giving
    // add_event_dependency(9, 7). Note that the argument order differs between the two calls.
    if (generator_->newer_protocol) {
        generator_->add_event_producer(command, event);
    } else {
        generator_->add_event_dependency(event, command);
    }
}

void message_visitor_t::cinstr_tl_dep_event_command(raw_timestamp_t, pthread_id_t, std::uint64_t event,
                                                    std::uint64_t command)
{
    // With the older protocol this message is ignored, as dependencies are then taken from
    // cinstr_tl_dep_command_event.
    if (generator_->newer_protocol) {
        generator_->add_event_dependency(event, command);
    }
}

// Has the same effect as cinstr_tl_block_queue: either message is enough to link a thread's
// collected calls to a queue.
void message_visitor_t::cinstr_tl_dep_thread_queue(raw_timestamp_t, pthread_id_t thread_id, std::uint64_t queue)
{
    generator_->flush_thread_api_calls(*out_, thread_id, queue);
}

// The message has the name first, the generator takes the value first.
void message_visitor_t::cinstr_tl_enum(std::string enum_name, std::uint64_t enum_value)
{
    generator_->add_enum_name(enum_value, std::move(enum_name));
}

void message_visitor_t::kvirn_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom)
{
    push_kvirn<tolbrin::kvirn_del_atom_t>(timestamp, atom);
}

void message_visitor_t::kvirn_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx)
{
    push_kvirn<tolbrin::kvirn_del_ctx_t>(timestamp, ctx);
}

void message_visitor_t::kvirn_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr)
{
    push_kvirn<tolbrin::kvirn_new_atom_t>(timestamp, atom, atom_nr);
}

void message_visitor_t::kvirn_tl_new_ctx(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr)
{
    push_kvirn<tolbrin::kvirn_new_ctx_t>(timestamp, ctx, ctx_nr);
}

// The first id of the message is not needed and is left out of the event.
void message_visitor_t::kvirn_tl_new_lpu(raw_timestamp_t timestamp, std::uint64_t, std::uint64_t lpu,
                                         std::uint64_t lpu_nr)
{
    push_kvirn<tolbrin::kvirn_new_lpu_t>(timestamp, lpu, lpu_nr);
}

void message_visitor_t::kvirn_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx)
{
    push_kvirn<tolbrin::kvirn_ret_atom_ctx_t>(timestamp, atom, ctx);
}

void message_visitor_t::kvirn_tl_ret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu,
                                              std::string attrib_match_list)
{
    push_kvirn<tolbrin::kvirn_ret_atom_lpu_t>(timestamp, atom, lpu, std::move(attrib_match_list));
}

void message_visitor_t::kvirn_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx)
{
    push_kvirn<tolbrin::kvirn_nret_atom_ctx_t>(timestamp, atom, ctx);
}

void message_visitor_t::kvirn_tl_nret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu)
{
    push_kvirn<tolbrin::kvirn_nret_atom_lpu_t>(timestamp, atom, lpu);
}

void message_visitor_t::cinstr_tl_new_closure(raw_timestamp_t, pthread_id_t, std::uint64_t closure)
{
    generator_->new_closure(closure);
}

void message_visitor_t::cinstr_tl_new_command(raw_timestamp_t, pthread_id_t, std::uint64_t command)
{
    generator_->new_command(command);
}

// Context creation is reported to the activity parser only. The generator learns of a context
// through cinstr_tl_ret_queue_ctx.
void message_visitor_t::cinstr_tl_new_ctx(raw_timestamp_t timestamp, pthread_id_t, std::uint64_t ctx)
{
    push_cinstr<tolbrin::cinstr_new_ctx_t>(timestamp, ctx);
}

void message_visitor_t::cinstr_tl_new_queue(raw_timestamp_t, pthread_id_t, std::uint64_t queue)
{
    generator_->new_queue(queue);
}

// The closure is the second of the two ids here, while in the lpu variant below it is the first.
// The unused id is left unnamed in both.
void message_visitor_t::cinstr_tl_nret_closure_atom(raw_timestamp_t timestamp, pthread_id_t, std::uint64_t,
                                                    std::uint64_t closure)
{
    generator_->set_closure_end(timestamp, closure);
}

void message_visitor_t::cinstr_tl_nret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t, std::uint64_t closure,
                                                   std::uint64_t)
{
    generator_->set_closure_end(timestamp, closure);
}

// Binding a closure to an atom and binding it to an lpu both count as its start, just as both
// releases count as its end.
void message_visitor_t::cinstr_tl_ret_closure_atom(raw_timestamp_t timestamp, pthread_id_t, std::uint64_t closure,
                                                   std::uint64_t)
{
    generator_->set_closure_start(timestamp, closure);
}

void message_visitor_t::cinstr_tl_ret_closure_command(raw_timestamp_t, pthread_id_t, std::uint64_t closure,
                                                      std::uint64_t command)
{
    // Each protocol has one message that binds closures to commands: this one for the newer,
    // cinstr_tl_ret_command_closure for the older. The other is ignored, so a pair is not bound
    // from both directions.
    if (generator_->newer_protocol) {
        generator_->bind_closure_command(closure, command);
    }
}

void message_visitor_t::cinstr_tl_ret_closure_kernel(raw_timestamp_t timestamp, pthread_id_t, std::uint64_t closure,
                                                     std::uint64_t kernel)
{
    generator_->bind_closure_kernel(timestamp, closure, kernel);
}

void message_visitor_t::cinstr_tl_ret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t, std::uint64_t closure,
                                                  std::uint64_t)
{
    generator_->set_closure_start(timestamp, closure);
}

// Carries the ids the other way round from cinstr_tl_ret_closure_command, so they are swapped
// back: command 7 with closure 4 becomes bind_closure_command(4, 7).
void message_visitor_t::cinstr_tl_ret_command_closure(raw_timestamp_t, pthread_id_t, std::uint64_t command,
                                                      std::uint64_t closure)
{
    if (!generator_->newer_protocol) {
        generator_->bind_closure_command(closure, command);
    }
}

void message_visitor_t::cinstr_tl_ret_command_queue(raw_timestamp_t timestamp, pthread_id_t, std::uint64_t command,
                                                    std::uint64_t queue)
{
    generator_->bind_command_queue(timestamp, command, queue);
}

void message_visitor_t::cinstr_tl_ret_event_command(raw_timestamp_t, pthread_id_t, std::uint64_t event,
                                                    std::uint64_t command)
{
    // Only the older protocol names an event's producer this way. In the newer one that
    // information comes from cinstr_tl_dep_command_event.
    if (!generator_->newer_protocol) {
        generator_->add_event_producer(command, event);
    }
}

void message_visitor_t::cinstr_tl_ret_queue_ctx(raw_timestamp_t, pthread_id_t, std::uint64_t queue, std::uint64_t ctx)
{
    generator_->bind_queue_context(queue, ctx);
}

} // namespace vantor::ozqformat::external::detail
