#pragma once

// The render-stage processor of the CAM analysis: one VM's Perfetto trace
// stream (root key 15), with its GPU-layer timeline stream (root key 14)
// when the capture has one, into the next CAM report stream.

#include <memory>

#include "analysis/cam/cam_stream_processor.hpp"
#include "analysis/cam/readers.hpp"
#include "analysis/cam/stored_record_cursor.hpp"
#include "core/types/ids.hpp"

namespace vantor::analysis::cam {

// A capture stream's reader as the render-stage walks see it.
class cam_stream_record_cursor_t final : public stored_record_cursor_t {
public:
    explicit cam_stream_record_cursor_t(cam_stream_reader_t& reader) noexcept : reader_(&reader) {}

    bool has_current() const override { return reader_->has_current(); }
    stored_record_t take_current() override
    {
        const auto entry = reader_->current();
        return {entry, reader_->current_record()};
    }
    void advance() override { reader_->advance(); }

private:
    cam_stream_reader_t* reader_;
};

// A render_stage_stream_processor_t. False when the cancellation flag
// stopped the walk; the report stream is completed either way.
bool process_cam_stream(cam_analysis_context_t& analysis_context, vm_uid_t vm_uid, cam_stream_reader_t& perfetto_stream,
                        std::unique_ptr<cam_stream_reader_t>& tessly_stream);

} // namespace vantor::analysis::cam
