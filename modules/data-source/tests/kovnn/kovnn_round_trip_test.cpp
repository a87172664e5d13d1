/*
 * Checks that a timeline gives the same drawing whether it travels as KovNN packets or is told to
 * the entity model directly. One list of facts feeds both ways: encode writes it as a channel that
 * channel_t decodes, and apply makes the matching model calls. Each side draws into its own
 * recording_renderer_t, and the recorded lines must agree in content and order. Since both sides
 * could share a mistake, printed entities and single drawing calls are also compared with text
 * worked out from the facts.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "data-source/kovnn/entitymodel/entity_model.hpp"
#include "kovnn/kovnn_channel.hpp"
#include "testing/kovnn_writer.hpp"

namespace vantor::ds::kovnn {
namespace {

namespace writer = vantor::testing::kovnn;
using entitymodel::entity_type_t;
using testing::channel_t;
using testing::recording_renderer_t;

// One fact of a timeline, as the runtime states it.
struct declare_t {
    std::uint64_t guid;
    std::string type;
};
// The kinds used here are name, processId and backendId; the value is text even for a process id.
struct property_t {
    std::uint64_t guid;
    std::string kind;
    std::string value;
};
// Direction matters: from is the parent of a child, the source of a connection, or the network or
// workload that to is an execution of.
struct link_t {
    std::string kind;
    std::uint64_t from;
    std::uint64_t to;
};
// A true start marks the start of the entity and false its end; a timestamp of 1'000 prints as
// 0.000001000.
struct lifecycle_t {
    bool start;
    std::uint64_t guid;
    std::uint64_t timestamp;
};
using fact_t = std::variant<declare_t, property_t, link_t, lifecycle_t>;

// Two networks: "vision" with layers conv (into pool, and into itself),
// pool and an unnamed one, workloads on two backends, two inferences; and
// "speech", whose name comes after its start and which ends after its one
// inference.
std::vector<fact_t> timeline()
{
    // The process id carries a plus sign that parsing drops: it is printed and drawn as 4242.
    std::vector<fact_t> facts{
        declare_t{100, "network"},
        property_t{100, "name", "vision"},
        property_t{100, "processId", "+4242"},
        lifecycle_t{true, 100, 1'000},
    };
    // A layer's workload has the layer's guid plus 1, which gives 111, 121 and 131; the inference
    // loop below lists these numbers again and must stay in step.
    const std::vector<std::pair<std::uint64_t, std::string>> layers{{110, "conv"}, {120, "pool"}, {130, ""}};
    for (const auto& [layer, name] : layers) {
        facts.push_back(declare_t{layer, "layer"});
        // The unnamed layer gets no name fact at all, rather than an empty one, and is drawn as
        // layer(130).
        if (!name.empty()) {
            facts.push_back(property_t{layer, "name", name});
        }
        facts.push_back(link_t{"child", 100, layer});
        facts.push_back(declare_t{layer + 1, "workload"});
        facts.push_back(property_t{layer + 1, "backendId", layer == 120 ? "CpuAcc" : "GpuAcc"});
        facts.push_back(link_t{"child", layer, layer + 1});
    }
    facts.push_back(link_t{"connection", 110, 120});
    facts.push_back(link_t{"connection", 110, 110});
    facts.push_back(link_t{"connection", 120, 130});
    for (const std::uint64_t inference : {200, 300}) {
        // Inference 200 runs from 2000 to 2500 and inference 300 from 3000 to 3500, so the two do
        // not overlap.
        const std::uint64_t base = inference * 10;
        facts.push_back(declare_t{inference, "inference"});
        facts.push_back(property_t{inference, "name", "run " + std::to_string(inference)});
        facts.push_back(link_t{"execution_of", 100, inference});
        facts.push_back(lifecycle_t{true, inference, base});
        for (const std::uint64_t workload : {111, 121, 131}) {
            // The sums stay clear of the other guids: 311, 321 and 331 for inference 200, then
            // 411, 421 and 431 for 300.
            const std::uint64_t execution = inference + workload;
            facts.push_back(declare_t{execution, "workload_execution"});
            facts.push_back(link_t{"execution_of", workload, execution});
            facts.push_back(link_t{"child", inference, execution});
            // Workload 111 in inference 200 runs from 2111 to 2116 and workload 121 from 2121, so
            // executions follow one another without overlap.
            facts.push_back(lifecycle_t{true, execution, base + workload});
            facts.push_back(lifecycle_t{false, execution, base + workload + 5});
        }
        facts.push_back(lifecycle_t{false, inference, base + 500});
    }
    const std::vector<fact_t> speech{
        declare_t{500, "network"},
        property_t{500, "processId", "-7"},
        lifecycle_t{true, 500, 9'000},
        property_t{500, "name", "speech"},
        declare_t{510, "layer"},
        link_t{"child", 500, 510},
        declare_t{511, "workload"},
        property_t{511, "backendId", "NpuAcc"},
        link_t{"child", 510, 511},
        declare_t{520, "inference"},
        link_t{"execution_of", 500, 520},
        lifecycle_t{true, 520, 9'100},
        declare_t{530, "workload_execution"},
        link_t{"execution_of", 511, 530},
        link_t{"child", 520, 530},
        lifecycle_t{true, 530, 9'110},
        lifecycle_t{false, 530, 9'120},
        lifecycle_t{false, 520, 9'200},
        lifecycle_t{false, 500, 9'300},
    };
    // Speech joins the same timeline last, so its uids carry on from those of vision, which is
    // still there when speech ends.
    facts.insert(facts.end(), speech.begin(), speech.end());
    return facts;
}

// The facts as packets: all in one, or one packet for each fact.
std::vector<writer::bytes_t> encode(const std::vector<fact_t>& facts, std::uint8_t thread_id_size, bool packet_per_fact)
{
    writer::timeline_facts_t out(thread_id_size);
    // A fact type without a branch would be dropped silently here and in apply, so a new
    // alternative of fact_t needs one in both.
    for (const auto& fact : facts) {
        if (const auto* declare = std::get_if<declare_t>(&fact)) {
            out.declare(declare->guid, declare->type);
        } else if (const auto* property = std::get_if<property_t>(&fact)) {
            out.property(property->guid, property->kind, property->value);
        } else if (const auto* link = std::get_if<link_t>(&fact)) {
            out.link(link->kind, link->from, link->to);
        } else if (const auto* lifecycle = std::get_if<lifecycle_t>(&fact)) {
            lifecycle->start ? out.start(lifecycle->guid, lifecycle->timestamp)
                             : out.end(lifecycle->guid, lifecycle->timestamp);
        }
        // Facts that refer to each other now land in different packets, so the decode has to keep
        // its state from one packet to the next.
        if (packet_per_fact) {
            out.next_packet();
        }
    }
    return out.channel();
}

// The same facts told to the model directly, without the stream.
void apply(entitymodel::entity_model_t& model, const std::vector<fact_t>& facts)
{
    for (const auto& fact : facts) {
        if (const auto* declare = std::get_if<declare_t>(&fact)) {
            // A declaration takes two calls: the entity is set to none first and then to the type
            // read from the text.
            model.set_entity_type(declare->guid, entity_type_t::none);
            model.set_entity_type(declare->guid, entity_type_from_text(declare->type));
        } else if (const auto* property = std::get_if<property_t>(&fact)) {
            if (property->kind == "name") {
                model.set_entity_name(property->guid, property->value);
            } else if (property->kind == "backendId") {
                model.set_entity_backend_id(property->guid, property->value);
            } else {
                // Any kind other than name and backendId ends up here and is parsed as a process
                // id, so a new property kind needs its own branch above.
                model.set_entity_process_id(property->guid, parse_process_id(property->value));
            }
        } else if (const auto* link = std::get_if<link_t>(&fact)) {
            if (link->kind == "child") {
                model.add_child(link->from, link->to);
            } else if (link->kind == "connection") {
                model.add_connection(link->from, link->to);
            } else {
                // Likewise the last link kind left over, with no check of its text.
                model.add_execution_of(link->from, link->to);
            }
        } else if (const auto* lifecycle = std::get_if<lifecycle_t>(&fact)) {
            lifecycle->start ? model.start_entity(lifecycle->guid, lifecycle->timestamp)
                             : model.end_entity(lifecycle->guid, lifecycle->timestamp);
        }
    }
}

TEST(kovnn_round_trip, facts_to_packets_to_entities_and_drawing)
{
    const auto facts = timeline();
    // Declared outside the block, so the recording outlives the model that draws into it.
    recording_renderer_t direct;
    {
        entitymodel::entity_model_t model(direct);
        apply(model, facts);
    }
    for (const std::uint8_t thread_id_size : {4, 8}) {
        for (const bool packet_per_fact : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "thread-id size " << int{thread_id_size} << ", packet per fact " << packet_per_fact);
            // Each combination gets a fresh channel, so uids start from 1 again and the recordings
            // can be compared line by line.
            channel_t channel;
            channel.feed(encode(facts, thread_id_size, packet_per_fact));
            // The recordings hold uid allocations too, so both ways must also ask for uids in the
            // same order.
            EXPECT_EQ(channel.renderer.calls, direct.calls);

            // Vision has no end fact, so it stays in the model and prints only a start.
            EXPECT_EQ(channel.print(100), "network { 100, name=vision, tid=4242, start_timestamp={0.000001000} }");
            EXPECT_EQ(channel.print(130), "layer { 130, name= }");
            // A workload without a name is named after its backend, while the unnamed layer above
            // prints an empty name.
            EXPECT_EQ(channel.print(121), "workload { 121, name=workload:CpuAcc, backend_id=CpuAcc }");
            EXPECT_EQ(channel.print(300),
                      "inference { 300, name=run 300, start_timestamp={0.000003000}, end_timestamp={0.000003500} }");
            // Guid 431 is 300 + 131; it starts at 3000 + 131 = 3131 and ends 5 later.
            EXPECT_EQ(channel.print(431), "workload_execution { 431, name=, start_timestamp={0.000003131}, "
                                          "end_timestamp={0.000003136} }");
            EXPECT_EQ(channel.print(500), ""); // ended: gone with its entities
            EXPECT_EQ(channel.print(530), "");
        }
    }

    // What the facts say, read back from the drawing.
    const auto has = [&](const std::string& call) {
        // Matches a whole recorded line anywhere in the list; the order was already compared
        // above.
        return std::find(direct.calls.begin(), direct.calls.end(), call) != direct.calls.end();
    };
    EXPECT_TRUE(has("define_view(4242, 1000)"));
    EXPECT_TRUE(has("define_track(4242, 1000, -1, 1, vision)"));
    EXPECT_TRUE(has("define_track(4242, 1000, 1, 2, conv)"));
    EXPECT_TRUE(has("define_track(4242, 1000, 1, 6, layer(130))"));
    EXPECT_TRUE(has("start_job(4242, 2000, 1, 1, run 200)"));
    // conv's own connection makes its job depend on itself; pool on conv.
    EXPECT_TRUE(has("add_job(4242, 2111, 2116, 2, 5, Job of layer:conv, [1, 5])"));
    // Pool's job 6 waits for the inference's job 1 and, through the connection from conv, for
    // conv's job 5. In the same way job 7 of layer 130 waits for pool's job 6.
    EXPECT_TRUE(has("add_job(4242, 2121, 2126, 4, 6, Job of layer:pool, [1, 5])"));
    EXPECT_TRUE(has("add_job(4242, 2131, 2136, 6, 7, Job of layer:layer(130), [1, 6])"));
    // speech is drawn when its name arrives after process id and start.
    EXPECT_TRUE(has("define_view(4294967289, 9000)"));
    // The process id -7 becomes 2^32 - 7 = 4294967289 as an unsigned 32-bit number.
    EXPECT_TRUE(has("define_track(4294967289, 9000, -1, 8, speech)"));
    // This layer has no connection, so only the inference's job is listed. The two vision
    // inferences take 7 job uids each, 1 to 14, which makes this one 15.
    EXPECT_TRUE(has("add_job(4294967289, 9110, 9120, 9, 17, Job of layer:layer(510), [15])"));
}

} // namespace
} // namespace vantor::ds::kovnn
