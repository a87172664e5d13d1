/*
 * Merges two event streams, cinstr and kvirn, by timestamp and reports what each job slot is
 * running. Pushed events wait in their queue until the other stream also has one; then the older
 * is applied, and flush drains the rest at the end. Applying an event updates tables of contexts,
 * atoms and slots, held by pointer and mostly also by number. Retaining or releasing an atom on a
 * slot calls switch_activity, with a task if both streams agree on the atom and context numbers.
 * Broken references and time running backwards end in VANTOR_FAIL.
 */
#include "data-source/zolp/tolbrin_processor.hpp"

#include <string>

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::ds::zolp {
namespace detail {

template <typename fields_t>
void tolbrin_event_t<fields_t>::apply(tolbrin_processor_t& processor, i_tolbrin_event_consumer_t& consumer) const
{
    processor.advance_to(timestamp);
    // The two job slot events have an overload that takes the time and the consumer, because they
    // report activity. The other events change tables and use the one-argument form.
    if constexpr (requires { processor.apply(fields, timestamp, consumer); }) {
        processor.apply(fields, timestamp, consumer);
    } else {
        processor.apply(fields);
    }
}

// The template body is defined in this source file, so an event type used elsewhere needs its line
// here or linking fails.
template class tolbrin_event_t<cinstr_new_ctx_fields_t>;
template class tolbrin_event_t<cinstr_del_ctx_fields_t>;
template class tolbrin_event_t<cinstr_ctx_add_nr_fields_t>;
template class tolbrin_event_t<cinstr_new_atom_fields_t>;
template class tolbrin_event_t<cinstr_del_atom_fields_t>;
template class tolbrin_event_t<cinstr_ret_atom_ctx_fields_t>;
template class tolbrin_event_t<cinstr_nret_atom_ctx_fields_t>;
template class tolbrin_event_t<kvirn_new_ctx_fields_t>;
template class tolbrin_event_t<kvirn_del_ctx_fields_t>;
template class tolbrin_event_t<kvirn_new_atom_fields_t>;
template class tolbrin_event_t<kvirn_del_atom_fields_t>;
template class tolbrin_event_t<kvirn_new_lpu_fields_t>;
template class tolbrin_event_t<kvirn_ret_atom_ctx_fields_t>;
template class tolbrin_event_t<kvirn_nret_atom_ctx_fields_t>;
template class tolbrin_event_t<kvirn_ret_atom_lpu_fields_t>;
template class tolbrin_event_t<kvirn_nret_atom_lpu_fields_t>;

} // namespace detail

namespace {

using namespace detail;

// The position is the job slot number: slot 0 is fragment, 1 vertex and 2 opencl. Reordering the
// names would send activity to the wrong counter.
constexpr std::string_view job_slot_counter_names[tolbrin_processor_t::job_slots] = {
    "KOV_Dulra-Tolbrin_fragment",
    "KOV_Dulra-Tolbrin_vertex",
    "KOV_Dulra-Tolbrin_opencl",
};
// Compared as a whole string, so the same two fields in another order do not match.
constexpr std::string_view attribution_by_numbers = "ctx_nr,atom_nr";
constexpr std::uint32_t active = 1;
constexpr std::uint32_t idle = 0;

[[noreturn]] void fail_unknown(const char* what, std::uint64_t handle)
{
    VANTOR_FAIL(std::string("Unknown ") + what + " " + std::to_string(handle) + " referenced");
}

template <typename record_t>
using record_table_t = input_map_t<std::uint64_t, std::shared_ptr<record_t>>;

template <typename record_t>
void insert_new(record_table_t<record_t>& table, std::uint64_t key, const std::shared_ptr<record_t>& record,
                const char* duplicate_text)
{
    // emplace leaves an existing record untouched and reports false, so a reused key is a failure
    // and not an overwrite.
    if (!table.emplace(key, record).second) {
        VANTOR_FAIL(duplicate_text);
    }
}

template <typename record_t>
std::shared_ptr<record_t> find_in(const record_table_t<record_t>& table, std::uint64_t key)
{
    const auto found = table.find(key);
    return found == table.end() ? nullptr : found->second;
}

// A context retains an atom; both must be known to the driver's stream.
template <typename atom_t, typename ctx_t>
void retain_atom(const record_table_t<atom_t>& atoms, const record_table_t<ctx_t>& ctxs, std::uint64_t atom,
                 std::uint64_t ctx, const std::string& stream)
{
    const auto atom_item = atoms.find(atom);
    if (atom_item == atoms.end()) {
        fail_unknown((stream + " atom").c_str(), atom);
    }
    const auto context = find_in(ctxs, ctx);
    if (!context) {
        fail_unknown((stream + " context").c_str(), ctx);
    }
    VANTOR_ASSERT_MSG(atom_item->second != nullptr, "atom_item->second");
    // The atom shares ownership of the context record, which therefore outlives its removal from
    // the table. A later retain simply replaces the context.
    atom_item->second->ctx = context;
}

// The context that retains an atom lets it go; an atom the stream no
// longer knows is let go already.
template <typename atom_t, typename ctx_t>
void release_atom(const record_table_t<atom_t>& atoms, const record_table_t<ctx_t>& ctxs, std::uint64_t atom,
                  std::uint64_t ctx, const std::string& stream)
{
    const auto atom_item = atoms.find(atom);
    if (atom_item == atoms.end()) {
        return;
    }
    const auto context = find_in(ctxs, ctx);
    if (!context) {
        fail_unknown((stream + " context").c_str(), ctx);
    }
    VANTOR_ASSERT_MSG(atom_item->second != nullptr, "atom_item->second");
    // Compares records, not handles: a new context created under a reused handle is a different
    // record and fails here. An atom that was not retained has a null ctx and fails too.
    if (atom_item->second->ctx != context) {
        VANTOR_FAIL("Unretained " + stream + " context is different than the last retained");
    }
    atom_item->second->ctx = nullptr;
}

std::optional<task_id_t> task_of(std::optional<std::uint32_t> tid)
{
    return tid ? std::optional(task_id_t{.tid = *tid}) : std::nullopt;
}

} // namespace

warning_t lone_tolbrin_stream_warning()
{
    return {"Protocol Error", "Discarding Dulra Tolbrin events: only one timeline stream was received",
            warning_category_t::dovek_protocol, warning_severity_t::medium};
}

// Gives a slot its counter key if the name is one of the three above. Slots without a key still
// have their events checked but report no activity.
void tolbrin_processor_t::add_configured_counter(std::string_view name, std::uint32_t key)
{
    for (std::size_t slot = 0; slot < job_slots; ++slot) {
        if (name == job_slot_counter_names[slot]) {
            job_slot_activity_key_[slot] = key;
        }
    }
}

// Passes whether the other stream is present, which decides if this queue may grow past the limit.
// Once waiting was given up, events are dropped on arrival.
void tolbrin_processor_t::push_cinstr_event(std::unique_ptr<i_tolbrin_event_t> event,
                                            i_tolbrin_event_consumer_t& consumer)
{
    if (!gave_up_waiting_) {
        queue_event(cinstr_events_, kvirn_present_, std::move(event), consumer);
    }
}

void tolbrin_processor_t::push_kvirn_event(std::unique_ptr<i_tolbrin_event_t> event,
                                           i_tolbrin_event_consumer_t& consumer)
{
    if (!gave_up_waiting_) {
        queue_event(kvirn_events_, cinstr_present_, std::move(event), consumer);
    }
}

// Adds one event and applies all that can be ordered for certain. Afterwards at least one queue is
// empty: what remains must wait, because the other stream may still send something older. Each
// stream has to deliver its own events in time order.
void tolbrin_processor_t::queue_event(event_queue_t& queue, bool other_present,
                                      std::unique_ptr<i_tolbrin_event_t> event, i_tolbrin_event_consumer_t& consumer)
{
    if (!other_present && queue.size() >= waiting_limit) {
        // The other stream is not coming; this one alone cannot be
        // attributed, so neither is kept, and the user is told.
        queue.clear();
        gave_up_waiting_ = true;
        consumer.add_warning(lone_tolbrin_stream_warning());
        return;
    }
    queue.push_back(std::move(event));
    // With cinstr at 10 and 20 waiting, a kvirn event at 15 makes the loop apply 10, then 15; the
    // event at 20 stays queued.
    while (!cinstr_events_.empty() && !kvirn_events_.empty()) {
        // Equal times: the kernel's event first.
        if (cinstr_events_.front()->timestamp < kvirn_events_.front()->timestamp) {
            apply_front(cinstr_events_, consumer);
        } else {
            apply_front(kvirn_events_, consumer);
        }
    }
}

void tolbrin_processor_t::apply_front(event_queue_t& queue, i_tolbrin_event_consumer_t& consumer)
{
    // Taking ownership before the pop keeps the event alive while it is applied.
    const std::unique_ptr<i_tolbrin_event_t> event = std::move(queue.front());
    queue.pop_front();
    event->apply(*this, consumer);
}

// Called when no more events will come. Since queue_event leaves one queue empty, the other can be
// drained in its own order without comparing times.
void tolbrin_processor_t::flush(i_tolbrin_event_consumer_t& consumer)
{
    if (!cinstr_events_.empty()) {
        VANTOR_ASSERT(kvirn_events_.empty());
        while (!cinstr_events_.empty()) {
            apply_front(cinstr_events_, consumer);
        }
        return;
    }
    while (!kvirn_events_.empty()) {
        apply_front(kvirn_events_, consumer);
    }
}

// One clock serves both streams. Equal times pass; after an event at 20, one at 15 fails.
void tolbrin_processor_t::advance_to(std::uint64_t timestamp)
{
    if (timestamp < last_timestamp_) {
        VANTOR_FAIL("Non-monotonic timestamp encountered");
    }
    last_timestamp_ = timestamp;
}

// The range check also protects the callers, which index atoms_ with the same number once they
// have a key.
std::optional<std::uint32_t> tolbrin_processor_t::slot_key(std::uint64_t nr) const noexcept
{
    return nr < job_slots ? job_slot_activity_key_[nr] : std::nullopt;
}

// Finds the task behind a kvirn atom through its cinstr counterpart. Kvirn atom 7 in context 3
// matches cinstr atom 7 if that atom is retained by a context whose number is 3. Any gap in this
// chain gives no task rather than a failure. The result is one thread id for the whole stream.
std::optional<std::uint32_t> tolbrin_processor_t::match_cinstr_atom(const kvirn_atom_t& atom,
                                                                    std::string_view attrib_match_list) const
{
    if (!atom.ctx || attrib_match_list != attribution_by_numbers) {
        return std::nullopt;
    }
    const auto found = cinstr_atoms_by_nr_.find(atom.nr);
    if (found == cinstr_atoms_by_nr_.end()) {
        return std::nullopt;
    }
    const std::shared_ptr<cinstr_atom_t>& cinstr_atom = found->second;
    VANTOR_ASSERT(cinstr_atom);
    // The tests run left to right, so ctx and nr are known to be set before they are read. A
    // context lacks nr until its add-number event has arrived.
    if (!cinstr_atom->ctx || !cinstr_atom->ctx->nr || *cinstr_atom->ctx->nr != atom.ctx->nr) {
        return std::nullopt;
    }
    return stream_tid_;
}

// The record starts without a number; cinstr_ctx_add_nr_fields_t supplies it later, and until then
// its atoms match nothing.
void tolbrin_processor_t::apply(const cinstr_new_ctx_fields_t& event)
{
    insert_new(cinstr_ctxs_by_ptr_, event.ctx, std::make_shared<cinstr_ctx_t>(),
               "New context created with the same ptr as an existing one");
}

void tolbrin_processor_t::apply(const cinstr_del_ctx_fields_t& event)
{
    // Only the table entry goes away here. Atoms that retain the context keep the record, but
    // releasing them afterwards fails, as release_atom looks the context up by handle.
    const auto ctx_item = cinstr_ctxs_by_ptr_.extract(event.ctx);
    if (ctx_item.empty()) {
        VANTOR_FAIL("Unknown context deleted");
    }
    VANTOR_ASSERT_MSG(ctx_item.mapped() != nullptr, "*ctx_item != nullptr");
}

void tolbrin_processor_t::apply(const cinstr_ctx_add_nr_fields_t& event)
{
    const auto item = cinstr_ctxs_by_ptr_.find(event.ctx);
    if (item == cinstr_ctxs_by_ptr_.end()) {
        fail_unknown("cinstr context", event.ctx);
    }
    VANTOR_ASSERT_MSG(item->second != nullptr, "item->second");
    item->second->nr = event.ctx_nr;
}

void tolbrin_processor_t::apply(const cinstr_new_atom_fields_t& event)
{
    // Both tables share this one record, so a context set through the handle is visible to
    // match_cinstr_atom, which searches by number.
    const auto atom = std::make_shared<cinstr_atom_t>(cinstr_atom_t{nullptr, event.atom_nr});
    insert_new(cinstr_atoms_by_ptr_, event.atom, atom, "New atom created with the same ptr as an existing one");
    insert_new(cinstr_atoms_by_nr_, event.atom_nr, atom, "New atom created with the same nr as an existing one");
}

void tolbrin_processor_t::apply(const kvirn_new_atom_fields_t& event)
{
    const auto atom = std::make_shared<kvirn_atom_t>(kvirn_atom_t{nullptr, event.atom_nr});
    insert_new(kvirn_atoms_by_ptr_, event.atom, atom, "New atom created with the same ptr as an existing one");
    insert_new(kvirn_atoms_by_nr_, event.atom_nr, atom, "New atom created with the same nr as an existing one");
}

void tolbrin_processor_t::apply(const kvirn_new_ctx_fields_t& event)
{
    const auto ctx = std::make_shared<kvirn_ctx_t>(kvirn_ctx_t{event.ctx_nr});
    insert_new(kvirn_ctxs_by_ptr_, event.ctx, ctx, "New context created with the same ptr as an existing one");
    insert_new(kvirn_ctxs_by_nr_, event.ctx_nr, ctx, "New context created with the same nr as an existing one");
}

// None of the events applied here removes a job slot, so a handle or number that comes twice is a
// failure.
void tolbrin_processor_t::apply(const kvirn_new_lpu_fields_t& event)
{
    const auto lpu = std::make_shared<kvirn_lpu_t>(kvirn_lpu_t{event.lpu_nr});
    insert_new(kvirn_lpus_by_ptr_, event.lpu, lpu, "New job slot created with the same ptr as an existing one");
    insert_new(kvirn_lpus_by_nr_, event.lpu_nr, lpu, "New job slot created with the same nr as an existing one");
}

// Takes the atom out of both tables; left in the number table, it would block reuse of the number
// and could still be matched. An unknown handle is ignored, but a known atom must have been
// released by its context first.
void tolbrin_processor_t::apply(const cinstr_del_atom_fields_t& event)
{
    const auto atom_item = cinstr_atoms_by_ptr_.extract(event.atom);
    if (atom_item.empty()) {
        return;
    }
    VANTOR_ASSERT_MSG(atom_item.mapped() != nullptr, "atom_item.value()");
    const auto old_atom_item = cinstr_atoms_by_nr_.extract(atom_item.mapped()->nr);
    VANTOR_ASSERT_MSG(!old_atom_item.empty(), "!!old_atom_item");
    VANTOR_ASSERT_MSG(old_atom_item.mapped() != nullptr, "*old_atom_item != nullptr");
    VANTOR_ASSERT_MSG(atom_item.mapped() == old_atom_item.mapped(), "atom_item == old_atom_item");
    if (atom_item.mapped()->ctx) {
        VANTOR_FAIL("Can't delete cinstr atom when it's still being referenced");
    }
}

// Atoms queued on a slot do not hold this one back, since atoms_ stores just the thread ids found
// earlier.
void tolbrin_processor_t::apply(const kvirn_del_atom_fields_t& event)
{
    const auto atom_item = kvirn_atoms_by_ptr_.extract(event.atom);
    if (atom_item.empty()) {
        return;
    }
    VANTOR_ASSERT_MSG(atom_item.mapped() != nullptr, "*atom_item != nullptr");
    if (atom_item.mapped()->ctx) {
        VANTOR_FAIL("Can't delete kvirn atom when it's still being referenced");
    }
    if (kvirn_atoms_by_nr_.erase(atom_item.mapped()->nr) == 0) {
        VANTOR_FAIL("Unknown atom deleted");
    }
}

void tolbrin_processor_t::apply(const kvirn_del_ctx_fields_t& event)
{
    const auto ctx_item = kvirn_ctxs_by_ptr_.extract(event.ctx);
    if (ctx_item.empty()) {
        VANTOR_FAIL("Unknown context deleted");
    }
    VANTOR_ASSERT_MSG(ctx_item.mapped() != nullptr, "*ctx_item != nullptr");
    // The number entry must go along with the handle, or a new context with the same number would
    // be refused as a duplicate.
    const auto nr_item = kvirn_ctxs_by_nr_.extract(ctx_item.mapped()->nr);
    if (nr_item.empty()) {
        VANTOR_FAIL("Unknown context deleted");
    }
    VANTOR_ASSERT_MSG(nr_item.mapped() != nullptr, "*ctx_item != nullptr");
}

// Both streams share retain_atom and release_atom; the last argument names the stream in failure
// texts.
void tolbrin_processor_t::apply(const cinstr_ret_atom_ctx_fields_t& event)
{
    retain_atom(cinstr_atoms_by_ptr_, cinstr_ctxs_by_ptr_, event.atom, event.ctx, "cinstr");
}

void tolbrin_processor_t::apply(const kvirn_ret_atom_ctx_fields_t& event)
{
    retain_atom(kvirn_atoms_by_ptr_, kvirn_ctxs_by_ptr_, event.atom, event.ctx, "kvirn");
}

void tolbrin_processor_t::apply(const cinstr_nret_atom_ctx_fields_t& event)
{
    release_atom(cinstr_atoms_by_ptr_, cinstr_ctxs_by_ptr_, event.atom, event.ctx, "cinstr");
}

void tolbrin_processor_t::apply(const kvirn_nret_atom_ctx_fields_t& event)
{
    release_atom(kvirn_atoms_by_ptr_, kvirn_ctxs_by_ptr_, event.atom, event.ctx, "kvirn");
}

// Puts an atom at the end of its slot's queue and reports activity if the slot was idle. With A
// and then B retained on slot 1, A's event switches to A and B's reports nothing; the first
// release then switches to B and the second to idle.
void tolbrin_processor_t::apply(const kvirn_ret_atom_lpu_fields_t& event, std::uint64_t timestamp,
                                i_tolbrin_event_consumer_t& consumer)
{
    const auto atom_item = kvirn_atoms_by_ptr_.find(event.atom);
    if (atom_item == kvirn_atoms_by_ptr_.end()) {
        fail_unknown("kvirn atom", event.atom);
    }
    const auto lpu_item = kvirn_lpus_by_ptr_.find(event.lpu);
    if (lpu_item == kvirn_lpus_by_ptr_.end()) {
        fail_unknown("kvirn job slot", event.lpu);
    }
    VANTOR_ASSERT_MSG(atom_item->second != nullptr, "atom_item->second");
    VANTOR_ASSERT_MSG(lpu_item->second != nullptr, "lpu_item->second");
    const std::uint64_t nr = lpu_item->second->nr;
    // Comes after the handle checks, so unknown atoms and slots fail even where the slot has no
    // configured counter.
    const auto key = slot_key(nr);
    if (!key) {
        return;
    }
    // The task is settled now and stored, so cinstr events applied later do not change it, even if
    // the atom starts running after them.
    const auto tid = match_cinstr_atom(*atom_item->second, event.attrib_match_list);
    auto& atoms = atoms_[nr];
    // At time 0 no switch is reported, but the atom is still queued, so the matching release finds
    // it.
    if (atoms.empty() && timestamp != 0) {
        consumer.switch_activity(*key, timestamp, task_of(tid), active, 0);
    }
    atoms.push_back(tid);
}

// Removes the front atom of the slot and reports what follows. The slot must be known, and a
// release on a configured slot with an empty queue trips the assertion.
void tolbrin_processor_t::apply(const kvirn_nret_atom_lpu_fields_t& event, std::uint64_t timestamp,
                                i_tolbrin_event_consumer_t& consumer)
{
    const auto lpu_item = kvirn_lpus_by_ptr_.find(event.lpu);
    if (lpu_item == kvirn_lpus_by_ptr_.end()) {
        fail_unknown("kvirn job slot", event.lpu);
    }
    VANTOR_ASSERT_MSG(lpu_item->second != nullptr, "lpu_item->second");
    const std::uint64_t nr = lpu_item->second->nr;
    const auto key = slot_key(nr);
    if (!key) {
        return;
    }
    auto& atoms = atoms_[nr];
    VANTOR_ASSERT(!atoms.empty());
    // Whatever atom the event names: slots run their atoms in entry order.
    atoms.pop_front();
    if (atoms.empty()) {
        // An idle slot is reported without a task, even if the atom that just left had one.
        consumer.switch_activity(*key, timestamp, std::nullopt, idle, 0);
    } else {
        // The next atom takes over at the same timestamp, with no idle switch between the two. Its
        // task may be absent, and the slot still counts as active.
        consumer.switch_activity(*key, timestamp, task_of(atoms.front()), active, 0);
    }
}

} // namespace vantor::ds::zolp
