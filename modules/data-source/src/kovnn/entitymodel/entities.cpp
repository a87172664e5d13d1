/*
 * Models a neural network's timeline as linked entities and reports them to a renderer as tracks
 * and jobs. Tracks nest from network to layer to workload and are defined on first successful
 * request, each asking its parent first, so nothing appears until the network knows its start time
 * and thread id. Inferences and workload executions start their jobs as start times arrive,
 * provided a track is available. Layer jobs exist only once an inference ends, when they are
 * derived from the executions of the layer's workloads. Life-cycle packets that break the expected
 * order throw, while contradictory names or links trip assertions.
 */
#include "data-source/kovnn/entitymodel/entities.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/types/number_text.hpp"

namespace vantor::ds::kovnn::entitymodel {
namespace {

// Being marked noreturn lets callers use an optional or pointer right after the check that calls
// this.
[[noreturn]] void fail(const char* message)
{
    throw codec_exception_t(codec_error_t::invalid_kovnn_timeline_data, message);
}

// A network, or none for a network that no longer exists.
void check_and_set_network(std::weak_ptr<entity_network_t>& held, const std::shared_ptr<entity_network_t>& network)
{
    VANTOR_ASSERT_MSG(network != nullptr, "network != nullptr");
    // The link is weak, so an entity does not keep its network alive. Setting the same network
    // again is harmless and a different one is refused, unless the old one has already been
    // destroyed, in which case lock gives null and the new one is taken.
    const auto old_nw = held.lock();
    VANTOR_ASSERT_MSG((old_nw == nullptr) || (old_nw == network), "(old_nw == nullptr) || (old_nw == network)");
    held = network;
}

std::ostream& print_timestamp(std::ostream& out, const std::optional<std::uint64_t>& timestamp)
{
    out << '{';
    // An unset time prints as "{}", which keeps it distinct from a time of zero.
    if (timestamp) {
        print_seconds(out, *timestamp);
    }
    return out << '}';
}

// Shared by set_backend_id and display_name, so a workload's stored name and its fallback name
// have the same form.
constexpr std::string_view workload_name_prefix = "workload:";

// A layer's or workload's answer to a track request: its parent's record with
// its own track, which is defined under the parent's the first time.
template <typename parent_t, typename name_t>
std::optional<track_info_t> child_track(const std::weak_ptr<parent_t>& parent, i_cam_renderer_t& renderer,
                                        cam_track_uid_t track_uid, bool& track_defined, name_t&& name)
{
    const auto owner = parent.lock();
    if (owner == nullptr) {
        return std::nullopt;
    }
    // Asking the parent first climbs up to the network and defines any missing tracks on the way
    // down, so a parent's track is always defined before it is named here.
    const auto parent_track = owner->request_track();
    if (!parent_track) {
        return std::nullopt;
    }
    // The flag is the entity's own, passed by reference. The name comes from a callable so that it
    // is built only for this one definition; a name set later does not change the track.
    if (!track_defined) {
        renderer.define_track(parent_track->process_id, parent_track->timestamp, parent_track->track_uid, track_uid,
                              name());
        track_defined = true;
    }
    // The timestamp and process id are the network's, handed down unchanged through each level.
    return track_info_t{parent_track->timestamp, parent_track->process_id, track_uid};
}

} // namespace

std::uint64_t& entities_examined() noexcept
{
    // One counter per thread, so no locking is needed. The reference lets a caller both read and
    // reset it.
    thread_local std::uint64_t examined = 0;
    return examined;
}

bool has_visible_byte(std::string_view text) noexcept
{
    // The unsigned cast makes bytes from 0x80 up count as visible, so a name written entirely in
    // non-ASCII UTF-8 is kept.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x21; });
}

// A name that is empty or all blanks would show as nothing, so it is replaced by kind and id: kind
// "layer" with guid 7 gives "layer(7)".
std::string display_name(std::string_view name, std::string_view kind, std::uint64_t guid)
{
    if (has_visible_byte(name)) {
        return std::string(name);
    }
    std::string shown(kind);
    shown += '(';
    shown += std::to_string(guid);
    shown += ')';
    return shown;
}

// An entity without a network, or whose network is gone, belongs to nothing. Holding the shared
// pointer keeps the network alive during the call.
bool entity_t::belongs_to(const entity_t* entity) const
{
    const auto owner = network();
    return owner != nullptr && owner->belongs_to(entity);
}

void entity_t::set_name(const std::string& text)
{
    // A name can be given once, either in the constructor or here; repeating the same text is
    // allowed.
    VANTOR_ASSERT_MSG(name.empty() || (name == text), "this->name.empty() || (this->name == name)");
    name = text;
}

std::ostream& operator<<(std::ostream& out, const entity_t& entity)
{
    return entity.print(out);
}

// Network.

entity_network_t::entity_network_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name)
    : entity_t(renderer, guid, std::move(name)), track_uid_(renderer.next_track_uid())
{}

// In a const method shared_from_this yields a pointer to const, hence the cast. The network must
// already be owned by a shared_ptr, otherwise shared_from_this throws.
std::shared_ptr<entity_network_t> entity_network_t::network() const
{
    return std::const_pointer_cast<entity_network_t>(shared_from_this());
}

void entity_network_t::set_name(const std::string& text)
{
    // The name must be stored before the track is requested, because the track takes its name when
    // it is defined.
    entity_t::set_name(text);
    request_track();
}

void entity_network_t::set_process_id(std::int32_t process_id)
{
    // 0 stands for not yet known, so the first nonzero id is kept and later ones are ignored.
    if (tid_ == 0) {
        tid_ = static_cast<std::uint32_t>(process_id);
    }
    // Waiting for a name avoids defining the track under the fallback name. A child's request does
    // not wait, so the fallback can still be used if children come first.
    if (!name.empty()) {
        request_track();
    }
}

// A repeated start is ignored and the first time kept, whereas inferences and executions treat a
// second start as an error.
void entity_network_t::start(std::uint64_t timestamp)
{
    if (!start_timestamp_) {
        start_timestamp_ = timestamp;
    }
    if (!name.empty()) {
        request_track();
    }
}

void entity_network_t::add_child(std::shared_ptr<entity_t> child)
{
    // Null and other kinds of entity are ignored without an error. The type check is what makes
    // the static cast below valid.
    if (child != nullptr && child->type() == entity_type_t::layer) {
        layers_.insert(std::static_pointer_cast<entity_layer_t>(std::move(child)));
    }
}

std::optional<track_info_t> entity_network_t::request_track()
{
    // Both values are part of every renderer call for this network, so nothing can be defined
    // until each has arrived. Callers must treat nullopt as not yet and may ask again.
    if (!start_timestamp_ || tid_ == 0) {
        return std::nullopt;
    }
    if (!track_defined_) {
        // The view comes before the first track in it. The invalid parent id makes this the
        // top-level track under which layers are placed.
        renderer->define_view(tid_, *start_timestamp_);
        renderer->define_track(tid_, *start_timestamp_, cam_track_uid_t::invalid, track_uid_,
                               entitymodel::display_name(name, "network", guid()));
        track_defined_ = true;
    }
    return track_info_t{*start_timestamp_, tid_, track_uid_};
}

std::ostream& entity_network_t::print(std::ostream& out) const
{
    out << "network { " << guid() << ", name=" << name << ", tid=" << tid_ << ", start_timestamp=";
    return print_timestamp(out, start_timestamp_) << " }";
}

// Layer.

entity_layer_t::entity_layer_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name)
    : entity_t(renderer, guid, std::move(name)), track_uid_(renderer.next_track_uid())
{}

void entity_layer_t::add_child(std::shared_ptr<entity_t> child)
{
    if (child != nullptr && child->type() == entity_type_t::workload) {
        workloads_.insert(std::static_pointer_cast<entity_workload_t>(std::move(child)));
    }
}

void entity_layer_t::set_network(std::shared_ptr<entity_network_t> network)
{
    check_and_set_network(network_, network);
    // Defines the layer's track at once if the network is ready; otherwise a later request does
    // so.
    request_track();
}

// Connects this layer to the target as one of its inputs. The entry is stored on the target, since
// complete needs a layer's inputs to work out its dependencies. A target that is null or not a
// layer is ignored.
void entity_layer_t::add_connection(std::shared_ptr<entity_t> target)
{
    if (target == nullptr || target->type() != entity_type_t::layer) {
        return;
    }
    auto& layer = static_cast<entity_layer_t&>(*target);
    auto& inputs = layer.inputs_;
    // Expired inputs are swept out only when the table has doubled since the last sweep. If 8
    // entries remained, the next sweep comes at 16, so the cost averages out to a constant per
    // added connection while dead entries stay bounded.
    if (inputs.size() >= 2 * layer.inputs_looked_over_at_) {
        entities_examined() += inputs.size();
        std::erase_if(inputs, [](const auto& input) { return input.second.expired(); });
        layer.inputs_looked_over_at_ = inputs.size();
    }
    // A gone input's entry keeps its memory, so no layer made since can have
    // its address; were it to, the entry is this layer's now.
    const auto [entry, added] = inputs.try_emplace(input_key_t{guid(), this}, weak_from_this());
    if (!added && entry->second.expired()) {
        entry->second = weak_from_this();
    }
}

std::optional<track_info_t> entity_layer_t::request_track()
{
    return child_track(network_, *renderer, track_uid_, track_defined_, [this] { return display_name(); });
}

std::string entity_layer_t::display_name() const
{
    // The qualifier is required: inside the class the plain name would find this member, which
    // takes no arguments.
    return entitymodel::display_name(name, "layer", guid());
}

std::ostream& entity_layer_t::print(std::ostream& out) const
{
    return out << "layer { " << guid() << ", name=" << name << " }";
}

// Inference.

entity_inference_t::entity_inference_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name)
    : entity_t(renderer, guid, std::move(name)), job_uid_(renderer.next_job_uid())
{}

// The network must be linked first, and a second start is an error. All checks come before the
// time is stored, so a refused packet leaves the inference unchanged. If the network has no track
// yet, the time is still recorded but no job is started.
void entity_inference_t::start(std::uint64_t timestamp)
{
    if (start_timestamp_) {
        fail("Invalid start timestamp: multiple start-of-life packets received.");
    }
    const auto owner = network_.lock();
    if (owner == nullptr) {
        fail("Invalid start timestamp: inference is not associated with a network.");
    }
    start_timestamp_ = timestamp;
    if (const auto track = owner->request_track()) {
        renderer->start_job(track->process_id, timestamp, track->track_uid, job_uid_,
                            entitymodel::display_name(name, "inference", guid()));
    }
}

void entity_inference_t::end(std::uint64_t timestamp)
{
    if (end_timestamp_) {
        fail("Invalid end timestamp: multiple end-of-life packets received.");
    }
    // An end equal to the start is accepted, so an inference may have zero length.
    if (!start_timestamp_ || timestamp < *start_timestamp_) {
        fail("Invalid end timestamp: inference cannot end before it has started.");
    }
    const auto owner = network_.lock();
    if (owner == nullptr) {
        fail("Inference entity is not associated with a network");
    }
    complete(*owner, timestamp);
}

// Stops the inference's job, then derives one job per layer and links everything: layer jobs
// depend on the inference and on the jobs of their input layers, and executions are tied to their
// layer's job. Executions must have both times by now, which means they end before their inference
// does. Without a network track only the end time is kept.
void entity_inference_t::complete(entity_network_t& owner, std::uint64_t timestamp)
{
    end_timestamp_ = timestamp;
    const auto track = owner.request_track();
    if (!track) {
        return;
    }
    renderer->stop_job(track->process_id, timestamp, job_uid_);

    // Each layer's job spans the executions of this inference whose workload
    // is one of the layer's. The executions are indexed by workload once, so
    // the cost is the layers' workloads plus the executions, not their
    // product; an execution is known by its position in set order.
    std::vector<const entity_workload_execution_t*> executions;
    executions.reserve(executions_.size());
    std::vector<std::pair<const entity_workload_t*, std::size_t>> by_workload;
    by_workload.reserve(executions_.size());
    for (const auto& execution : executions_) {
        // An execution without a workload still takes a position, so that positions match the set,
        // but it is not indexed and joins no layer.
        if (const auto* workload = execution->workload().get()) {
            by_workload.emplace_back(workload, executions.size());
        }
        executions.push_back(execution.get());
    }
    // std::less orders pointers to unrelated objects consistently, which the plain operator does
    // not promise. Addresses serve only for lookup here; they do not decide the order in which
    // anything is sent.
    const auto by_address = [](const auto& a, const auto& b) { return std::less<const void*>{}(a.first, b.first); };
    // Stable, so each workload's executions stay in set order.
    std::stable_sort(by_workload.begin(), by_workload.end(), by_address);

    struct layer_job_t {
        const entity_layer_t* layer;
        cam_job_uid_t job_uid;
        std::uint64_t start;
        std::uint64_t end;
        std::size_t first; // its executions in `collected`
        std::size_t last;
    };
    std::vector<layer_job_t> layer_jobs;
    std::vector<std::size_t> collected;
    collected.reserve(executions.size());
    for (const auto& layer : owner.layers()) {
        const std::size_t first = collected.size();
        for (const auto& workload : layer->workloads()) {
            // The comparison must match the one used for sorting. It looks at the workload alone,
            // so the 0 in the probe has no effect.
            const auto [from, to] = std::equal_range(
                by_workload.begin(), by_workload.end(),
                std::pair<const entity_workload_t*, std::size_t>{workload.get(), 0},
                [](const auto& a, const auto& b) { return std::less<const void*>{}(a.first, b.first); });
            for (auto it = from; it != to; ++it) {
                collected.push_back(it->second);
            }
        }
        // A layer that had no executions in this inference gets no job and uses up no job id.
        if (collected.size() == first) {
            continue;
        }
        // Restores set order across the layer's workloads. If one workload has positions 0 and 3
        // and the next has 1, the collected 0, 3, 1 becomes 0, 1, 3.
        std::sort(collected.begin() + static_cast<std::ptrdiff_t>(first), collected.end());
        // These extremes give way to the first execution, and there is at least one. Executions
        // from 10 to 20 and from 15 to 40 make a layer job from 10 to 40, gaps included.
        std::uint64_t earliest = UINT64_MAX;
        std::uint64_t latest = 0;
        for (std::size_t k = first; k < collected.size(); ++k) {
            const auto& execution = *executions[collected[k]];
            VANTOR_ASSERT_MSG(execution.start_timestamp().has_value(), "!!start_timestamp");
            VANTOR_ASSERT_MSG(execution.end_timestamp().has_value(), "!!end_timestamp");
            earliest = std::min(earliest, *execution.start_timestamp());
            latest = std::max(latest, *execution.end_timestamp());
        }
        // Ids are handed out for all layers before any job is sent, so a job can name an input
        // layer that comes later in the order.
        layer_jobs.push_back({layer.get(), renderer->next_job_uid(), earliest, latest, first, collected.size()});
    }

    // Layers run in set order, so their jobs are found by the same order.
    const auto job_of = [&](const entity_layer_t& layer) -> const layer_job_t* {
        const auto found = std::lower_bound(
            layer_jobs.begin(), layer_jobs.end(), layer, [](const layer_job_t& job, const entity_layer_t& key) {
                return entity_order_t::less(job.layer->guid(), job.layer, key.guid(), &key);
            });
        // lower_bound only finds where the layer would be, so identity is checked as well. An
        // input that did not run in this inference, or belongs elsewhere, has no job and adds no
        // dependency.
        return found != layer_jobs.end() && found->layer == &layer ? &*found : nullptr;
    };
    for (const auto& job : layer_jobs) {
        // The inference's own job is always the first dependency, so layers without inputs are
        // attached to it too.
        std::vector<std::uint32_t> dependencies{static_cast<std::uint32_t>(job_uid_)};
        job.layer->for_each_input([&](const entity_layer_t& input) {
            if (const auto* input_job = job_of(input)) {
                dependencies.push_back(static_cast<std::uint32_t>(input_job->job_uid));
            }
        });
        renderer->add_job(track->process_id, job.start, job.end, job.layer->track_uid(), job.job_uid,
                          "Job of layer:" + job.layer->display_name(), std::move(dependencies));
        for (std::size_t k = job.first; k < job.last; ++k) {
            const auto& execution = *executions[collected[k]];
            if (const auto workload_track = execution.workload()->request_track()) {
                // The layer's job has to be added above before an execution can be linked to it.
                // Both calls carry the execution's own end time, not the inference's.
                renderer->add_job_dependency(workload_track->process_id, *execution.end_timestamp(),
                                             execution.job_uid(), job.job_uid);
                // This is where an execution's job is stopped, because its own end method only
                // records the time.
                renderer->stop_job(workload_track->process_id, *execution.end_timestamp(), execution.job_uid());
            }
        }
    }
}

void entity_inference_t::add_child(std::shared_ptr<entity_t> child)
{
    if (child != nullptr && child->type() == entity_type_t::workload_execution) {
        executions_.insert(std::static_pointer_cast<entity_workload_execution_t>(std::move(child)));
    }
}

void entity_inference_t::set_network(std::shared_ptr<entity_network_t> network)
{
    check_and_set_network(network_, network);
}

void entity_inference_t::set_execution_of(std::shared_ptr<entity_t> of)
{
    // What an inference executes is a network, so this is just another way to link it, under the
    // same rule against changing networks.
    if (of != nullptr && of->type() == entity_type_t::network) {
        set_network(std::static_pointer_cast<entity_network_t>(std::move(of)));
    }
}

std::ostream& entity_inference_t::print(std::ostream& out) const
{
    out << "inference { " << guid() << ", name=" << name << ", start_timestamp=";
    print_timestamp(out, start_timestamp_) << ", end_timestamp=";
    return print_timestamp(out, end_timestamp_) << " }";
}

// Workload.

entity_workload_t::entity_workload_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name)
    : entity_t(renderer, guid, std::move(name)), track_uid_(renderer.next_track_uid())
{}

// Also names the workload: id "x" gives "workload:x", and an id without visible characters gives
// "workload:unknown". Because set_name accepts only one name, a workload already named otherwise
// fails here.
void entity_workload_t::set_backend_id(const std::string& id)
{
    VANTOR_ASSERT_MSG((backend_id_.empty()) || (backend_id_ == id),
                      "(this->backend_id.empty()) || (this->backend_id == id)");
    backend_id_ = id;
    set_name(std::string(workload_name_prefix) + (has_visible_byte(id) ? id : std::string("unknown")));
}

void entity_workload_t::set_parent(std::shared_ptr<entity_t> parent)
{
    if (parent == nullptr || parent->type() != entity_type_t::layer) {
        return;
    }
    const auto layer = std::static_pointer_cast<entity_layer_t>(std::move(parent));
    // Follows the same rule as check_and_set_network: the link is weak, may be repeated, and may
    // change only after the old layer is gone.
    const auto old_parent = parent_.lock();
    VANTOR_ASSERT_MSG((old_parent == nullptr) || (old_parent == layer),
                      "(old_parent == nullptr) || (old_parent == layer)");
    parent_ = layer;
    // Defines the track now if the layer can supply its own. The name shown at that moment is
    // final for the track, so a backend id set afterwards does not reach it.
    request_track();
}

void entity_workload_t::set_network(std::shared_ptr<entity_network_t> network)
{
    check_and_set_network(network_, network);
}

std::optional<track_info_t> entity_workload_t::request_track()
{
    return child_track(parent_, *renderer, track_uid_, track_defined_, [this] { return display_name(); });
}

std::string entity_workload_t::display_name() const
{
    // Unlike the other entities, an unnamed workload falls back to its backend rather than its
    // guid.
    if (has_visible_byte(name)) {
        return name;
    }
    return std::string(workload_name_prefix) + (has_visible_byte(backend_id_) ? backend_id_ : std::string("unknown"));
}

std::ostream& entity_workload_t::print(std::ostream& out) const
{
    return out << "workload { " << guid() << ", name=" << name << ", backend_id=" << backend_id_ << " }";
}

// Workload execution.

entity_workload_execution_t::entity_workload_execution_t(i_cam_renderer_t& renderer, std::uint64_t guid,
                                                         std::string name)
    : entity_t(renderer, guid, std::move(name)), job_uid_(renderer.next_job_uid())
{}

void entity_workload_execution_t::start(std::uint64_t timestamp)
{
    if (start_timestamp_) {
        fail("Invalid workload start timestamp: multiple start-of-life packets received.");
    }
    // The workload supplies the track for the job, so set_execution_of has to come before start.
    if (workload_ == nullptr) {
        fail("Invalid workload start time: no workload.");
    }
    start_timestamp_ = timestamp;
    if (const auto track = workload_->request_track()) {
        renderer->start_job(track->process_id, timestamp, track->track_uid, job_uid_, display_name());
    }
}

// Records the time without telling the renderer. The job is stopped when the inference completes,
// since only then is there a layer job to link it to.
void entity_workload_execution_t::end(std::uint64_t timestamp)
{
    if (end_timestamp_) {
        fail("Invalid workload end timestamp: multiple end-of-life packets received.");
    }
    if (!start_timestamp_ || timestamp < *start_timestamp_) {
        fail("Invalid workload end timestamp: workload cannot end before it has started.");
    }
    end_timestamp_ = timestamp;
}

void entity_workload_execution_t::set_network(std::shared_ptr<entity_network_t> network)
{
    check_and_set_network(network_, network);
}

void entity_workload_execution_t::set_execution_of(std::shared_ptr<entity_t> of)
{
    if (of != nullptr && of->type() == entity_type_t::workload) {
        // The execution shares ownership of its workload, so the raw workload pointers used while
        // an inference completes stay valid. A later call simply replaces the workload.
        workload_ = std::static_pointer_cast<entity_workload_t>(std::move(of));
    }
}

std::string entity_workload_execution_t::display_name() const
{
    return entitymodel::display_name(name, "execution", guid());
}

std::ostream& entity_workload_execution_t::print(std::ostream& out) const
{
    out << "workload_execution { " << guid() << ", name=" << name << ", start_timestamp=";
    print_timestamp(out, start_timestamp_) << ", end_timestamp=";
    return print_timestamp(out, end_timestamp_) << " }";
}

} // namespace vantor::ds::kovnn::entitymodel
