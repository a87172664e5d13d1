#pragma once

#include <cstdint>
#include <string>

namespace vantor::ds::perfetto::renderstages {

// Receives the view and the tracks of the GPU render-stage timeline as the
// hierarchy manager creates them, parents before children.
class renderstage_cam_track_event_consumer_t {
public:
    virtual ~renderstage_cam_track_event_consumer_t() = default;

    virtual void define_view(std::uint32_t view_uid, std::string name) = 0;
    // parent_track_uid is -1 for a track directly under the view.
    virtual void define_track(std::uint32_t view_uid, std::int32_t parent_track_uid, std::uint32_t track_uid,
                              std::string name) = 0;
};

} // namespace vantor::ds::perfetto::renderstages
