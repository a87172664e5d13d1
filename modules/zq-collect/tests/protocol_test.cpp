/*
 * Pins the wire format of the protocol messages by building or parsing them with the generated
 * protobuf classes and comparing them with byte strings written out by hand. A changed field
 * number, type or presence rule in the schema therefore shows up as a byte mismatch. Two helpers
 * do the shared work: one turns a list of numbers into a byte string, the other serialises a
 * message. Further tests cover unknown fields, names read through descriptors, and the log record
 * for invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.hpp"
#include "protos/protocol.pb.h"
#include "recording_log_sink.hpp"
#include "zq-collect/protocol/protobuf_log.hpp"

namespace halprof::protocol::messages {
namespace {

std::string bytes(std::initializer_list<unsigned> values)
{
    std::string text;
    for (const unsigned value : values) {
        // Appending char by char keeps zero bytes, at which a plain C string would end. Values
        // must fit in one byte, because the cast drops higher bits.
        text += static_cast<char>(value);
    }
    return text;
}

template <typename message_t>
std::string serialised(const message_t& message)
{
    std::string out;
    // A non-fatal check, because gtest's ASSERT macros work only in functions that return void.
    EXPECT_TRUE(message.SerializeToString(&out));
    return out;
}

TEST(protocol_messages, fixed_encodings)
{
    RequestPacket version_request;
    version_request.set_sequence(5);
    version_request.mutable_get_version();

    ResponsePacket version_response;
    version_response.set_sequence(5);
    version_response.mutable_get_version()->set_protocol_version("1.0.0");

    ResponsePacket stopped;
    stopped.mutable_stop_session()->set_status(RESPONSE_STATUS_OK);
    ResponsePacket stop_unknown;
    // The default status is left off the wire, so only the empty submessage remains (0x2a 0x00). A
    // sequence has explicit presence, so a sequence set to 0 is still written as 0x08 0x00.
    stop_unknown.mutable_stop_session()->set_status(RESPONSE_STATUS_UNKNOWN);

    ResponsePacket error;
    error.mutable_protocol_error();

    RequestPacket sequence_zero;
    sequence_zero.set_sequence(0);

    struct case_t {
        // Message is abstract, so rows hold a reference. The temporary RequestPacket() in the last
        // row lives as long as the array because the braces bind it directly to this member.
        const google::protobuf::Message& message;
        std::string expected;
    };
    const case_t cases[] = {
        {version_request, bytes({0x08, 0x05, 0x3a, 0x00})},
        {version_response, bytes({0x08, 0x05, 0x3a, 0x07, 0x0a, 0x05, '1', '.', '0', '.', '0'})},
        {stopped, bytes({0x2a, 0x02, 0x08, 0x01})},
        {stop_unknown, bytes({0x2a, 0x00})},
        {error, bytes({0x9a, 0x06, 0x00})}, // field 99, length-delimited
        {sequence_zero, bytes({0x08, 0x00})},
        {RequestPacket(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialised(c.message), c.expected) << c.message.GetTypeName();
    }
}

TEST(protocol_messages, parse_fixed_encodings)
{
    RequestPacket request;
    ASSERT_TRUE(request.ParseFromString(bytes({0x08, 0x05, 0x3a, 0x00})));
    EXPECT_TRUE(request.has_sequence());
    EXPECT_EQ(request.sequence(), 5u);
    EXPECT_EQ(request.request_case(), RequestPacket::kGetVersion);

    ResponsePacket response;
    ASSERT_TRUE(response.ParseFromString(bytes({0x08, 0x05, 0x3a, 0x07, 0x0a, 0x05, '1', '.', '0', '.', '0'})));
    EXPECT_EQ(response.response_case(), ResponsePacket::kGetVersion);
    EXPECT_EQ(response.get_version().protocol_version(), "1.0.0");

    // Parsing clears the reused message first, so the sequence 5 from the bytes above must be gone
    // afterwards.
    ASSERT_TRUE(response.ParseFromString(bytes({0x2a, 0x02, 0x08, 0x01})));
    EXPECT_FALSE(response.has_sequence());
    EXPECT_EQ(response.stop_session().status(), RESPONSE_STATUS_OK);

    // The oneof member that comes last on the wire wins.
    ASSERT_TRUE(request.ParseFromString(bytes({0x08, 0x01, 0x3a, 0x00, 0x32, 0x00})));
    // Tag 0x3a is field 7 and tag 0x32 is field 6, so reading the second clears the first.
    EXPECT_EQ(request.request_case(), RequestPacket::kGetProgress);
}

TEST(protocol_messages, unknown_fields_and_enum_values_survive)
{
    // StopSessionResponse status 7 inside a packet, followed by field 500
    // (varint 9), which the schema does not define.
    const std::string packet = bytes({0x2a, 0x02, 0x08, 0x07, 0xa0, 0x1f, 0x09});
    ResponsePacket response;
    ASSERT_TRUE(response.ParseFromString(packet));
    EXPECT_EQ(static_cast<int>(response.stop_session().status()), 7);
    EXPECT_EQ(serialised(response), packet);

    // AdviceAction starts at 2: a field 1 is carried along.
    const std::string action = bytes({0x0a, 0x01, 'x', 0x12, 0x01, 'k'});
    AdviceAction advice_action;
    ASSERT_TRUE(advice_action.ParseFromString(action));
    EXPECT_EQ(advice_action.key(), "k");
    // Known fields are written before unknown ones, so field 2 moves ahead of field 1: no data is
    // lost, but the bytes differ from the input.
    EXPECT_EQ(serialised(advice_action), bytes({0x12, 0x01, 'k', 0x0a, 0x01, 'x'}));

    // The last of two environment entries with one key is kept.
    Launch launch;
    ASSERT_TRUE(launch.ParseFromString(
        bytes({0x1a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'a', 0x1a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'b'})));
    ASSERT_EQ(launch.environment().size(), 1u);
    EXPECT_EQ(launch.environment().at("k"), "b");
}

TEST(protocol_messages, system_wide_keeps_its_schema_name)
{
    // Looked up by number because the generated accessors use lower case, so only the descriptor
    // shows the capital W.
    const auto* field = ProfilingSession::descriptor()->FindFieldByNumber(3);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), "system_Wide");
    EXPECT_EQ(field->full_name(), "halprof.protocol.messages.ProfilingSession.system_Wide");
    EXPECT_EQ(ProfilingSession::descriptor()->file()->name(), "protos/profiling_session.proto");
    EXPECT_EQ(ResponsePacket::descriptor()->FindFieldByName("protocol_error")->number(), 99);
    EXPECT_EQ(RequestPacket::descriptor()->FindFieldByName("get_process_list")->number(), 9);
    EXPECT_EQ(ResponsePacket::descriptor()->FindFieldByName("get_process_list")->number(), 8);
}

TEST(protocol_messages, invalid_utf8_is_logged_once_at_error_level)
{
    const vantor::testing::recording_log_sink_t sink;
    install_protobuf_log_handler();

    ProcessInfo info;
    info.set_name("\xff");
    const std::string out = serialised(info);
    EXPECT_EQ(out, bytes({0x12, 0x01, 0xff})); // written anyway

    // Taken before the parse below, so the count covers the serialisation alone.
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, vantor::logging::log_level_t::error);
    EXPECT_NE(records[0].text.find("halprof.protocol.messages.ProcessInfo.name"), std::string::npos) << records[0].text;

    ProcessInfo parsed;
    EXPECT_FALSE(parsed.ParseFromString(out)); // and refused when read
}

} // namespace
} // namespace halprof::protocol::messages
