#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/types/input_hash.hpp"
#include "data-source/kovnn/camrenderer/i_cam_renderer.hpp"
#include "data-source/kovnn/entitymodel/entities.hpp"

namespace vantor::ds::kovnn::entitymodel {

// The timeline's entities by guid. Each fact of the stream goes to the entity
// it concerns; a guid without an entity ignores everything but a name, which
// waits for the guid to be typed. Failures are exceptions and leave what was
// changed before them.
class entity_model_t {
public:
    // The renderer is not owned and must outlive the model.
    explicit entity_model_t(i_cam_renderer_t& renderer) noexcept : renderer_(&renderer) {}
    entity_model_t(const entity_model_t&) = delete;
    entity_model_t& operator=(const entity_model_t&) = delete;

    std::shared_ptr<entity_t> find_entity(std::uint64_t guid) const;

    // `none` removes the guid's entity; any other type creates a fresh entity
    // (taking a track or job uid at once and any pending name), replacing the
    // one before.
    void set_entity_type(std::uint64_t guid, entity_type_t type);
    void set_entity_name(std::uint64_t guid, const std::string& name);
    void set_entity_backend_id(std::uint64_t guid, const std::string& backend_id);
    void set_entity_process_id(std::uint64_t guid, std::int32_t process_id);
    void start_entity(std::uint64_t guid, std::uint64_t timestamp);
    // A network that ends takes all its entities out of the model.
    void end_entity(std::uint64_t guid, std::uint64_t timestamp);
    // "child": `from` is the parent.
    void add_child(std::uint64_t from, std::uint64_t to);
    // "connection": data flows from one layer to the other.
    void add_connection(std::uint64_t from, std::uint64_t to);
    // "execution_of": `to` is an execution of `from`.
    void add_execution_of(std::uint64_t from, std::uint64_t to);

    std::size_t entity_count() const noexcept { return entity_map_.size(); }

private:
    // Gives the entity the network, listed first among the network's members.
    static void join_network(entity_t& entity, std::shared_ptr<entity_network_t> network);

    i_cam_renderer_t* renderer_;
    input_map_t<std::uint64_t, std::string> pending_names_;
    input_map_t<std::uint64_t, std::shared_ptr<entity_t>> entity_map_;
};

} // namespace vantor::ds::kovnn::entitymodel
