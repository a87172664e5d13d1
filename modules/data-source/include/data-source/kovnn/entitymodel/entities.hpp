#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data-source/kovnn/camrenderer/i_cam_renderer.hpp"

// The entities of a neural-network runtime's timeline: networks, their
// layers, the workloads that run a layer on a backend, inferences (runs of a
// network) and workload executions (runs of a workload in an inference). They
// check what the stream tells them and draw themselves through the renderer.
namespace vantor::ds::kovnn::entitymodel {

using camrenderer::cam_job_uid_t;
using camrenderer::cam_track_uid_t;
using camrenderer::i_cam_renderer_t;

enum class entity_type_t : std::uint32_t {
    none = 0,
    network = 1,
    inference = 2,
    layer = 3,
    workload = 4,
    workload_execution = 5,
};

// What a network, layer or workload reports about its track once the track
// can be drawn: always the network's start and process id.
struct track_info_t {
    std::uint64_t timestamp = 0;
    std::uint32_t process_id = 0;
    cam_track_uid_t track_uid = cam_track_uid_t::invalid;
};

class entity_network_t;
class entity_layer_t;
class entity_workload_t;
class entity_workload_execution_t;

// Sets of entities run in order of guid, then of object address, and hold an
// entity once: the order that the drawn dependencies follow.
struct entity_order_t {
    template <typename entity_a_t, typename entity_b_t>
    bool operator()(const std::shared_ptr<entity_a_t>& a, const std::shared_ptr<entity_b_t>& b) const noexcept
    {
        return less(a->guid(), a.get(), b->guid(), b.get());
    }
    static bool less(std::uint64_t guid_a, const void* a, std::uint64_t guid_b, const void* b) noexcept
    {
        return guid_a != guid_b ? guid_a < guid_b : std::less<const void*>{}(a, b);
    }
};

template <typename entity_kind_t>
using entity_set_t = std::set<std::shared_ptr<entity_kind_t>, entity_order_t>;

// The entities the calling thread's models and layers have looked at to find
// what a network's end takes along and which inputs of a layer are gone.
std::uint64_t& entities_examined() noexcept;

// A name to show: the name when it holds a visible byte (unsigned 0x21 and
// above, so UTF-8 text counts), else the kind word with the guid, "layer(7)".
bool has_visible_byte(std::string_view text) noexcept;
std::string display_name(std::string_view name, std::string_view kind, std::uint64_t guid);

class entity_t {
public:
    entity_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name)
        : renderer(&renderer), name(std::move(name)), guid_(guid)
    {}
    entity_t(const entity_t&) = delete;
    entity_t& operator=(const entity_t&) = delete;
    // Entities draw nothing when they go.
    virtual ~entity_t() = default;

    virtual entity_type_t type() const noexcept = 0;
    std::uint64_t guid() const noexcept { return guid_; }
    // The network the entity belongs to (a network's is itself), or none.
    virtual std::shared_ptr<entity_network_t> network() const = 0;
    virtual bool belongs_to(const entity_t* entity) const;

    // A name, once set, may be set again only to the same bytes.
    virtual void set_name(const std::string& text);
    // The operations below ignore what does not concern the entity's kind,
    // and links to an entity of another kind or to none.
    virtual void set_backend_id(const std::string&) {}
    virtual void set_process_id(std::int32_t) {}
    virtual void start(std::uint64_t) {}
    virtual void end(std::uint64_t) {}
    virtual void add_child(std::shared_ptr<entity_t>) {}
    virtual void set_parent(std::shared_ptr<entity_t>) {}
    virtual void set_network(std::shared_ptr<entity_network_t>) {}
    virtual void add_connection(std::shared_ptr<entity_t>) {}
    virtual void set_execution_of(std::shared_ptr<entity_t>) {}
    virtual std::ostream& print(std::ostream& out) const = 0;

    const std::string& get_name() const noexcept { return name; }

protected:
    i_cam_renderer_t* renderer;
    std::string name;

private:
    std::uint64_t guid_;
};

std::ostream& operator<<(std::ostream& out, const entity_t& entity);

class entity_network_t final : public entity_t, public std::enable_shared_from_this<entity_network_t> {
public:
    entity_network_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name);

    entity_type_t type() const noexcept override { return entity_type_t::network; }
    std::shared_ptr<entity_network_t> network() const override;
    bool belongs_to(const entity_t* entity) const override { return entity == this; }
    void set_name(const std::string& text) override;
    // The first non-zero process id and the first start stay.
    void set_process_id(std::int32_t process_id) override;
    void start(std::uint64_t timestamp) override;
    void add_child(std::shared_ptr<entity_t> child) override;
    std::ostream& print(std::ostream& out) const override;

    // Answers once the network has a start and a process id; the first answer
    // defines the view and the network's track.
    std::optional<track_info_t> request_track();
    const entity_set_t<entity_layer_t>& layers() const noexcept { return layers_; }

    // The guids that links gave this network: the only entities besides
    // itself that its end can take out of the model, so that the end looks
    // at those rather than at the whole model (7,500 networks ending among
    // 15,000 other entities: 5.4 s from 1.2 MB). A guid typed again since
    // stays listed; its new entity goes only if it is this network's too.
    void add_member(std::uint64_t guid)
    {
        if (members_.empty() || members_.back() != guid) {
            members_.push_back(guid);
        }
    }
    std::vector<std::uint64_t> take_members() noexcept { return std::exchange(members_, {}); }

private:
    entity_set_t<entity_layer_t> layers_;
    std::vector<std::uint64_t> members_;
    std::optional<std::uint64_t> start_timestamp_;
    std::uint32_t tid_ = 0;
    cam_track_uid_t track_uid_;
    bool track_defined_ = false;
};

class entity_layer_t final : public entity_t, public std::enable_shared_from_this<entity_layer_t> {
public:
    entity_layer_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name);

    entity_type_t type() const noexcept override { return entity_type_t::layer; }
    std::shared_ptr<entity_network_t> network() const override { return network_.lock(); }
    void add_child(std::shared_ptr<entity_t> child) override;
    void set_network(std::shared_ptr<entity_network_t> network) override;
    // Makes this layer one of the target layer's inputs.
    void add_connection(std::shared_ptr<entity_t> target) override;
    std::ostream& print(std::ostream& out) const override;

    std::optional<track_info_t> request_track();
    const entity_set_t<entity_workload_t>& workloads() const noexcept { return workloads_; }
    cam_track_uid_t track_uid() const noexcept { return track_uid_; }
    std::string display_name() const;

    // Calls `visit` with each input layer that still exists, in set order.
    template <typename visitor_t>
    void for_each_input(visitor_t&& visit) const
    {
        for (const auto& [key, input] : inputs_) {
            if (const auto layer = input.lock()) {
                visit(*layer);
            }
        }
    }

private:
    // Inputs are not owned: connections from A to B and back, or from A to
    // itself, would otherwise keep the layers alive after everything else
    // has let them go. An input that no one else holds has no part in any
    // network's drawing, so dropping it changes nothing drawn.
    struct input_key_t {
        std::uint64_t guid;
        const void* address;
        friend bool operator<(const input_key_t& a, const input_key_t& b) noexcept
        {
            return entity_order_t::less(a.guid, a.address, b.guid, b.address);
        }
    };

    entity_set_t<entity_workload_t> workloads_;
    std::map<input_key_t, std::weak_ptr<entity_layer_t>> inputs_;
    // The inputs that go are dropped once they could be as many as those
    // left at the last look, so that a layer of many inputs is not looked
    // over at every connection to it (15,000 connections into one layer:
    // 3.8 s from 1.2 MB), and a gone input's memory is kept only so long.
    std::size_t inputs_looked_over_at_ = 0;
    std::weak_ptr<entity_network_t> network_;
    cam_track_uid_t track_uid_;
    bool track_defined_ = false;
};

class entity_inference_t final : public entity_t {
public:
    entity_inference_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name);

    entity_type_t type() const noexcept override { return entity_type_t::inference; }
    std::shared_ptr<entity_network_t> network() const override { return network_.lock(); }
    void start(std::uint64_t timestamp) override;
    // Draws the inference's layer jobs from its executions.
    void end(std::uint64_t timestamp) override;
    void add_child(std::shared_ptr<entity_t> child) override;
    void set_network(std::shared_ptr<entity_network_t> network) override;
    void set_execution_of(std::shared_ptr<entity_t> of) override;
    std::ostream& print(std::ostream& out) const override;

private:
    void complete(entity_network_t& network, std::uint64_t timestamp);

    entity_set_t<entity_workload_execution_t> executions_;
    std::weak_ptr<entity_network_t> network_;
    std::optional<std::uint64_t> start_timestamp_;
    std::optional<std::uint64_t> end_timestamp_;
    cam_job_uid_t job_uid_;
};

class entity_workload_t final : public entity_t {
public:
    entity_workload_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name);

    entity_type_t type() const noexcept override { return entity_type_t::workload; }
    std::shared_ptr<entity_network_t> network() const override { return network_.lock(); }
    // Also names the workload "workload:" and the backend id.
    void set_backend_id(const std::string& id) override;
    void set_parent(std::shared_ptr<entity_t> parent) override;
    void set_network(std::shared_ptr<entity_network_t> network) override;
    std::ostream& print(std::ostream& out) const override;

    std::optional<track_info_t> request_track();
    std::string display_name() const;

private:
    std::weak_ptr<entity_network_t> network_;
    std::weak_ptr<entity_layer_t> parent_;
    std::string backend_id_;
    cam_track_uid_t track_uid_;
    bool track_defined_ = false;
};

class entity_workload_execution_t final : public entity_t {
public:
    entity_workload_execution_t(i_cam_renderer_t& renderer, std::uint64_t guid, std::string name);

    entity_type_t type() const noexcept override { return entity_type_t::workload_execution; }
    std::shared_ptr<entity_network_t> network() const override { return network_.lock(); }
    void start(std::uint64_t timestamp) override;
    // Only recorded: the execution's job stops when its inference ends.
    void end(std::uint64_t timestamp) override;
    void set_network(std::shared_ptr<entity_network_t> network) override;
    // Replaces the workload, unchecked.
    void set_execution_of(std::shared_ptr<entity_t> of) override;
    std::ostream& print(std::ostream& out) const override;

    const std::shared_ptr<entity_workload_t>& workload() const noexcept { return workload_; }
    const std::optional<std::uint64_t>& start_timestamp() const noexcept { return start_timestamp_; }
    const std::optional<std::uint64_t>& end_timestamp() const noexcept { return end_timestamp_; }
    cam_job_uid_t job_uid() const noexcept { return job_uid_; }
    std::string display_name() const;

private:
    std::weak_ptr<entity_network_t> network_;
    std::shared_ptr<entity_workload_t> workload_;
    std::optional<std::uint64_t> start_timestamp_;
    std::optional<std::uint64_t> end_timestamp_;
    cam_job_uid_t job_uid_;
};

} // namespace vantor::ds::kovnn::entitymodel
