#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/types/input_hash.hpp"
#include "data-source/kovnn/camrenderer/i_cam_renderer.hpp"
#include "data-source/kovnn/entitymodel/entity_model.hpp"
#include "profiling/common/ITimelineDecoder.hpp"

namespace vantor::ds::kovnn {

// The entity type that a "type" property's text names: "network",
// "inference", "layer", "workload" or "workload_execution", whole and
// case-sensitive; `none` for any other text.
entitymodel::entity_type_t entity_type_from_text(std::string_view text) noexcept;

// A "processId" value: one signed 32-bit decimal number after at most one "+"
// and then at most one "-". Failures are std::system_error in the generic
// category whose message is the text: 22 without a digit, 34 out of range
// (checked first), 0 for anything after the digits.
std::int32_t parse_process_id(const std::string& text);

// The most bytes of a label's text kept: names of networks and layers are
// short, and every entity, track and job named after a label copies its
// text, so relationships naming one long label would otherwise cost
// relationships times its length (28,000 names over one 64 KB label: 2.1 GB
// from 1.2 MB).
inline constexpr std::size_t max_label_text = 4096;

// Resolves the stream's indirections (labels, events and event classes by
// guid) and turns each relationship into a fact for the entity model. A
// reference to an item not received yet is a codec error of invalid KovNN
// timeline data ("missing label", "missing event", "missing event class"),
// thrown before anything changes.
class timeline_event_consumer_t final : public kov::pipe::ITimelineDecoder {
public:
    // The renderer is not owned and must outlive the consumer.
    explicit timeline_event_consumer_t(camrenderer::i_cam_renderer_t& renderer) : model_(renderer) {}

    kov::pipe::TimelineDecodeStatus OnEntity(const kov::pipe::TimelineEntity& entity) override;
    kov::pipe::TimelineDecodeStatus OnEventClass(const kov::pipe::TimelineEventClass& event_class) override;
    kov::pipe::TimelineDecodeStatus OnEvent(const kov::pipe::TimelineEvent& event) override;
    kov::pipe::TimelineDecodeStatus OnLabel(const kov::pipe::TimelineLabel& label) override;
    kov::pipe::TimelineDecodeStatus OnRelationship(const kov::pipe::TimelineRelationship& relationship) override;

    const entitymodel::entity_model_t& model() const noexcept { return model_; }
    // Whether a label's text was cut to max_label_text bytes.
    bool labels_cut() const noexcept { return labels_cut_; }

private:
    enum class event_class_t : std::uint32_t { other = 0, start_of_life = 1, end_of_life = 2 };
    struct event_t {
        std::uint64_t timestamp;
        std::uint64_t thread_id; // kept, never used
    };

    const std::string& find_label(std::uint64_t guid) const;
    void on_entity_link(const kov::pipe::TimelineRelationship& relationship);
    void on_event_link(const kov::pipe::TimelineRelationship& relationship);
    void on_property_link(const kov::pipe::TimelineRelationship& relationship);

    // Keyed by the ids the channel names.
    input_map_t<std::uint64_t, std::string> labels_;
    input_map_t<std::uint64_t, event_t> events_;
    input_map_t<std::uint64_t, event_class_t> event_classes_;
    entitymodel::entity_model_t model_;
    bool labels_cut_ = false;
};

} // namespace vantor::ds::kovnn
