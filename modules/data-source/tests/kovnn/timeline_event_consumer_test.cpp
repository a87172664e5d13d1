/*
 * Feeds written messages to the timeline consumer and checks the entities it keeps, the renderer
 * calls it makes and the errors it raises. Labels, event classes and events are stored by id, and
 * relationships join them: type 3 sets an entity property from a value label and a kind label,
 * type 1 ties an event to an entity through an event class. The labels, events and classes that
 * such a relationship uses must have arrived before it, while a missing entity is not an error.
 * The parsers for process ids and entity type texts are also tested directly.
 */
#include "data-source/kovnn/timeline_event_consumer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/assertion_failure.hpp"
#include "kovnn/kovnn_channel.hpp"
#include "testing/kovnn_writer.hpp"

namespace vantor::ds::kovnn {
namespace {

namespace writer = vantor::testing::kovnn;
using testing::channel_t;
using testing::kovnn_failure_of;

// One leading plus is dropped, and what follows may still carry a minus: "+-42" gives -42, while
// "-+42" and "++42" are refused. Text without a leading number gives EINVAL, a number outside 32
// bits ERANGE, and a number followed by other bytes a system error with code 0. That last error is
// still thrown, although its code alone would read as success.
TEST(kovnn_process_id, its_own_rule)
{
    struct case_t {
        const char* text;
        std::int32_t value; // when code is -1
        int code;           // the system error's code, -1 for none
    };
    const std::vector<case_t> cases{
        {"42", 42, -1},
        {"+42", 42, -1},
        {"+-42", -42, -1},
        {"-2147483648", INT32_MIN, -1},
        {"2147483647", INT32_MAX, -1},
        {"000000000000000000042", 42, -1},
        {"2147483648", 0, ERANGE},
        {"99999999999999999999999", 0, ERANGE},
        {"2147483648 ", 0, ERANGE}, // out of range is checked before trailing bytes
        {"", 0, EINVAL},
        {"-", 0, EINVAL},
        {"+", 0, EINVAL},
        {"-+42", 0, EINVAL},
        {"++42", 0, EINVAL},
        {" 42", 0, EINVAL},
        {"42 ", 0, 0},
        {"0x10", 0, 0},
        {"4\xC3\xA9", 0, 0},
    };
    for (const auto& c : cases) {
        try {
            const auto value = parse_process_id(c.text);
            // Reached only when nothing was thrown, which is right just for the cases with code
            // -1.
            EXPECT_EQ(c.code, -1) << '"' << c.text << '"';
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::error_code(c.code, std::generic_category())) << '"' << c.text << '"';
            // The message is the label text; what() adds the code's own text.
            const std::string what = error.what();
            const std::string suffix = ": " + error.code().message();
            ASSERT_TRUE(what.ends_with(suffix)) << what;
            EXPECT_EQ(what.substr(0, what.size() - suffix.size()), c.text);
        }
    }
}

TEST(kovnn_consumer, type_texts)
{
    using entitymodel::entity_type_t;
    // The match is exact, including case and trailing spaces. Anything else gives none, and typing
    // an entity with such a text removes it, as a later test shows.
    const std::vector<std::pair<const char*, entity_type_t>> cases{
        {"network", entity_type_t::network},
        {"inference", entity_type_t::inference},
        {"layer", entity_type_t::layer},
        {"workload", entity_type_t::workload},
        {"workload_execution", entity_type_t::workload_execution},
        {"Network", entity_type_t::none},
        {"network ", entity_type_t::none},
        {"", entity_type_t::none},
    };
    for (const auto& [text, type] : cases) {
        EXPECT_EQ(entity_type_from_text(text), type) << text;
    }
}

// A channel with its metadata and directory read, fed timeline messages.
struct consumer_fixture_t {
    channel_t channel;
    // The metadata must come first, since it creates the handlers that take the directory. The
    // directory sets the thread id size to 8, so writers fed to this fixture are built with 8 too.
    consumer_fixture_t()
    {
        channel.feed(writer::stream_metadata());
        channel.feed(writer::directory_packet(8));
    }
    // Returns the failure message of feeding the messages as one packet, or an empty text when
    // they are accepted.
    std::string feed(const writer::timeline_writer_t& messages)
    {
        return kovnn_failure_of([&] { channel.feed(messages.packet()); });
    }
};

TEST(kovnn_consumer, references_to_items_not_received)
{
    struct case_t {
        const char* what;
        writer::timeline_writer_t messages;
        const char* message;
    };
    std::vector<case_t> cases;
    // The returned reference points into the vector and is valid only until the next add, which
    // may reallocate it. Each chain below therefore finishes within its own statement.
    const auto add = [&](const char* what, const char* message) -> writer::timeline_writer_t& {
        cases.push_back({what, writer::timeline_writer_t(8), message});
        return cases.back().messages;
    };
    add("event class naming no label", "missing label").event_class(1, 2);
    add("entity link kind", "missing label").relationship(0, 1, 2, 3, 4);
    add("property kind", "missing label").label(5, "value").relationship(3, 1, 2, 5, 4);
    // Label 4 exists but names a kind the consumer does not use; the value label 5 is still looked
    // up, so its absence is an error.
    add("property value of an unknown kind", "missing label").label(4, "colour").relationship(3, 1, 2, 5, 4);
    add("event link to no event", "missing event").label(6, "x").event_class(7, 6).relationship(1, 1, 2, 9, 7);
    add("event link of no class", "missing event class").event(10, 0, 9).relationship(1, 1, 2, 9, 7);
    // A type 2 relationship is accepted without looking up the ids it names, none of which exist
    // here.
    add("other link", "").relationship(2, 1, 2, 3, 4);
    // The event and its class both exist, but the last letter's case differs from start_of_life,
    // so the link has no effect and raises nothing.
    add("event link of class other", "")
        .label(6, "start_of_lifE")
        .event_class(7, 6)
        .event(10, 0, 9)
        .relationship(1, 1, 2, 9, 7);
    for (auto& c : cases) {
        consumer_fixture_t fixture;
        EXPECT_EQ(fixture.feed(c.messages), c.message) << c.what;
        EXPECT_TRUE(fixture.channel.renderer.calls.empty()) << c.what;
    }
}

TEST(kovnn_consumer, relationship_type_above_three_is_an_assertion)
{
    consumer_fixture_t fixture;
    writer::timeline_writer_t messages(8);
    messages.relationship(4, 1, 2, 3, 4);
    // The assertion is caught as its own type, because the test also reads the source location it
    // carries.
    try {
        fixture.channel.feed(messages.packet());
        FAIL() << "no assertion";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Invalid RelationshipType");
        EXPECT_EQ(failure.location.file_name(), "modules/data-source/src/kovnn/timeline_event_consumer.cpp");
    }
}

TEST(kovnn_consumer, labels_and_classes_keep_their_first_reading)
{
    consumer_fixture_t fixture;
    writer::timeline_writer_t messages(8);
    // Class 7 is read as start_of_life; renaming its label afterwards changes
    // neither it nor a class read before, but later lookups see the new text.
    messages.label(1, "type").label(2, "network").label(3, "name").label(4, "net").label(5, "processId");
    messages.label(6, "100").label(8, "start_of_life").event_class(7, 8).label(8, "end_of_life");
    // Three properties of entity 20, each given as value label then kind label: type is network,
    // name is net, processId is 100. The process id is printed as tid and becomes the first
    // argument of the view and the track.
    messages.entity(20).relationship(3, 90, 20, 2, 1).relationship(3, 91, 20, 4, 3).relationship(3, 92, 20, 6, 5);
    messages.label(4, "other"); // the name already given stays
    // The event at time 10 is linked through class 7. It counts as a start although label 8 now
    // says end_of_life, because the class took its meaning when it was received.
    messages.event(10, 1, 30).relationship(1, 93, 20, 30, 7);
    EXPECT_EQ(fixture.feed(messages), "");
    EXPECT_EQ(fixture.channel.print(20), "network { 20, name=net, tid=100, start_timestamp={0.000000010} }");
    EXPECT_EQ(fixture.channel.renderer.events(),
              (std::vector<std::string>{"define_view(100, 10)", "define_track(100, 10, -1, 1, net)"}));
}

// Entities named after one long label copy at most max_label_text bytes of
// it each; short labels stay whole.
TEST(kovnn_consumer, long_labels_are_cut)
{
    consumer_fixture_t fixture;
    writer::timeline_writer_t messages(8);
    // The 6000 bytes beyond the limit must not appear in any entity's name.
    const std::string long_name(max_label_text + 6000, 'n');
    messages.label(1, "type").label(2, "network").label(3, "name").label(4, long_name).label(5, "short");
    constexpr std::uint64_t entities = 100;
    // Entity 10 gets the short label 5 and the other 99 share the long label 4, so one run shows
    // both outcomes. No entity message is needed first: the type property alone creates the
    // entity.
    for (std::uint64_t guid = 10; guid < 10 + entities; ++guid) {
        messages.relationship(3, 1000 + guid, guid, 2, 1).relationship(3, 2000 + guid, guid, guid == 10 ? 5 : 4, 3);
    }
    EXPECT_EQ(fixture.feed(messages), "");
    EXPECT_TRUE(fixture.channel.consumer->labels_cut());
    EXPECT_EQ(fixture.channel.print(10), "network { 10, name=short, tid=0, start_timestamp={} }");
    const std::string kept = long_name.substr(0, max_label_text);
    for (std::uint64_t guid = 11; guid < 10 + entities; ++guid) {
        // Compared inside EXPECT_TRUE so that a mismatch reports the guid rather than two very
        // long strings.
        EXPECT_TRUE(fixture.channel.print(guid) ==
                    "network { " + std::to_string(guid) + ", name=" + kept + ", tid=0, start_timestamp={} }")
            << guid;
    }
}

TEST(kovnn_consumer, entity_messages_and_type_texts_remove_entities)
{
    consumer_fixture_t fixture;
    writer::timeline_facts_t facts(8);
    // An entity message for an id that is already typed removes that entity, so 1 is gone
    // afterwards.
    facts.declare(1, "network").entity(1);
    // The second declaration has an unknown type text, because of its capital letter, and removes
    // the entity made by the first.
    facts.declare(2, "network").declare(2, "Network");
    facts.declare(3, "layer").name(3, "kept");
    facts.next_packet().start(4, 5).end(4, 6); // no entity: a start is dropped, an end reaches nothing
    fixture.channel.feed(facts.packets());
    EXPECT_EQ(fixture.channel.print(1), "");
    EXPECT_EQ(fixture.channel.print(2), "");
    EXPECT_EQ(fixture.channel.print(3), "layer { 3, name=kept }");
    EXPECT_EQ(fixture.channel.consumer->model().entity_count(), 1u);
    // Every typing took a uid, also of entities that never drew anything.
    EXPECT_EQ(fixture.channel.renderer.calls,
              (std::vector<std::string>{"next_track_uid -> 1", "next_track_uid -> 2", "next_track_uid -> 3"}));
}

// The text is parsed before it matters whether entity 99 exists. The digits followed by "a" give
// the system error with code 0, which leaves feed as it is instead of being dropped with the
// unknown entity.
TEST(kovnn_consumer, process_id_is_parsed_also_for_an_unknown_entity)
{
    consumer_fixture_t fixture;
    writer::timeline_facts_t facts(8);
    facts.process_id(99, "12a");
    try {
        fixture.channel.feed(facts.packets());
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(0, std::generic_category()));
    }
}

} // namespace
} // namespace vantor::ds::kovnn
