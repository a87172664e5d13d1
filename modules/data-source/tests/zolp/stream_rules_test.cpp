/*
 * Pins down the rules that act on a packet's header words and leading fields: where it is routed,
 * whether the stream's version numbers are accepted, and which byte image a huge packet yields.
 * The case tables sit close to both sides of the limits, so a shifted bound shows up as a single
 * traced row. The counter bindings are different: one object runs through the whole test, and
 * later expectations depend on the samples and name packets before them.
 */
#include <gtest/gtest.h>

#include "data-source/zolp/encapsulation/packet_header.hpp"
#include "data-source/zolp/stream_rules.hpp"
#include "testing/zolp_writer.hpp"

namespace vantor::ds::zolp {
namespace {

namespace writer = vantor::testing::zolp;
using encapsulation::header_t;

constexpr auto le = byte_order_t::little_endian;

TEST(zolp_stream_rules, packets_are_routed_by_family_class_type_and_stream)
{
    struct case_t {
        const char* name;
        std::uint32_t identifier;
        std::uint32_t length_word;
        packet_route_t route;
        // For timelines the slot is twice the class plus the stream, so class 1, stream 1 gives 3;
        // the type does not enter into it. Other routes expect 0.
        unsigned slot;
    };
    using enum packet_route_t;
    // Timelines take classes 0 and 1, types 0 to 2 and streams 0 and 1; one step beyond in a
    // single field gives unrecognized_timeline, not drop. Top bits in the length word make a
    // control or timeline packet a drop, while a huge packet keeps its route.
    const case_t cases[] = {
        {"stream info", writer::control_identifier(0), 8, stream_info, 0},
        {"counter names", writer::control_identifier(2), 8, counter_names, 0},
        {"control id 1", writer::control_identifier(1), 8, drop, 0},
        {"identifier byte 1 set", writer::control_identifier(0, 1), 8, drop, 0},
        {"length top bits on control", writer::control_identifier(0), 0x02000008, drop, 0},
        {"cinstr", writer::identifier(1, 0, 0, 0, 0), 8, timeline, 0},
        {"kvirn, type 2", writer::identifier(1, 0, 2, 0, 1), 8, timeline, 1},
        {"class 1 stream 0", writer::identifier(1, 1, 0, 0, 0), 8, timeline, 2},
        {"class 1 stream 1", writer::identifier(1, 1, 1, 0, 1), 8, timeline, 3},
        {"timeline class 2", writer::identifier(1, 2, 0), 8, unrecognized_timeline, 0},
        {"timeline type 3", writer::identifier(1, 0, 3), 8, unrecognized_timeline, 0},
        {"timeline stream 2", writer::identifier(1, 0, 0, 0, 2), 8, unrecognized_timeline, 0},
        {"timeline with top bits", writer::identifier(1, 0, 0), 0x80000008, drop, 0},
        {"hw counters", writer::identifier(3, 0, 0), 14, hw_counters, 0},
        {"hw counters of class 1", writer::identifier(3, 1, 0), 14, drop, 0},
        {"hw counters of stream 1", writer::identifier(3, 0, 0, 0, 1), 14, drop, 0},
        {"huge", writer::identifier(2, 0, 0), 32, huge, 0},
        {"huge whose length fills the top bits", writer::identifier(2, 0, 0), 0xFE000020, huge, 0},
        {"huge of type 1", writer::identifier(2, 0, 1), 32, drop, 0},
        {"family 4", writer::identifier(4, 0, 0), 8, drop, 0},
        {"family 62", writer::identifier(62, 0, 0), 8, drop, 0},
        {"family 63", writer::identifier(63, 0, 0), 8, drop, 0},
        {"family 63 with top bits", writer::identifier(63, 0, 0), 0xFE000000, drop, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto routing = route_packet(header_t(le, c.identifier, c.length_word, 0));
        EXPECT_EQ(routing.route, c.route);
        EXPECT_EQ(routing.stream_slot, c.slot);
    }
}

TEST(zolp_stream_rules, compatibility_values)
{
    struct case_t {
        std::uint32_t tiebreak;
        std::uint32_t version_1;
        std::uint32_t version_2;
        bool accepted;
        // Has two meanings: in an accepted row the tiebreak the verdict carries, in a refused row
        // the highest supported number.
        std::uint32_t kept_or_supported;
        std::uint32_t received;
    };
    // Refused rows report in two scales. A bad tiebreak is reported as it came, against 5; a bad
    // version is reported shifted right by 22 bits, against 1, so 0x800000 gives 2 and 0x3FFFFF
    // gives 0. The upper bound is tighter than the shift suggests: 0x7FF3FF passes, 0x7FF400 is
    // refused although it also shifts to 1. A tiebreak of 4 is kept as 0x1000000, which is 4
    // shifted left by 22.
    const case_t cases[] = {
        {0, 0x400000, 0x400000, true, 0, 0},
        {4, 0x400000, 0x400000, true, 0x1000000, 0},
        {0x1400000, 0x400000, 0x400000, true, 0x1400000, 0},
        {0x17FF3FF, 0x7FF3FF, 0x7FF3FF, true, 0x17FF3FF, 0},
        {5, 0x400000, 0x400000, false, 5, 5},
        {0x13FFFFF, 0x400000, 0x400000, false, 5, 0x13FFFFF},
        {0x17FF400, 0x400000, 0x400000, false, 5, 0x17FF400},
        {0x1800000, 0x400000, 0x400000, false, 5, 25165824},
        {0, 0x800000, 0x400000, false, 1, 2},
        {0, 0x7FF400, 0x400000, false, 1, 1},
        {0, 0x3FFFFF, 0x400000, false, 1, 0},
        {0, 0x400000, 0x800000, false, 1, 2},
        // The tiebreak is checked first.
        {5, 0x800000, 0x800000, false, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.tiebreak << " " << c.version_1 << " " << c.version_2);
        encapsulation::stream_info_packet_t info;
        info.compatibility_tiebreak = c.tiebreak;
        info.compatibility_version_1 = c.version_1;
        info.compatibility_version_2 = c.version_2;
        const compatibility_t verdict = check_compatibility(info);
        EXPECT_EQ(verdict.accepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(verdict.tiebreak, c.kept_or_supported);
        } else {
            EXPECT_EQ(verdict.supported, c.kept_or_supported);
            EXPECT_EQ(verdict.received, c.received);
        }
    }
    EXPECT_EQ(mapping_level(0x1000000), 4u);
    EXPECT_EQ(mapping_level(0x1400000), 5u);
    EXPECT_FALSE(is_newer_protocol(0x7FFFFF));
    EXPECT_TRUE(is_newer_protocol(0x800000));
}

TEST(zolp_stream_rules, warning_texts)
{
    // 25165824 is 0x1800000, a tiebreak refused in the compatibility table; the text prints it in
    // decimal.
    const warning_t discard = discard_warning(5, 25165824);
    EXPECT_EQ(discard.title, "Protocol Error");
    EXPECT_EQ(discard.text, "Discarding Dulra Tolbrin data, the highest supported compatibility tiebreak is 5 but "
                            "received 25165824. To resolve, please upgrade to the latest version of Vantor.");
    EXPECT_EQ(discard.category, warning_category_t::dovek_protocol);
    EXPECT_EQ(discard.severity, warning_severity_t::high);
    EXPECT_EQ(unrecognized_streams_warning(),
              (warning_t{"Protocol Error", "Discarding unrecognized Dulra Tolbrin streams",
                         warning_category_t::dovek_protocol, warning_severity_t::high}));
}

TEST(zolp_stream_rules, gpu1_image_of_a_huge_packet)
{
    // The head bytes count up from 0x01 to 0x15 in output order, so a swapped field or byte order
    // shows at once. head_u16_8_high fills bytes 8 and 9, low byte first, and three zero bytes
    // follow head_byte_12.
    encapsulation::huge_packet_t packet;
    packet.head_u16_8_high = 0x0201;
    packet.head_u16_8_low = 0x0403;
    packet.head_byte_12 = 0x05;
    packet.head_word_16 = 0x09080706;
    packet.head_word_20 = 0x0D0C0B0A;
    packet.head_word_24 = 0x11100F0E;
    packet.head_word_28 = 0x15141312;
    const std::vector<std::uint8_t> exact{0x47, 0x50, 0x55, 0x31, 0x18, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03,
                                          0x04, 0x05, 0x00, 0x00, 0x00, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                          0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    EXPECT_EQ(gpu1_image(packet), exact);
    // The payload goes after the 32 head bytes, and the head stays as it was without one.
    packet.payload = {0xEE, 0xFF};
    auto with_payload = exact;
    with_payload.insert(with_payload.end(), {0xEE, 0xFF});
    EXPECT_EQ(gpu1_image(packet), with_payload);
}

encapsulation::counter_names_packet_t names(std::initializer_list<std::pair<const std::uint16_t, std::string>> list)
{
    encapsulation::counter_names_packet_t packet;
    packet.names = list;
    return packet;
}

TEST(zolp_stream_rules, hw_counter_bindings)
{
    hw_counter_bindings_t bindings;
    bindings.add_configured_counter("KOV_Dulra-GPU_ACTIVE", 10);
    bindings.add_configured_counter("KOV_Dulra-JS0_ACTIVE", 11);
    bindings.add_configured_counter("KOV_Dulra-JS0_ACTIVE", 12); // the later counter wins
    bindings.add_configured_counter("KOV_Other-GPU_ACTIVE", 13);
    bindings.add_configured_counter("GPU_ACTIVE", 14);

    // Unbound ids report nothing, also when named only after their samples.
    EXPECT_FALSE(bindings.sample(1, 5));
    bindings.apply(names({{1, "GPU_ACTIVE"}, {2, "JS0_ACTIVE"}, {3, "UNKNOWN"}}));
    EXPECT_FALSE(bindings.sample(3, 5));

    using sample_t = hw_counter_bindings_t::sample_t;
    const auto value_of = [&](std::uint16_t id, std::uint32_t raw) {
        const auto sample = bindings.sample(id, raw);
        EXPECT_TRUE(sample);
        // EXPECT_TRUE lets the test go on, so a missing sample needs a fallback; dereferencing the
        // empty optional would be undefined.
        return sample ? *sample : sample_t{0, 0x7FFFFFFF};
    };
    // The first sample after a binding gives 0 whatever its raw value, and the refused sample of 5
    // above does not use that up. Later ones give the raw number, not a difference: 9 after 7 is
    // 9. It is read as signed 32 bits, so 0xFFFFFFFF becomes -1.
    EXPECT_EQ(value_of(1, 7).value, 0);
    EXPECT_EQ(value_of(1, 9).value, 9);
    EXPECT_EQ(value_of(1, 0xFFFFFFFF).value, -1);
    EXPECT_EQ(value_of(2, 3).counter_key, 12u);

    // An unknown name keeps the id's binding; a known one binds it afresh.
    bindings.apply(names({{1, "NOT_CONFIGURED"}}));
    // Getting 4 and not 0 shows that the binding was kept, not restarted.
    EXPECT_EQ(value_of(1, 4).value, 4);
    bindings.apply(names({{1, "JS0_ACTIVE"}}));
    // Both fields come from one sample, because a second call would no longer be the first after
    // the binding.
    const sample_t rebound = value_of(1, 4);
    EXPECT_EQ(rebound.counter_key, 12u);
    EXPECT_EQ(rebound.value, 0);
}

} // namespace
} // namespace vantor::ds::zolp
