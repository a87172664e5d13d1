/*
 * Counts the calls made through the message visitor interface and throws away what they carry, so
 * the code that drives a visitor can be run and its number of calls checked without a real
 * receiver. Each override adds one to the same public counter, which is the only state, so
 * operations may come in any order and need no matching partner. The total does not tell which
 * operations were called. The counter is a plain integer without locking, so calls from several
 * threads need to be serialised by the caller.
 */
#pragma once

#include <cstddef>
#include <string>

#include "data-source/zolp/i_message_visitor.hpp"

namespace vantor::testing {

// Counts the calls it receives, whatever the operation.
class counting_message_visitor_t final : public ds::zolp::i_message_visitor_t {
public:
    // Starts at 0 and only grows. Nothing here resets it, so a caller that reuses the visitor for
    // a second run has to assign 0 or subtract the earlier value.
    std::size_t calls = 0;

    // The parameters stay unnamed throughout because no override reads them. The override keyword
    // makes the build fail if a signature in the interface changes, where otherwise a new,
    // unrelated function would appear and its calls would go uncounted.
    void cinstr_tl_attrib_command_api_name(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                           std::uint64_t) override
    {
        ++calls;
    }
    // Three timestamps arrive in one call and still count as one: the total is of calls, not of
    // values.
    void cinstr_tl_attrib_closure_timestamps(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                             vantor::raw_timestamp_t, vantor::raw_timestamp_t) override
    {
        ++calls;
    }
    // The string is taken by value, as the interface asks, and is destroyed when the call returns;
    // no name is kept.
    void cinstr_tl_attrib_kernel_name(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                      std::string) override
    {
        ++calls;
    }
    void cinstr_tl_attrib_queue_device_name(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                            std::string) override
    {
        ++calls;
    }
    void cinstr_tl_attrib_thread_api_name(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_block_queue(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_attrib_ctx_ctx_nr(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    // A deletion adds to the total like a creation does. One cinstr_tl_new_atom followed by one
    // cinstr_tl_del_atom leaves calls at 2, not 0, so the counter is no measure of live objects.
    void cinstr_tl_del_atom(vantor::raw_timestamp_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_del_ctx(vantor::raw_timestamp_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_new_atom(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_ret_atom_ctx(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    // Counted apart from cinstr_tl_ret_atom_ctx and never set off against it: one call of each
    // gives 2.
    void cinstr_tl_nret_atom_ctx(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_del_closure(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_del_command(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_del_event(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_dep_command_event(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                     std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_dep_event_command(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                     std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_dep_thread_queue(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override
    {
        ++calls;
    }
    // The one operation here without a timestamp. It counts like the others, so an expected total
    // has to include the enumeration calls.
    void cinstr_tl_enum(std::string, std::uint64_t) override { ++calls; }
    // The kvirn operations share the counter with the cinstr ones; one kvirn_tl_del_atom and one
    // cinstr_tl_del_atom make 2.
    void kvirn_tl_del_atom(vantor::raw_timestamp_t, std::uint64_t) override { ++calls; }
    void kvirn_tl_del_ctx(vantor::raw_timestamp_t, std::uint64_t) override { ++calls; }
    void kvirn_tl_new_atom(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    void kvirn_tl_new_ctx(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    void kvirn_tl_new_lpu(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t, std::uint64_t) override { ++calls; }
    void kvirn_tl_ret_atom_ctx(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    void kvirn_tl_ret_atom_lpu(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t, std::string) override { ++calls; }
    void kvirn_tl_nret_atom_ctx(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    void kvirn_tl_nret_atom_lpu(vantor::raw_timestamp_t, std::uint64_t, std::uint64_t) override { ++calls; }
    // For example, cinstr_tl_new_closure, cinstr_tl_ret_closure_kernel and cinstr_tl_del_closure
    // for one closure bring calls to 3, and repeating them with the same arguments brings it to 6,
    // as duplicates are not detected.
    void cinstr_tl_new_closure(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_new_command(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_new_ctx(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_new_queue(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t) override { ++calls; }
    void cinstr_tl_nret_closure_atom(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                     std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_nret_closure_lpu(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                    std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_ret_closure_atom(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                    std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_ret_closure_command(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                       std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_ret_closure_kernel(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                      std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_ret_closure_lpu(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                   std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_ret_command_closure(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                       std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_ret_command_queue(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                     std::uint64_t) override
    {
        ++calls;
    }
    void cinstr_tl_ret_event_command(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t,
                                     std::uint64_t) override
    {
        ++calls;
    }
    // An operation added to the interface needs its own override with the same increment, since
    // calls changes nowhere but in these bodies.
    void cinstr_tl_ret_queue_ctx(vantor::raw_timestamp_t, ds::zolp::pthread_id_t, std::uint64_t, std::uint64_t) override
    {
        ++calls;
    }
};

} // namespace vantor::testing
