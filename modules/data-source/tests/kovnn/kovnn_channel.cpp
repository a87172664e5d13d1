/*
 * Finds an entity in the consumer's model and returns its printed text; a metadata frame must be
 * fed first.
 */
#include "kovnn/kovnn_channel.hpp"

#include <sstream>

namespace vantor::ds::kovnn::testing {

std::string channel_t::print(std::uint64_t guid) const
{
    const auto entity = consumer->model().find_entity(guid);
    if (entity == nullptr) {
        return "";
    }
    std::ostringstream out;
    entity->print(out);
    return out.str();
}

} // namespace vantor::ds::kovnn::testing
