#include "analysis/cam/hw_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "assertion_text.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::analysis::cam {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using testing::assertion_text_of;

const std::string short_chunk = "failed to unpack value; chunk too short";

TEST(hw_records, decode_the_perfetto_definitions_and_events)
{
    // device 1, gpu_id -1, family 6
    const hw_device_record_t device = decode_hw_device(bytes_t{0x01, 0x7F, 0x06, 0xAA});
    EXPECT_EQ(device.uid, 1U);
    EXPECT_EQ(device.gpu_id, -1);
    EXPECT_EQ(device.gpu_family, 6);

    // context 2 of device 1, pid 4294967295 (as a sign-extended -1), context 0x80, Vulkan
    const hw_context_record_t context = decode_hw_context(bytes_t{0x02, 0x01, 0x7F, 0x80, 0x01, 0x02});
    EXPECT_EQ(context.pid, 4294967295U);
    EXPECT_EQ(context.context, 0x80U);
    EXPECT_EQ(context.api, graphics_api_t::vulkan);

    // queue 3 of context 2, iid 5, type 7, a name cut short takes what remains
    const hw_queue_record_t queue = decode_hw_queue(bytes_t{0x03, 0x02, 0x05, 0x07, 0x05, 'g', 'f', 'x'});
    EXPECT_EQ(queue.uid, 3U);
    EXPECT_EQ(queue.queue_type, 7);
    EXPECT_EQ(queue.name, "gfx");

    const bytes_t event_bytes{0x00, 0x32, 0x03, 0x11, 0x01, 0x09, 0x00, 0x01, 0x10, 0x01,
                              0x7F, 0x02, 0x02, 't',  '5',  0x01, 'x',  0x01, 0x03};
    const hw_event_record_t event = decode_hw_event(event_bytes);
    EXPECT_EQ(event.duration, 50);
    EXPECT_EQ(event.queue_uid, 3U);
    EXPECT_EQ(event.submission_id, 17U);
    EXPECT_EQ(event.sequence_id, 1U);
    EXPECT_EQ(event.event_id, 9U);
    EXPECT_EQ(event.render_target_handle, std::nullopt);
    EXPECT_EQ(event.render_pass_handle, 0x10U);
    EXPECT_EQ(event.command_buffer_handle, 0xFFFFFFFFFFFFFFFFU);
    EXPECT_EQ(event.labels, (std::vector<std::string>{"t5", "x"}));
    EXPECT_EQ(event.stage, 3U);

    // Every cut of the event but inside its last field fails as a short
    // chunk; the tag must be 0.
    for (std::size_t cut = 0; cut + 1 < event_bytes.size(); ++cut) {
        const bytes_t cut_bytes(event_bytes.begin(), event_bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(assertion_text_of([&] { decode_hw_event(cut_bytes); }), short_chunk) << cut;
    }
    EXPECT_EQ(assertion_text_of([&] { decode_hw_event(bytes_t{0x01}); }), "Invalid index for tag list");
}

TEST(hw_records, damaged_fields_raise_only_the_codec_texts)
{
    struct case_t {
        bytes_t bytes;
        std::string message;
    };
    const std::vector<case_t> cases{
        {{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         "failed to unpack value; invalid encoding"},
        // a label count of 2^62
        {{0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0,
          0x00},
         short_chunk},
        // a flag byte that runs past the end
        {{0x00, 0x01, 0x01, 0x01, 0x01, 0x01}, short_chunk},
    };
    for (const case_t& c : cases) {
        testing::allocation_guard_t guard;
        EXPECT_EQ(assertion_text_of([&] { decode_hw_event(c.bytes); }), c.message);
        EXPECT_LT(guard.largest_allocation(), std::size_t{1} << 16);
    }
    // Every cut of a definition fails as a short chunk, but a cut inside the
    // queue's name, which takes what remains.
    const bytes_t device{0x01, 0x7F, 0x06};
    const bytes_t context{0x02, 0x01, 0x80, 0x01, 0x80, 0x01, 0x02};
    const bytes_t queue{0x03, 0x02, 0x05, 0x07, 0x03, 'g', 'f', 'x'};
    for (std::size_t cut = 0; cut < context.size(); ++cut) {
        if (cut < device.size()) {
            EXPECT_EQ(assertion_text_of([&] { decode_hw_device({device.data(), cut}); }), short_chunk) << cut;
        }
        EXPECT_EQ(assertion_text_of([&] { decode_hw_context({context.data(), cut}); }), short_chunk) << cut;
    }
    for (std::size_t cut = 0; cut <= queue.size(); ++cut) {
        const std::string text = assertion_text_of([&] { decode_hw_queue({queue.data(), cut}); });
        EXPECT_EQ(text, cut < 5 ? short_chunk : "") << cut;
    }
    EXPECT_EQ(decode_hw_queue({queue.data(), 6}).name, "g");
}

} // namespace
} // namespace vantor::analysis::cam
