/*
 * Takes the entity model through a network's life, from typing, naming and linking to start and
 * end, and compares what it draws with exact lists of renderer calls. Facts go in either as
 * packets fed to a channel_t or as direct calls on an entity_model_t with a recording_renderer_t.
 * Entities are known by guid, while tracks and jobs carry uids counted separately from 1, so the
 * expected numbers depend on the order in which a test introduces its entities. An inference or
 * execution has to be linked before it starts and started before it ends. The jobs of the layers
 * are drawn when their inference ends.
 */
#include "data-source/kovnn/entitymodel/entity_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "assertion_text.hpp"
#include "kovnn/kovnn_channel.hpp"
#include "testing/kovnn_writer.hpp"

namespace vantor::ds::kovnn::entitymodel {
namespace {

namespace writer = vantor::testing::kovnn;
using kovnn::testing::channel_t;
using kovnn::testing::kovnn_failure_of;
using kovnn::testing::recording_renderer_t;
using strings_t = std::vector<std::string>;

// An empty string means that the model has no entity for the guid, since nothing is written then.
// Tests use this to show that an entity is gone.
std::string printed(const entity_model_t& model, std::uint64_t guid)
{
    std::ostringstream out;
    if (const auto entity = model.find_entity(guid)) {
        out << *entity;
    }
    return out.str();
}

// The example of one inference of a one-layer network, as packets through
// the real framing and consumer.
writer::timeline_facts_t one_inference_facts()
{
    writer::timeline_facts_t facts(8);
    facts.declare(1, "network").name(1, "net").process_id(1, "100").start(1, 10);
    facts.declare(2, "layer").name(2, "conv").link("child", 1, 2);
    facts.next_packet().declare(3, "workload").backend_id(3, "GPU").link("child", 2, 3);
    // The inference joins its network before it starts, because a start without a network is
    // refused. The execution below follows the same rule with its workload.
    facts.declare(4, "inference").link("execution_of", 1, 4).start(4, 20);
    facts.next_packet().declare(5, "workload_execution").link("execution_of", 3, 5).link("child", 4, 5);
    // Execution 5 has to end before inference 4 does: the inference's end works out the span of
    // the layer's job and asserts that its executions have an end timestamp.
    facts.start(5, 21).end(5, 29).end(4, 50);
    return facts;
}

TEST(kovnn_entity_model, worked_example_call_for_call)
{
    channel_t channel;
    channel.feed(one_inference_facts().channel());
    // Track uids follow the typing order: network 1, layer 2, workload 3, and each track names its
    // parent's uid, with -1 for the network. Jobs 1 and 2 are the inference and the execution. Job
    // 3 is the layer's, drawn only when the inference ends at 50, with the span 21 to 29 of its
    // execution and a dependency on job 1. The stop of job 2 at 29 is held back until then too, so
    // it comes after the stop at 50.
    const strings_t expected{
        "next_track_uid -> 1",
        "define_view(100, 10)",
        "define_track(100, 10, -1, 1, net)",
        "next_track_uid -> 2",
        "define_track(100, 10, 1, 2, conv)",
        "next_track_uid -> 3",
        "define_track(100, 10, 2, 3, workload:GPU)",
        "next_job_uid -> 1",
        "start_job(100, 20, 1, 1, inference(4))",
        "next_job_uid -> 2",
        "start_job(100, 21, 3, 2, execution(5))",
        "stop_job(100, 50, 1)",
        "next_job_uid -> 3",
        "add_job(100, 21, 29, 2, 3, Job of layer:conv, [1])",
        "add_job_dependency(100, 29, 2, 3)",
        "stop_job(100, 29, 2)",
    };
    EXPECT_EQ(channel.renderer.calls, expected);
    // Timestamps go in as nanoseconds and are printed as seconds with nine decimals, so 10 becomes
    // 0.000000010.
    EXPECT_EQ(channel.print(1), "network { 1, name=net, tid=100, start_timestamp={0.000000010} }");
    EXPECT_EQ(channel.print(4), "inference { 4, name=, start_timestamp={0.000000020}, end_timestamp={0.000000050} }");
    EXPECT_EQ(channel.print(5),
              "workload_execution { 5, name=, start_timestamp={0.000000021}, end_timestamp={0.000000029} }");
    EXPECT_EQ(channel.print(3), "workload { 3, name=workload:GPU, backend_id=GPU }");
}

TEST(kovnn_entity_model, network_defined_once_in_every_order_of_name_process_id_and_start)
{
    // The order must start sorted, because next_permutation stops after the last arrangement in
    // sorted order. From 0, 1, 2 it goes through all 3! = 6, which the count at the end confirms.
    std::array<int, 3> order{0, 1, 2};
    int orders = 0;
    do {
        channel_t channel;
        writer::timeline_facts_t facts(4);
        facts.declare(9, "network");
        for (const int fact : order) {
            // Each fact gets a packet of its own, so the renderer can be looked at between any two
            // of them. Nothing may be drawn while one of the three facts is still to come.
            facts.next_packet();
            if (fact == 0) {
                facts.name(9, "r\xC3\xA9seau"); // UTF-8, shown as sent
            } else if (fact == 1) {
                facts.process_id(9, "77");
            } else {
                facts.start(9, 1'500'000'000);
            }
        }
        const auto frames = facts.channel();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            channel.feed(frames[i]);
            const bool last = i + 1 == frames.size();
            const strings_t expected =
                last ? strings_t{"define_view(77, 1500000000)", "define_track(77, 1500000000, -1, 1, r\xC3\xA9seau)"}
                     : strings_t{};
            // Uses events() and not calls, because the network takes its track uid as soon as it
            // is typed. That request is in calls, but events() leaves it out and stays empty until
            // something is drawn.
            EXPECT_EQ(channel.renderer.events(), expected) << order[0] << order[1] << order[2] << " frame " << i;
        }
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 6);
}

TEST(kovnn_entity_model, display_names)
{
    // A name with nothing visible in it, here empty or made of spaces and control characters,
    // gives way to the kind and guid, as in network(4096). Other names are kept byte for byte: " a
    // " is not trimmed and 0x7F counts as visible. So do the UTF-8 bytes from 0x80 up, which are
    // negative where char is signed and would look blank in a plain comparison with a space.
    const std::vector<std::tuple<std::string, std::string>> cases{
        {"net", "net"},           {"", "network(4096)"}, {"   \t\n", "network(4096)"},  {"\x7F", "\x7F"},
        {"\xC3\xA9", "\xC3\xA9"}, {" a ", " a "},        {"\x01\x20", "network(4096)"},
    };
    for (const auto& [name, shown] : cases) {
        EXPECT_EQ(display_name(name, "network", 4096), shown);
    }

    recording_renderer_t renderer;
    entity_model_t model(renderer);
    const std::vector<std::pair<std::string, std::string>> workloads{{"GPU", "workload:GPU"},
                                                                     {"   ", "workload:unknown"},
                                                                     {"", "workload:unknown"},
                                                                     {"\xE2\x82\xAC", "workload:\xE2\x82\xAC"}};
    std::uint64_t guid = 100;
    for (const auto& [backend, shown] : workloads) {
        // Every case takes a new guid, 101 to 104, since a workload that already has a backend id
        // asserts when it gets a different one. Typing it as a workload first is also what makes
        // the unchecked static_cast below valid.
        model.set_entity_type(++guid, entity_type_t::workload);
        model.set_entity_backend_id(guid, backend);
        EXPECT_EQ(static_cast<entity_workload_t&>(*model.find_entity(guid)).display_name(), shown) << backend;
    }
}

TEST(kovnn_entity_model, printed_forms)
{
    recording_renderer_t renderer;
    entity_model_t model(renderer);
    model.set_entity_name(7, "net");
    model.set_entity_type(7, entity_type_t::network);
    model.set_entity_process_id(7, 1234);
    EXPECT_EQ(printed(model, 7), "network { 7, name=net, tid=1234, start_timestamp={} }");
    model.set_entity_process_id(7, 99); // the first non-zero value stays
    model.start_entity(7, 12'000'000'345);
    model.start_entity(7, 1); // so does the first start
    EXPECT_EQ(printed(model, 7), "network { 7, name=net, tid=1234, start_timestamp={12.000000345} }");

    model.set_entity_type(8, entity_type_t::layer);
    EXPECT_EQ(printed(model, 8), "layer { 8, name= }");
    model.set_entity_type(9, entity_type_t::workload);
    EXPECT_EQ(printed(model, 9), "workload { 9, name=, backend_id= }");
    model.set_entity_type(10, entity_type_t::inference);
    EXPECT_EQ(printed(model, 10), "inference { 10, name=, start_timestamp={}, end_timestamp={} }");
    model.set_entity_type(11, entity_type_t::workload_execution);
    EXPECT_EQ(printed(model, 11), "workload_execution { 11, name=, start_timestamp={}, end_timestamp={} }");

    model.set_entity_type(12, entity_type_t::network);
    // The process id is printed as an unsigned 32-bit number, so -2 appears as 2^32 - 2 =
    // 4294967294.
    model.set_entity_process_id(12, -2);
    EXPECT_EQ(printed(model, 12), "network { 12, name=, tid=4294967294, start_timestamp={} }");
}

TEST(kovnn_entity_model, names_wait_for_their_guid_to_be_typed)
{
    recording_renderer_t renderer;
    entity_model_t model(renderer);
    // Guid 1 has no type yet, so the model keeps the name aside and hands it over when the type
    // comes. Only a pending name can be replaced: once the entity exists, a different name asserts
    // and the same one is accepted.
    model.set_entity_name(1, "first");
    model.set_entity_name(1, "second"); // replaces the pending one
    model.set_entity_type(1, entity_type_t::layer);
    EXPECT_EQ(printed(model, 1), "layer { 1, name=second }");
    model.set_entity_name(1, "second"); // the same text again is fine
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { model.set_entity_name(1, "third"); }),
              "this->name.empty() || (this->name == name)");

    model.set_entity_type(1, entity_type_t::layer); // typed again: a fresh entity and uid
    // The pending name was used up by the first typing, so the new entity starts without one. It
    // also takes track uid 2, as the list of calls below shows.
    EXPECT_EQ(printed(model, 1), "layer { 1, name= }");
    // The type none removes the entity and asks the renderer for nothing, hence just two uid
    // requests in the list.
    model.set_entity_type(1, entity_type_t::none);
    EXPECT_EQ(printed(model, 1), "");
    EXPECT_EQ(renderer.calls, (strings_t{"next_track_uid -> 1", "next_track_uid -> 2"}));
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { model.set_entity_type(1, static_cast<entity_type_t>(6)); }),
              "Invalid entity_type_t");
}

TEST(kovnn_entity_model, link_checks)
{
    recording_renderer_t renderer;
    entity_model_t model(renderer);
    model.set_entity_type(1, entity_type_t::network);
    model.set_entity_type(2, entity_type_t::network);
    model.set_entity_type(3, entity_type_t::layer);
    model.set_entity_type(4, entity_type_t::layer);
    model.set_entity_type(5, entity_type_t::workload);
    model.add_child(1, 3);
    // A layer belongs to one network and a workload to one layer. Joining a second parent while
    // the first still exists is a broken assertion, not one of the failures that kovnn_failure_of
    // catches for badly timed starts and ends.
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { model.add_child(2, 3); }),
              "(old_nw == nullptr) || (old_nw == network)");
    model.add_child(3, 5);
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { model.add_child(4, 5); }),
              "(old_parent == nullptr) || (old_parent == layer)");
    model.set_entity_backend_id(5, "GPU");
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { model.set_entity_backend_id(5, "CPU"); }),
              "(this->backend_id.empty()) || (this->backend_id == id)");

    // Once the first network no longer exists, the layer may join another.
    model.set_entity_type(1, entity_type_t::none);
    model.add_child(2, 3);

    // A workload named otherwise fails the name check when its backend comes.
    model.set_entity_name(6, "mine");
    model.set_entity_type(6, entity_type_t::workload);
    // Setting the backend id also names the workload, here workload:GPU, and that goes through the
    // same check as any other name. It differs from "mine", so the assertion is the one for names
    // and not the one for backend ids.
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { model.set_entity_backend_id(6, "GPU"); }),
              "this->name.empty() || (this->name == name)");
}

TEST(kovnn_entity_model, start_and_end_checks)
{
    recording_renderer_t renderer;
    entity_model_t model(renderer);
    model.set_entity_type(1, entity_type_t::network);
    model.set_entity_type(2, entity_type_t::inference);
    model.set_entity_type(3, entity_type_t::workload);
    model.set_entity_type(4, entity_type_t::workload_execution);
    model.set_entity_type(5, entity_type_t::inference);

    EXPECT_EQ(kovnn_failure_of([&] { model.start_entity(2, 10); }),
              "Invalid start timestamp: inference is not associated with a network.");
    // An end without any start gives the same message as an end before the start. The refused call
    // leaves no trace: inference 2 can still be started and ended afterwards.
    EXPECT_EQ(kovnn_failure_of([&] { model.end_entity(2, 10); }),
              "Invalid end timestamp: inference cannot end before it has started.");
    model.add_execution_of(1, 2);
    model.start_entity(2, 10);
    EXPECT_EQ(kovnn_failure_of([&] { model.start_entity(2, 11); }),
              "Invalid start timestamp: multiple start-of-life packets received.");
    // The refused end at 9 is not stored, otherwise the end at 10 below would count as a second
    // one. Once 10 is stored, the end at 12 is refused for being a second end, although it is
    // later than the start.
    EXPECT_EQ(kovnn_failure_of([&] { model.end_entity(2, 9); }),
              "Invalid end timestamp: inference cannot end before it has started.");
    model.end_entity(2, 10); // an end at the start is accepted
    EXPECT_EQ(kovnn_failure_of([&] { model.end_entity(2, 12); }),
              "Invalid end timestamp: multiple end-of-life packets received.");

    // An inference whose network has gone since it started.
    model.add_execution_of(1, 5);
    model.start_entity(5, 10);
    // Typing the network as none removes the network alone, so inference 5 is still there to be
    // ended and fails for want of a network. Ending the network with end_entity would have taken
    // the inference along.
    model.set_entity_type(1, entity_type_t::none);
    EXPECT_EQ(kovnn_failure_of([&] { model.end_entity(5, 11); }), "Inference entity is not associated with a network");

    EXPECT_EQ(kovnn_failure_of([&] { model.start_entity(4, 10); }), "Invalid workload start time: no workload.");
    EXPECT_EQ(kovnn_failure_of([&] { model.end_entity(4, 10); }),
              "Invalid workload end timestamp: workload cannot end before it has started.");
    // The link to a workload is enough for the execution to start and end. The workload is in no
    // layer here and the execution in no inference, and neither is refused.
    model.add_execution_of(3, 4);
    model.start_entity(4, 10);
    EXPECT_EQ(kovnn_failure_of([&] { model.start_entity(4, 10); }),
              "Invalid workload start timestamp: multiple start-of-life packets received.");
    EXPECT_EQ(kovnn_failure_of([&] { model.end_entity(4, 9); }),
              "Invalid workload end timestamp: workload cannot end before it has started.");
    model.end_entity(4, 12);
    EXPECT_EQ(kovnn_failure_of([&] { model.end_entity(4, 13); }),
              "Invalid workload end timestamp: multiple end-of-life packets received.");
    EXPECT_EQ(printed(model, 4), "workload_execution { 4, name=, start_timestamp={0.000000010}, "
                                 "end_timestamp={0.000000012} }");
}

// Two layers A (guid 20) and B (guid 30) of network 1, a connection from A to
// B, and one inference with executions under both.
struct two_layer_fixture_t {
    // Declared before the model, so that it is constructed first and destroyed last: the model is
    // given a reference to it.
    recording_renderer_t renderer;
    entity_model_t model{renderer};

    two_layer_fixture_t()
    {
        model.set_entity_name(1, "net");
        model.set_entity_type(1, entity_type_t::network);
        model.set_entity_process_id(1, 5);
        model.start_entity(1, 100);
        // The typing order fixes the track uids that the tests below expect: network 1, layer 20
        // has 2, workload 21 has 3, layer 30 has 4 and workload 31 has 5. The inference then takes
        // job uid 1, so the first execution gets job 2.
        for (const std::uint64_t layer : {20, 30}) {
            model.set_entity_type(layer, entity_type_t::layer);
            model.add_child(1, layer);
            model.set_entity_type(layer + 1, entity_type_t::workload);
            model.add_child(layer, layer + 1);
        }
        model.set_entity_type(2, entity_type_t::inference);
        model.add_execution_of(1, 2);
        model.start_entity(2, 110);
    }
    // Adds one finished execution. It is linked to its workload before the start, which would fail
    // otherwise, and to inference 2, whose end goes through its executions to build the layer
    // jobs. The end must not lie before the start.
    void execution(std::uint64_t guid, std::uint64_t workload, std::uint64_t start, std::uint64_t end)
    {
        model.set_entity_type(guid, entity_type_t::workload_execution);
        model.add_execution_of(workload, guid);
        model.add_child(2, guid);
        model.start_entity(guid, start);
        model.end_entity(guid, end);
    }
    // Returns just the calls caused by ending the inference at 200, by cutting off those recorded
    // before. It works once per fixture, as a second end is refused.
    strings_t jobs_after_the_inference_ends()
    {
        const auto before = renderer.calls.size();
        model.end_entity(2, 200);
        return strings_t(renderer.calls.begin() + static_cast<std::ptrdiff_t>(before), renderer.calls.end());
    }
};

TEST(kovnn_entity_model, layer_jobs_depend_on_the_inference_and_connected_layers)
{
    two_layer_fixture_t fixture;
    fixture.model.add_connection(20, 30);
    // The executions are added with B's first, so guid 60 has job 2, guid 50 job 3 and guid 51 job
    // 4. A's job still comes before B's and takes uid 5, which B then lists next to the
    // inference's job 1 as [1, 5]. Both uids are requested before the first add_job, so a job can
    // name another that is added after it.
    fixture.execution(60, 31, 150, 160);
    fixture.execution(50, 21, 120, 140);
    fixture.execution(51, 21, 115, 145);
    const strings_t expected{
        "stop_job(5, 200, 1)",
        "next_job_uid -> 5",
        "next_job_uid -> 6",
        // A spans its executions' earliest start and latest end.
        "add_job(5, 115, 145, 2, 5, Job of layer:layer(20), [1])",
        "add_job_dependency(5, 140, 3, 5)",
        "stop_job(5, 140, 3)",
        "add_job_dependency(5, 145, 4, 5)",
        "stop_job(5, 145, 4)",
        "add_job(5, 150, 160, 4, 6, Job of layer:layer(30), [1, 5])",
        "add_job_dependency(5, 160, 2, 6)",
        "stop_job(5, 160, 2)",
    };
    EXPECT_EQ(fixture.jobs_after_the_inference_ends(), expected);
}

TEST(kovnn_entity_model, a_layer_without_executions_has_no_job)
{
    two_layer_fixture_t fixture;
    fixture.model.add_connection(20, 30);
    fixture.execution(60, 31, 150, 160);
    // Layer 20 has no execution, so it takes no job uid and the only layer job is number 3. Layer
    // 30 depends on the inference alone, although the connection from layer 20 exists.
    const strings_t expected{
        "stop_job(5, 200, 1)",
        "next_job_uid -> 3",
        "add_job(5, 150, 160, 4, 3, Job of layer:layer(30), [1])",
        "add_job_dependency(5, 160, 2, 3)",
        "stop_job(5, 160, 2)",
    };
    EXPECT_EQ(fixture.jobs_after_the_inference_ends(), expected);
}

TEST(kovnn_entity_model, an_inference_ending_before_its_executions)
{
    two_layer_fixture_t fixture;
    fixture.model.set_entity_type(60, entity_type_t::workload_execution);
    fixture.model.add_execution_of(31, 60);
    fixture.model.add_child(2, 60);
    fixture.model.start_entity(60, 150);
    EXPECT_EQ(vantor::testing::assertion_text_of([&] { fixture.model.end_entity(2, 200); }), "!!end_timestamp");
    // The inference's own stop is drawn before its executions are looked at, so it is the last
    // call recorded. The assertion comes before a uid for a layer job is requested.
    EXPECT_EQ(fixture.renderer.calls.back(), "stop_job(5, 200, 1)");
}

TEST(kovnn_entity_model, no_drawing_before_the_network_can_be_drawn)
{
    recording_renderer_t renderer;
    entity_model_t model(renderer);
    model.set_entity_type(1, entity_type_t::network); // no name, no start yet
    model.set_entity_type(2, entity_type_t::layer);
    model.add_child(1, 2);
    model.set_entity_type(3, entity_type_t::workload);
    model.add_child(2, 3);
    model.set_entity_type(4, entity_type_t::inference);
    model.add_execution_of(1, 4);
    model.start_entity(4, 20);
    model.set_entity_type(5, entity_type_t::workload_execution);
    model.add_execution_of(3, 5);
    model.add_child(4, 5);
    model.start_entity(5, 21);
    model.end_entity(5, 22);
    // The starts of the inference and the execution are dropped here, not kept for later. That is
    // why the full list at the end has stops for jobs 1 and 2 but no start_job.
    EXPECT_TRUE(renderer.events().empty());

    // Process id and start alone do not draw a nameless network; the layer's
    // request does, with the kind word for a name that comes too late.
    model.set_entity_process_id(1, 3);
    model.start_entity(1, 10);
    EXPECT_TRUE(renderer.events().empty());
    model.end_entity(4, 30);
    // The network's track has been defined as network(1) by now, and this name does not define it
    // again.
    model.set_entity_name(1, "late");
    const strings_t expected{
        "define_view(3, 10)",
        "define_track(3, 10, -1, 1, network(1))",
        "stop_job(3, 30, 1)",
        // The layer's job names its track before the execution's workload
        // asks for the tracks to be defined.
        "add_job(3, 21, 22, 2, 3, Job of layer:layer(2), [1])",
        "define_track(3, 10, 1, 2, layer(2))",
        "define_track(3, 10, 2, 3, workload:unknown)",
        "add_job_dependency(3, 22, 2, 3)",
        "stop_job(3, 22, 2)",
    };
    EXPECT_EQ(renderer.events(), expected);
}

TEST(kovnn_entity_model, a_network_that_ends_takes_its_entities_along)
{
    channel_t channel;
    auto facts = one_inference_facts();
    facts.declare(6, "layer").name(6, "elsewhere"); // in no network: stays
    facts.next_packet().end(1, 60);
    channel.feed(facts.channel());
    for (const std::uint64_t guid : {1, 2, 3, 4, 5}) {
        EXPECT_EQ(channel.print(guid), "") << guid;
    }
    EXPECT_EQ(channel.print(6), "layer { 6, name=elsewhere }");

    // Counts all calls, uid requests included, so the facts fed next must not bring an entity
    // back. A name for the removed guid 2 and a start for the removed guid 4 leave the renderer
    // untouched.
    const auto calls = channel.renderer.calls.size();
    writer::timeline_facts_t later(8);
    later.name(2, "conv").start(4, 70);
    channel.feed(later.packets());
    EXPECT_EQ(channel.renderer.calls.size(), calls);
}

// A network's end takes the entities that are its own at the end: one that
// joined it and was typed again since is another entity and stays, unless
// it joined again.
TEST(kovnn_entity_model, a_network_end_takes_only_what_is_its_own_then)
{
    channel_t channel;
    writer::timeline_facts_t facts(8);
    facts.declare(1, "network").name(1, "net").process_id(1, "5").start(1, 10);
    facts.declare(9, "network").name(9, "other").process_id(9, "5").start(9, 10);
    facts.declare(2, "layer").link("child", 1, 2);
    // Layer 3 joins network 1 and is then typed again, so its guid alone would still point to the
    // network although the new entity never joined. Layer 4 joins again and goes with the network,
    // while layer 5 joins network 9 instead and stays.
    facts.declare(3, "layer").link("child", 1, 3).declare(3, "layer");
    facts.declare(4, "layer").link("child", 1, 4).declare(4, "layer").link("child", 1, 4);
    facts.declare(5, "layer").link("child", 1, 5).declare(5, "layer").link("child", 9, 5);
    facts.declare(6, "inference").link("execution_of", 1, 6);
    facts.next_packet().end(1, 60);
    channel.feed(facts.channel());
    for (const std::uint64_t gone : {1, 2, 4, 6}) {
        EXPECT_EQ(channel.print(gone), "") << gone;
    }
    EXPECT_EQ(channel.print(3), "layer { 3, name= }");
    EXPECT_EQ(channel.print(5), "layer { 5, name= }");
    EXPECT_EQ(channel.print(9), "network { 9, name=other, tid=5, start_timestamp={0.000000010} }");
}

// A network's end looks at the entities that joined it, not at the whole
// model; a connection looks over its target's inputs only now and then.
// Four times the entities of each kind: four times the entities examined.
TEST(kovnn_entity_model, ends_and_connections_examine_what_they_concern)
{
    const auto examined = [](std::uint64_t count, bool ends) {
        recording_renderer_t renderer;
        entity_model_t model(renderer);
        // The offsets keep the guid ranges apart: networks count up from 1, the other layers from
        // 1048576 and the networks' own layers from 2097153, with at most 2000 in each.
        constexpr std::uint64_t others = 1 << 20;
        constexpr std::uint64_t target = 1 << 21;
        model.set_entity_type(target, entity_type_t::layer);
        for (std::uint64_t i = 0; i < count; ++i) {
            model.set_entity_type(others + i, entity_type_t::layer);
        }
        // The counter is not tied to one model and keeps running across calls, so only the
        // difference from this point counts. Typing the other layers above is left out of it.
        const std::uint64_t before = entities_examined();
        for (std::uint64_t i = 0; i < count; ++i) {
            if (ends) {
                model.set_entity_type(1 + i, entity_type_t::network);
                model.set_entity_type(target + 1 + i, entity_type_t::layer);
                model.add_child(1 + i, target + 1 + i);
                // The network never started, and its end is accepted all the same. It takes its
                // one layer along, so the model is back to the target and the other layers after
                // each round. The connections add no entities either, hence count + 1 in both
                // cases.
                model.end_entity(1 + i, 10);
            } else {
                model.add_connection(others + i, target);
            }
        }
        EXPECT_EQ(model.entity_count(), count + 1);
        return entities_examined() - before;
    };
    for (const bool ends : {true, false}) {
        const std::uint64_t small = examined(500, ends);
        const std::uint64_t large = examined(2000, ends);
        // Four times the entities should cost about four times the work, and the factor 5 leaves
        // some room. Going through the whole model for each end, or through all inputs for each
        // connection, would come to about 16 times.
        EXPECT_LE(large, 5 * small) << (ends ? "network ends: " : "connections: ") << small << ", then " << large;
    }
}

// Connections between layers in a cycle (A to B and back, or A to
// itself) own nothing, so every entity is freed once the consumer goes, also
// after the network ended or a layer was typed again; what is drawn stays.
TEST(kovnn_entity_model, connection_cycles_free_their_layers)
{
    enum class then_t { nothing, network_ends, layer_retyped };
    for (const auto then : {then_t::nothing, then_t::network_ends, then_t::layer_retyped}) {
        channel_t channel;
        writer::timeline_facts_t facts(8);
        facts.declare(1, "network").name(1, "net").process_id(1, "5").start(1, 100);
        for (const std::uint64_t layer : {20, 30}) {
            facts.declare(layer, "layer").link("child", 1, layer);
            facts.declare(layer + 1, "workload").backend_id(layer + 1, "GPU").link("child", layer, layer + 1);
        }
        facts.link("connection", 20, 30).link("connection", 30, 20).link("connection", 20, 20);
        facts.declare(2, "inference").link("execution_of", 1, 2).start(2, 110);
        for (const std::uint64_t workload : {21, 31}) {
            // The offset of 100 serves for both guid and start: workload 21 has execution 121
            // running from 121 to 131, and workload 31 has execution 131 running from 131 to 141.
            // These are the spans of the two layer jobs expected below.
            const std::uint64_t execution = workload + 100;
            facts.declare(execution, "workload_execution").link("execution_of", workload, execution);
            facts.link("child", 2, execution).start(execution, workload + 100).end(execution, workload + 110);
        }
        facts.end(2, 200);
        channel.feed(facts.channel());
        // Drops the packets that have just been fed, so that the next take_packets returns only
        // what is added from here on. In the first case that is nothing.
        facts.take_packets();

        // Weak pointers let the test watch the entities without keeping them alive. Each must be
        // found now, or its expiry at the end would prove nothing. For a layer typed again, the
        // pointer still refers to the earlier entity.
        std::vector<std::weak_ptr<entity_t>> entities;
        for (const std::uint64_t guid : {1, 2, 20, 21, 30, 31, 121, 131}) {
            entities.push_back(channel.consumer->model().find_entity(guid));
            ASSERT_FALSE(entities.back().expired()) << guid;
        }
        if (then == then_t::network_ends) {
            facts.end(1, 300);
        } else if (then == then_t::layer_retyped) {
            facts.declare(20, "layer").link("connection", 20, 20).link("connection", 30, 20);
        }
        channel.feed(facts.take_packets());

        // Job 1 is the inference, 2 and 3 are the executions, and the layers take 4 and 5. Layer
        // 20 lists its own job 4 because of the connection to itself, and 5 because of the one
        // back from layer 30.
        const strings_t drawn{
            "add_job(5, 121, 131, 2, 4, Job of layer:layer(20), [1, 4, 5])",
            "add_job(5, 131, 141, 4, 5, Job of layer:layer(30), [1, 4])",
        };
        strings_t jobs;
        std::copy_if(channel.renderer.calls.begin(), channel.renderer.calls.end(), std::back_inserter(jobs),
                     [](const std::string& call) { return call.starts_with("add_job("); });
        EXPECT_EQ(jobs, drawn) << static_cast<int>(then);

        // With the consumer gone, its model goes too, and the test holds no entity itself. One
        // that has not expired would then point to entities owning each other in a circle.
        channel.handlers.reset();
        channel.consumer.reset();
        for (std::size_t i = 0; i < entities.size(); ++i) {
            EXPECT_TRUE(entities[i].expired()) << static_cast<int>(then) << " entity " << i;
        }
    }
}

} // namespace
} // namespace vantor::ds::kovnn::entitymodel
