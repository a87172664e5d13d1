#pragma once

// Merges the Tolbrin events of the user-space (cinstr) and kernel (kvirn)
// drivers in time order, tracks their contexts, atoms and job slots, and
// reports when job slots 0 to 2 turn active or idle, attributed to the
// stream's thread when the running atom is one of the instrumented
// process's.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "core/types/input_hash.hpp"
#include "core/types/task_id.hpp"
#include "core/warning.hpp"
#include "data-source/zolp/detail/tolbrin_events.hpp"

namespace vantor::ds::zolp {

// What the processor reports to.
class i_tolbrin_event_consumer_t {
public:
    virtual ~i_tolbrin_event_consumer_t() = default;
    // One job slot's activity counter changes state at timestamp.
    virtual void switch_activity(std::uint32_t counter_key, std::uint64_t timestamp, std::optional<task_id_t> task,
                                 std::uint32_t activity, std::uint32_t value) = 0;
    // A capture warning, raised once per processor.
    virtual void add_warning(const warning_t& warning) = 0;
};

// Raised when one stream's events are dropped because the other never came.
warning_t lone_tolbrin_stream_warning();

class tolbrin_processor_t {
public:
    static constexpr std::size_t job_slots = 3;
    // Events of one stream kept while the other has not started.
    static constexpr std::size_t waiting_limit = 17;

    explicit tolbrin_processor_t(std::uint32_t stream_tid) noexcept : stream_tid_(stream_tid) {}

    // Called for every configured counter of the capture, in its order:
    // "KOV_Dulra-Tolbrin_fragment", "_vertex" and "_opencl" are the activity
    // counters of job slots 0, 1 and 2 (a later one of a name wins).
    void add_configured_counter(std::string_view name, std::uint32_t key);

    // A stream that starts after the processor gave up waiting for it is
    // accepted; its events are dropped like all others by then.
    void set_cinstr_present() noexcept { cinstr_present_ = true; }
    void set_kvirn_present() noexcept { kvirn_present_ = true; }
    bool gave_up_waiting() const noexcept { return gave_up_waiting_; }

    void push_cinstr_event(std::unique_ptr<detail::i_tolbrin_event_t> event, i_tolbrin_event_consumer_t& consumer);
    void push_kvirn_event(std::unique_ptr<detail::i_tolbrin_event_t> event, i_tolbrin_event_consumer_t& consumer);
    // Applies what is still queued, at the end of the channel.
    void flush(i_tolbrin_event_consumer_t& consumer);

    // The stream's thread when the kernel's atom is a user-space atom of a
    // context that declared the kernel context number retaining the atom.
    std::optional<std::uint32_t> match_cinstr_atom(const detail::kvirn_atom_t& atom,
                                                   std::string_view attrib_match_list) const;

    // Each event's handling; events call these.
    void apply(const detail::cinstr_new_ctx_fields_t& event);
    void apply(const detail::cinstr_del_ctx_fields_t& event);
    void apply(const detail::cinstr_ctx_add_nr_fields_t& event);
    void apply(const detail::cinstr_new_atom_fields_t& event);
    void apply(const detail::cinstr_del_atom_fields_t& event);
    void apply(const detail::cinstr_ret_atom_ctx_fields_t& event);
    void apply(const detail::cinstr_nret_atom_ctx_fields_t& event);
    void apply(const detail::kvirn_new_ctx_fields_t& event);
    void apply(const detail::kvirn_del_ctx_fields_t& event);
    void apply(const detail::kvirn_new_atom_fields_t& event);
    void apply(const detail::kvirn_del_atom_fields_t& event);
    void apply(const detail::kvirn_new_lpu_fields_t& event);
    void apply(const detail::kvirn_ret_atom_ctx_fields_t& event);
    void apply(const detail::kvirn_nret_atom_ctx_fields_t& event);
    void apply(const detail::kvirn_ret_atom_lpu_fields_t& event, std::uint64_t timestamp,
               i_tolbrin_event_consumer_t& consumer);
    void apply(const detail::kvirn_nret_atom_lpu_fields_t& event, std::uint64_t timestamp,
               i_tolbrin_event_consumer_t& consumer);
    // Every event first: timestamps never go back.
    void advance_to(std::uint64_t timestamp);

private:
    using event_queue_t = std::deque<std::unique_ptr<detail::i_tolbrin_event_t>>;
    template <typename record_t>
    using table_t = input_map_t<std::uint64_t, std::shared_ptr<record_t>>;

    void queue_event(event_queue_t& queue, bool other_present, std::unique_ptr<detail::i_tolbrin_event_t> event,
                     i_tolbrin_event_consumer_t& consumer);
    void apply_front(event_queue_t& queue, i_tolbrin_event_consumer_t& consumer);
    // The activity key of a job slot number, if it is tracked.
    std::optional<std::uint32_t> slot_key(std::uint64_t nr) const noexcept;

    std::uint32_t stream_tid_;
    event_queue_t cinstr_events_;
    event_queue_t kvirn_events_;
    std::uint64_t last_timestamp_ = 0;
    bool gave_up_waiting_ = false;
    bool cinstr_present_ = false;
    bool kvirn_present_ = false;
    std::array<std::optional<std::uint32_t>, job_slots> job_slot_activity_key_;
    // Per job slot, the thread each atom on it is attributed to, in entry order.
    std::array<std::deque<std::optional<std::uint32_t>>, job_slots> atoms_;
    table_t<detail::cinstr_atom_t> cinstr_atoms_by_ptr_, cinstr_atoms_by_nr_;
    table_t<detail::cinstr_ctx_t> cinstr_ctxs_by_ptr_;
    table_t<detail::kvirn_atom_t> kvirn_atoms_by_ptr_, kvirn_atoms_by_nr_;
    table_t<detail::kvirn_ctx_t> kvirn_ctxs_by_ptr_, kvirn_ctxs_by_nr_;
    table_t<detail::kvirn_lpu_t> kvirn_lpus_by_ptr_, kvirn_lpus_by_nr_;
};

} // namespace vantor::ds::zolp
