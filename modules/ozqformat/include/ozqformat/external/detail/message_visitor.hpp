/*
 * Gives the decoder of the driver's trace one callback per message kind, with the fields already
 * separated. An override passes what it gets either to the CAM generator or, through one of the
 * two push templates, to the activity parser. Objects are named by plain 64-bit numbers of one
 * type, so the compiler does not notice two swapped handles; the parameter order of each override
 * has to be followed exactly.
 */
#pragma once

// The Dulra driver's software-trace messages applied: OpenCL messages to the
// channel's OpenCL CAM generator, job-scheduling messages as Tolbrin events
// to the stream's activity parser (a software-trace channel of its own has
// none, and they are dropped).

#include <memory>

#include "data-source/zolp/i_message_visitor.hpp"
#include "ozqformat/external/dulra_output.hpp"
#include "ozqformat/external/opencl/opencl_cam_generator.hpp"
#include "ozqformat/external/tolbrin_activity_parser.hpp"

namespace vantor::ozqformat::external::detail {

// The base's callbacks are overridden with exact signatures: a parameter list that drifts from the
// interface fails to compile instead of leaving a message silently unhandled.
class message_visitor_t final : public ds::zolp::i_message_visitor_t {
public:
    using pthread_id_t = ds::zolp::pthread_id_t;

    // The output is borrowed, while the parser and the generator are shared with whoever else
    // holds them. activity_parser may be null, for a channel without one.
    message_visitor_t(dulra_output_t& out, std::shared_ptr<dulra_uds_tolbrin_activity_parser_t> activity_parser,
                      std::shared_ptr<opencl::opencl_cam_generator_t> generator);

    void cinstr_tl_attrib_command_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                           std::uint64_t api_name) override;
    // Three times of the same type: the message's own first, then the start and the end it reports
    // for the closure.
    void cinstr_tl_attrib_closure_timestamps(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                             raw_timestamp_t timestamp_start, raw_timestamp_t timestamp_end) override;
    // The text is taken by value, so an implementation can move it on without a second copy.
    void cinstr_tl_attrib_kernel_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t kernel,
                                      std::string name) override;
    void cinstr_tl_attrib_queue_device_name(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue,
                                            std::string device_name) override;
    void cinstr_tl_attrib_thread_api_name(raw_timestamp_t timestamp, pthread_id_t thread_id,
                                          std::uint64_t api_name) override;
    void cinstr_tl_block_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override;
    // No thread comes with this message, nor with the atom and context messages that follow it. It
    // ties a number to a context, which cinstr_tl_new_ctx does not carry.
    void cinstr_tl_attrib_ctx_ctx_nr(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) override;
    void cinstr_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) override;
    void cinstr_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) override;
    void cinstr_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) override;
    void cinstr_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override;
    void cinstr_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override;
    void cinstr_tl_del_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) override;
    void cinstr_tl_del_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) override;
    void cinstr_tl_del_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event) override;
    // The argument order follows the name, here the command and then the event;
    // cinstr_tl_dep_event_command takes the same two kinds the other way round.
    void cinstr_tl_dep_command_event(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                     std::uint64_t event) override;
    void cinstr_tl_dep_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event,
                                     std::uint64_t command) override;
    void cinstr_tl_dep_thread_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override;
    // The only callback with neither a time nor a thread: it just pairs a name with a value.
    void cinstr_tl_enum(std::string enum_name, std::uint64_t enum_value) override;
    void kvirn_tl_del_atom(raw_timestamp_t timestamp, std::uint64_t atom) override;
    void kvirn_tl_del_ctx(raw_timestamp_t timestamp, std::uint64_t ctx) override;
    void kvirn_tl_new_atom(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t atom_nr) override;
    // Unlike cinstr_tl_new_ctx, this one brings the context's number with it and names no thread.
    void kvirn_tl_new_ctx(raw_timestamp_t timestamp, std::uint64_t ctx, std::uint64_t ctx_nr) override;
    // The handle is the second number here, after lpu_fn, whereas new atoms and contexts put
    // theirs first.
    void kvirn_tl_new_lpu(raw_timestamp_t timestamp, std::uint64_t lpu_fn, std::uint64_t lpu,
                          std::uint64_t lpu_nr) override;
    void kvirn_tl_ret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override;
    // The match list comes only with this message; its counterpart kvirn_tl_nret_atom_lpu names
    // just the atom and the lpu.
    void kvirn_tl_ret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu,
                               std::string attrib_match_list) override;
    void kvirn_tl_nret_atom_ctx(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t ctx) override;
    void kvirn_tl_nret_atom_lpu(raw_timestamp_t timestamp, std::uint64_t atom, std::uint64_t lpu) override;
    void cinstr_tl_new_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure) override;
    void cinstr_tl_new_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command) override;
    void cinstr_tl_new_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t ctx) override;
    void cinstr_tl_new_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue) override;
    // The atom comes before the closure, against the order in the name and against
    // cinstr_tl_ret_closure_atom, which takes the closure first. Code that copies one into the
    // other must swap the two handles.
    void cinstr_tl_nret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t atom,
                                     std::uint64_t closure) override;
    void cinstr_tl_nret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                    std::uint64_t lpu) override;
    void cinstr_tl_ret_closure_atom(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                    std::uint64_t atom) override;
    void cinstr_tl_ret_closure_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                       std::uint64_t command) override;
    void cinstr_tl_ret_closure_kernel(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                      std::uint64_t kernel) override;
    void cinstr_tl_ret_closure_lpu(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t closure,
                                   std::uint64_t lpu) override;
    // Mirror of cinstr_tl_ret_closure_command: the same two kinds of handle, with the command
    // first.
    void cinstr_tl_ret_command_closure(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                       std::uint64_t closure) override;
    void cinstr_tl_ret_command_queue(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t command,
                                     std::uint64_t queue) override;
    void cinstr_tl_ret_event_command(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t event,
                                     std::uint64_t command) override;
    void cinstr_tl_ret_queue_ctx(raw_timestamp_t timestamp, pthread_id_t thread_id, std::uint64_t queue,
                                 std::uint64_t ctx) override;

private:
    // event_t cannot be deduced, so each call names it, while the field types follow from the
    // arguments. Fields are forwarding references: a named string is passed as an lvalue unless
    // the caller moves it.
    template <typename event_t, typename... fields_t>
    void push_cinstr(raw_timestamp_t timestamp, fields_t&&... fields);
    template <typename event_t, typename... fields_t>
    void push_kvirn(raw_timestamp_t timestamp, fields_t&&... fields);

    // Not owned: the output has to outlive the visitor.
    dulra_output_t* out_;
    // Null when the channel has no parser, so it must be tested before each use.
    std::shared_ptr<dulra_uds_tolbrin_activity_parser_t> activity_parser_;
    // Shared ownership keeps the generator alive at least as long as the visitor.
    std::shared_ptr<opencl::opencl_cam_generator_t> generator_;
};

} // namespace vantor::ozqformat::external::detail
