#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The members of a tessly TimelineRecord (protos/tessly_timeline.proto) in
// plain types, so that the channel processor needs no protobuf header.
// proto3: a scalar absent from the wire reads 0, false or empty. Enumerated
// fields are open: any number passes through, the processor checks ranges.
// Fields the layer documents by number only are value_<number>.
namespace vantor::ds::tessly_timeline {

struct header_t {
    std::int32_t version = 0; // 0 (version_1) is the only one supported

    friend bool operator==(const header_t&, const header_t&) = default;
};

struct device_metadata_t {
    std::uint64_t value_1 = 0;
    std::uint32_t value_2 = 0;
    std::uint32_t value_3 = 0;
    std::uint32_t value_4 = 0;
    std::uint32_t value_5 = 0;
    std::string name;

    friend bool operator==(const device_metadata_t&, const device_metadata_t&) = default;
};

struct frame_t {
    std::uint64_t frame_id = 0;
    std::uint64_t value_2 = 0;
    std::uint64_t timestamp = 0;

    friend bool operator==(const frame_t&, const frame_t&) = default;
};

struct submit_t {
    std::uint64_t timestamp = 0;
    std::uint64_t value_2 = 0;
    std::uint64_t submit_id = 0;

    friend bool operator==(const submit_t&, const submit_t&) = default;
};

struct renderpass_attachment_t {
    std::int32_t type = 0;   // RenderpassAttachmentType: 0 to 3 known
    std::uint32_t index = 0; // used with type 1 only
    bool value_3 = false;
    bool value_4 = false;
    bool value_5 = false;

    friend bool operator==(const renderpass_attachment_t&, const renderpass_attachment_t&) = default;
};

struct begin_renderpass_t {
    std::uint64_t tag_id = 0;
    std::uint32_t value_2 = 0;
    std::uint32_t value_3 = 0;
    std::uint32_t value_4 = 0; // increased by each continuation of the tag
    std::uint32_t value_5 = 0;
    std::vector<std::string> debug_label;
    std::vector<renderpass_attachment_t> attachments;

    friend bool operator==(const begin_renderpass_t&, const begin_renderpass_t&) = default;
};

struct continue_renderpass_t {
    std::uint64_t tag_id = 0;
    std::uint32_t value_2 = 0;
    std::vector<std::string> debug_label;

    friend bool operator==(const continue_renderpass_t&, const continue_renderpass_t&) = default;
};

// Dispatch and TraceRays share their fields.
struct dispatch_fields_t {
    std::uint64_t tag_id = 0;
    std::int64_t value_2 = 0;
    std::int64_t value_3 = 0;
    std::int64_t value_4 = 0;
    std::vector<std::string> debug_label;

    friend bool operator==(const dispatch_fields_t&, const dispatch_fields_t&) = default;
};

struct dispatch_t : dispatch_fields_t {};
struct trace_rays_t : dispatch_fields_t {};

// The four transfers and builds share their fields; type is the value of
// each one's own enumeration.
struct transfer_fields_t {
    std::uint64_t tag_id = 0;
    std::int64_t value_2 = 0;
    std::int32_t type = 0;
    std::vector<std::string> debug_label;

    friend bool operator==(const transfer_fields_t&, const transfer_fields_t&) = default;
};

struct image_transfer_t : transfer_fields_t {};                  // ImageTransferType 0 to 4
struct buffer_transfer_t : transfer_fields_t {};                 // BufferTransferType 0 to 2
struct acceleration_structure_build_t : transfer_fields_t {};    // 0 to 2
struct acceleration_structure_transfer_t : transfer_fields_t {}; // 0 to 3

// Receives the members of each decoded record in the order of their field
// numbers: header, device metadata, frame, submit, begin and continue render
// pass, dispatch, trace rays, image and buffer transfer, acceleration
// structure build and transfer. A DispatchDataGraph is decoded and dropped.
// The operations are declared in the record's reverse order.
class timeline_record_visitor_t {
public:
    virtual void visit(const acceleration_structure_transfer_t& message) = 0;
    virtual void visit(const acceleration_structure_build_t& message) = 0;
    virtual void visit(const buffer_transfer_t& message) = 0;
    virtual void visit(const image_transfer_t& message) = 0;
    virtual void visit(const trace_rays_t& message) = 0;
    virtual void visit(const dispatch_t& message) = 0;
    virtual void visit(const continue_renderpass_t& message) = 0;
    virtual void visit(const begin_renderpass_t& message) = 0;
    virtual void visit(const submit_t& message) = 0;
    virtual void visit(const frame_t& message) = 0;
    virtual void visit(const device_metadata_t& message) = 0;
    virtual void visit(const header_t& message) = 0;

protected:
    // Never owned through this interface.
    ~timeline_record_visitor_t() = default;
};

} // namespace vantor::ds::tessly_timeline
