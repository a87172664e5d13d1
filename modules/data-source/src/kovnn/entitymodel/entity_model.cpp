/*
 * Keeps entities in a map from guid to shared object and applies changes to them as they are
 * reported. Setting a type creates the entity; the other setters, the start and end calls and the
 * links then look it up by guid. For an unknown guid a name is kept for later, while the other
 * changes are dropped, so the type has to come first. Linking passes a network on to the child or
 * execution, and ending a network removes the members that still belong to it.
 */
#include "data-source/kovnn/entitymodel/entity_model.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::ds::kovnn::entitymodel {

std::shared_ptr<entity_t> entity_model_t::find_entity(std::uint64_t guid) const
{
    const auto found = entity_map_.find(guid);
    return found == entity_map_.end() ? nullptr : found->second;
}

// Builds a new object even when the guid is already known, so state set on the earlier object,
// such as its backend id, is not carried over.
void entity_model_t::set_entity_type(std::uint64_t guid, entity_type_t type)
{
    if (type == entity_type_t::none) {
        entity_map_.erase(guid);
        return;
    }
    std::string name;
    // A name that came before the type waits here; taking it out of the map keeps it from being
    // applied again if the guid is typed once more.
    if (const auto pending = pending_names_.find(guid); pending != pending_names_.end()) {
        name = std::move(pending->second);
        pending_names_.erase(pending);
    }
    std::shared_ptr<entity_t> entity;
    switch (type) {
    case entity_type_t::network:
        entity = std::make_shared<entity_network_t>(*renderer_, guid, std::move(name));
        break;
    case entity_type_t::inference:
        entity = std::make_shared<entity_inference_t>(*renderer_, guid, std::move(name));
        break;
    case entity_type_t::layer:
        entity = std::make_shared<entity_layer_t>(*renderer_, guid, std::move(name));
        break;
    case entity_type_t::workload:
        entity = std::make_shared<entity_workload_t>(*renderer_, guid, std::move(name));
        break;
    case entity_type_t::workload_execution:
        entity = std::make_shared<entity_workload_execution_t>(*renderer_, guid, std::move(name));
        break;
    default:
        VANTOR_FAIL("Invalid entity_type_t");
    }
    entity_map_.insert_or_assign(guid, std::move(entity));
}

void entity_model_t::set_entity_name(std::uint64_t guid, const std::string& name)
{
    if (const auto entity = find_entity(guid)) {
        entity->set_name(name);
    } else {
        pending_names_.insert_or_assign(guid, name);
    }
}

void entity_model_t::set_entity_backend_id(std::uint64_t guid, const std::string& backend_id)
{
    if (const auto entity = find_entity(guid)) {
        entity->set_backend_id(backend_id);
    }
}

void entity_model_t::set_entity_process_id(std::uint64_t guid, std::int32_t process_id)
{
    if (const auto entity = find_entity(guid)) {
        entity->set_process_id(process_id);
    }
}

void entity_model_t::start_entity(std::uint64_t guid, std::uint64_t timestamp)
{
    if (const auto entity = find_entity(guid)) {
        entity->start(timestamp);
    }
}

void entity_model_t::end_entity(std::uint64_t guid, std::uint64_t timestamp)
{
    // This shared pointer keeps the network alive through the loop below, after its map entry is
    // erased; a plain reference into the map would dangle.
    const auto entity = find_entity(guid);
    if (entity == nullptr) {
        return;
    }
    entity->end(timestamp);
    if (entity->type() != entity_type_t::network) {
        return;
    }
    auto& network = static_cast<entity_network_t&>(*entity);
    entity_map_.erase(guid);
    for (const std::uint64_t member : network.take_members()) {
        ++entities_examined();
        // A member may have been removed, replaced or joined to another network since it was
        // added, so its current network is compared before erasing.
        if (const auto found = entity_map_.find(member);
            found != entity_map_.end() && found->second->network().get() == &network) {
            entity_map_.erase(found);
        }
    }
}

void entity_model_t::join_network(entity_t& entity, std::shared_ptr<entity_network_t> network)
{
    // The guid is added first because the next line moves the pointer away.
    network->add_member(entity.guid());
    entity.set_network(std::move(network));
}

void entity_model_t::add_child(std::uint64_t from, std::uint64_t to)
{
    const auto parent = find_entity(from);
    const auto child = find_entity(to);
    if (parent == nullptr || child == nullptr) {
        return;
    }
    parent->add_child(child);
    child->set_parent(parent);
    // The network is read at link time: a child linked before its parent has one does not join it
    // later through this call.
    if (auto network = parent->network()) {
        join_network(*child, std::move(network));
    }
}

void entity_model_t::add_connection(std::uint64_t from, std::uint64_t to)
{
    const auto source = find_entity(from);
    const auto target = find_entity(to);
    if (source != nullptr && target != nullptr) {
        source->add_connection(target);
    }
}

void entity_model_t::add_execution_of(std::uint64_t from, std::uint64_t to)
{
    const auto of = find_entity(from);
    const auto execution = find_entity(to);
    if (of == nullptr || execution == nullptr) {
        return;
    }
    execution->set_execution_of(of);
    if (auto network = of->network()) {
        join_network(*execution, std::move(network));
    }
}

} // namespace vantor::ds::kovnn::entitymodel
