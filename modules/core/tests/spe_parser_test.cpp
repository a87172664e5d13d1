/*
 * Checks how SPE target descriptions are read from XML and how their inheritance is resolved. The
 * parsing tests wrap an XML string in an element, hand it to the parser and compare either the
 * returned id and description or the text of the failure. The inheritance tests skip the XML: they
 * fill a description map keyed by id, move it into the resolver and inspect what the descriptions
 * hold afterwards. The two stages are separate, so a freshly parsed description still names its
 * parent, while a resolved one has an empty parent id and carries its ancestors' packets.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/xml/spe_parser.hpp"
#include "xml_fixture.hpp"

namespace vantor::xml {
namespace {

using vantor::testing::codec_failure_text;
using vantor::testing::xml_element_t;

using op_clazz_t = spe_valid_op_type_t::op_clazz_t;

// The id comes back beside the description, and the resolver does not run, so parent_id still
// holds the text of the extends attribute.
std::pair<std::string, spe_target_description_t> read(const std::string& element)
{
    return parse_spe_descriptions(*xml_element_t(element));
}

// The tag is left open, so a test can append further attributes and then close it with "/>" or
// with ">" and children. Bit, name and the three labels are present, so a fault in a case built on
// it comes from what the case adds.
const char* const valid_event = R"(<event bit="1" name="retired" ratio-label="r" set-label="s" clear-label="c")";

TEST(spe_descriptions, numbers)
{
    // The prefix picks the base: 0x1F is 31, 017 is octal 15 and 0b101 is 5. A minus sign wraps
    // modulo 256, so -1 gives 255 and -0x10 gives 256 - 16 = 240. An empty optional stands for
    // refused text: no digits after a sign or prefix, a digit outside the base as in 08 or 0b2, a
    // trailing letter, or a value above 255.
    const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
        {"0x1F", 31}, {"017", 15},    {"0b101", 5}, {"0", 0},    {"255", 255},        {"+7", 7},
        {"-1", 255},  {"-0x10", 240}, {"7", 7},     {"08", {}},  {"0x", {}},          {"256", {}},
        {"", {}},     {"+", {}},      {"1a", {}},   {"0b2", {}}, {"99999999999", {}}, {"0B11", 3},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_spe_number(text), expected) << text;
    }
    EXPECT_EQ(parse_spe_number16("65535"), 65535);
    EXPECT_EQ(parse_spe_number16("65536"), std::nullopt);
    // The wrap follows the width: -1 is 65535 here and 255 in the 8-bit parser.
    EXPECT_EQ(parse_spe_number16("-1"), 65535);

    // An absent bit reads as 255. Real bits run from 0 to 63, so the two cannot be confused.
    EXPECT_EQ(parse_spe_bit(""), 255);
    EXPECT_EQ(parse_spe_bit("63"), 63);
    // Written out, 255 is refused like other numbers above 63, so the absent value cannot be
    // entered as text. The same goes for -1, although the 8-bit parser turns it into 255.
    for (const char* bad : {"64", "255", "-1", "x"}) {
        EXPECT_EQ(codec_failure_text([&] { parse_spe_bit(bad); }),
                  "invalid spe.event bit value: Invalid SPE target description xml")
            << bad;
    }
}

TEST(spe_descriptions, reads_every_packet_kind)
{
    // One document covers the defaults and the conversions: blanks around id, name and
    // description, a hexadecimal index, a missing type, a blank filter-bit, a repeated op type and
    // an unknown element that must not cause a fault. The std::string around the first literal is
    // needed because two character pointers cannot be added.
    const auto [id, description] = read(std::string(R"(<spe id=" cpu-a " name="Core A" extends="base">
        <address index="0x10" name="pc" type="physical" description=" where "/>
        <address index="1" name="data"/>
        <counter index="2" name="lat" unit="cycles" type="latency"/>
        <data-source index="65535" name="dram"/>
        )") + valid_event + R"( filter-bit=" " condition-bit="5" show-by-default="set" set-mode="neutral"
               condition-inverted="yes" description="d">
            <valid-op-type class="branch" sub-class="indirect"/>
            <valid-op-type class="branch" sub-class="indirect"/>
            <valid-op-type class="load-store" sub-class="3"/>
            <valid-op-type class="other"/>
            <valid-op-type class="load-store" sub-class="0x10" sub-class-mask="0xF0"/>
        </event>
        <unknown/>
    </spe>)");

    EXPECT_EQ(id, "cpu-a");
    EXPECT_EQ(description.parent_id, "base");
    EXPECT_EQ(description.name, "Core A");
    // The index is stored as a number, so 0x10 is found under 16.
    ASSERT_EQ(description.address_packets.count(16), 1u);
    EXPECT_EQ(description.address_packets.at(16).type, spe_address_packet_description_t::type_t::physical);
    EXPECT_EQ(description.address_packets.at(16).description, "where");
    // This address has no type attribute, which means raw.
    EXPECT_EQ(description.address_packets.at(1).type, spe_address_packet_description_t::type_t::raw);
    EXPECT_EQ(description.counter_packets.at(2).type, spe_counter_packet_description_t::type_t::latency);
    EXPECT_EQ(description.counter_packets.at(2).unit, "cycles");
    EXPECT_EQ(description.data_source_packets.at(65535).name, "dram");

    const auto& event = description.event_packets.at(1);
    // A blank filter-bit counts as absent and gives 255 instead of a fault.
    EXPECT_EQ(event.filter_bit, 255);
    EXPECT_EQ(event.condition_bit, 5);
    EXPECT_EQ(event.show_by_default, spe_event_packet_description_t::show_by_default_t::set);
    EXPECT_EQ(event.set_mode, spe_event_packet_description_t::set_mode_t::neutral);
    EXPECT_TRUE(event.condition_inverted);
    using op = spe_valid_op_type_t;
    // Five elements give four entries, as the repeated branch one is kept once. The named
    // sub-class indirect brings its own value and mask, 0x02 and 0xFE. A numeric one gets the mask
    // 0xFF unless sub-class-mask says otherwise, and the class without a sub-class gets 0 for
    // both.
    const decltype(event.valid_op_types) expected_ops = {
        op{op_clazz_t::branch, 0x02, 0xFE},
        op{op_clazz_t::load_store, 3, 0xFF},
        op{op_clazz_t::other, 0, 0},
        op{op_clazz_t::load_store, 0x10, 0xF0},
    };
    EXPECT_EQ(event.valid_op_types, expected_ops);
}

TEST(spe_descriptions, utf8_names_keep_their_edge_characters)
{
    // In UTF-8 the é that ends the id and the name is the bytes 0xC3 0xA9, both negative where
    // char is signed. Trimming has to take off the blanks around the name without treating such
    // bytes as blanks, or a character would be cut.
    const auto [id, description] = read(R"(<spe id="é" name=" Cœur é "><address index="0" name="Zählerü"/></spe>)");
    EXPECT_EQ(id, "é");
    EXPECT_EQ(description.name, "Cœur é");
    EXPECT_EQ(description.address_packets.at(0).name, "Zählerü");
}

TEST(spe_descriptions, faults_report_their_messages)
{
    // A std::string, so that the literals before and after it can be joined with +.
    const std::string ev = valid_event;
    // Messages are given without their common ending. Where two things are wrong, the case pins
    // the order of the checks: an address with an odd type and no name reports the type, and an
    // event with filter-bit 99 and no labels reports the bit. Indexes are compared as numbers, so
    // 0x10 and 16 are duplicates, as are 1 and 01. A mask beside a named sub-class is refused:
    // indirect with 0xff fails, though indirect alone is valid.
    const std::pair<std::string, const char*> cases[] = {
        {R"(<spe id=" " name="n"/>)", "missing name or id"},
        {R"(<spe id="a"><address index="0" name="x"/></spe>)", "missing name or id"},
        {R"(<spe id="a" name="n"><address name="x"/></spe>)", "missing or invalid spe.address.index"},
        {R"(<spe id="a" name="n"><address index="256" name="x"/></spe>)", "missing or invalid spe.address.index"},
        {R"(<spe id="a" name="n"><address index="0" type="odd"/></spe>)", "invalid spe.address.type"},
        {R"(<spe id="a" name="n"><address index="0" type="Raw" name="x"/></spe>)", "invalid spe.address.type"},
        {R"(<spe id="a" name="n"><address index="0"/></spe>)", "missing spe.address.name"},
        {R"(<spe id="a" name="n"><address index="0x10" name="x"/><address index="16" name="y"/></spe>)",
         "duplicate spe.address.index"},
        {R"(<spe id="a" name="n"><counter index="" name="x"/></spe>)", "missing or invalid spe.counter.index"},
        {R"(<spe id="a" name="n"><counter index="0" name="x" type="relative"/></spe>)", "invalid spe.counter.type"},
        {R"(<spe id="a" name="n"><counter index="0"/></spe>)", "missing spe.counter.name"},
        {R"(<spe id="a" name="n"><counter index="0" name="x"/><counter index="0" name="y"/></spe>)",
         "duplicate spe.counter.index"},
        {R"(<spe id="a" name="n"><data-source index="65536" name="x"/></spe>)",
         "missing or invalid spe.data-source.index"},
        {R"(<spe id="a" name="n"><data-source index="1"/></spe>)", "missing spe.data-source.name"},
        {R"(<spe id="a" name="n"><data-source index="1" name="x"/><data-source index="01" name="y"/></spe>)",
         "duplicate spe.data-source.index"},
        {R"(<spe id="a" name="n"><event name="e" ratio-label="r" set-label="s" clear-label="c"/></spe>)",
         "missing spe.event.bit"},
        {R"(<spe id="a" name="n"><event bit="64" name="e"/></spe>)", "invalid spe.event bit value"},
        {R"(<spe id="a" name="n"><event bit="1" filter-bit="99"/></spe>)", "invalid spe.event bit value"},
        {"<spe id=\"a\" name=\"n\">" + ev + " show-by-default=\"always\"/></spe>", "invalid spe.event.show-by-default"},
        {"<spe id=\"a\" name=\"n\">" + ev + " set-mode=\"Positive\"/></spe>", "invalid spe.event.set-mode"},
        {R"(<spe id="a" name="n"><event bit="1" name="e" ratio-label=" " set-label="s" clear-label="c"/></spe>)",
         "missing spe.event.name|ratio-label|set-label|clear-label"},
        {"<spe id=\"a\" name=\"n\">" + ev + "><valid-op-type class=\"\"/></event></spe>",
         "invalid spe.event.valid-op-type"},
        {"<spe id=\"a\" name=\"n\">" + ev +
             "><valid-op-type class=\"branch\" sub-class=\"indirect\" sub-class-mask=\"0xff\"/></event></spe>",
         "invalid spe.event.valid-op-type"},
        {"<spe id=\"a\" name=\"n\">" + ev + "><valid-op-type class=\"branch\" sub-class=\"store\"/></event></spe>",
         "invalid spe.event.valid-op-type"},
        {"<spe id=\"a\" name=\"n\">" + ev + "/>" + ev + "/></spe>", "duplicate spe.event.bit"},
    };
    // The element is printed on a mismatch because several cases share one message.
    for (const auto& [element, message] : cases) {
        EXPECT_EQ(codec_failure_text([&] { read(element); }),
                  std::string(message) + ": Invalid SPE target description xml")
            << element;
    }
}

// Gives a description with two address packets: one at own_index that shows which description it
// came from, and one at 0 that each level defines, to show whose wins. own_index must not be 0,
// since the second assignment would replace the first.
spe_target_description_t description_with(const char* parent, std::uint8_t own_index, const std::string& name)
{
    spe_target_description_t description;
    description.parent_id = parent;
    description.name = name;
    description.address_packets[own_index] = {spe_address_packet_description_t::type_t::raw, name, {}};
    description.address_packets[0] = {spe_address_packet_description_t::type_t::raw, name + "-0", {}};
    return description;
}

TEST(spe_descriptions, inheritance_resolves_in_any_id_order)
{
    // A grandchild, child and root, named so that every id order is tried.
    const std::pair<std::array<const char*, 3>, const char*> orders[] = {
        {{"a", "b", "c"}, "abc"},
        {{"c", "b", "a"}, "cba"},
        {{"b", "c", "a"}, "bca"},
        {{"a", "c", "b"}, "acb"},
    };
    for (const auto& [ids, label] : orders) {
        // The ids are listed from the root down. For "bca" the root is b, the child c and the
        // grandchild a, so a walk in id order would meet the grandchild before either of its
        // ancestors.
        const auto& [root, child, grandchild] = ids;
        spe_description_map_t descriptions;
        descriptions[root] = description_with("", 1, "root");
        descriptions[child] = description_with(root, 2, "child");
        descriptions[grandchild] = description_with(child, 3, "grandchild");
        // A packet of the grandchild alone, to check below that nothing flows up to the child.
        descriptions[grandchild].counter_packets[9] = {};

        const auto resolved = resolve_spe_parent_ids(std::move(descriptions));
        ASSERT_EQ(resolved.size(), 3u) << label;
        const auto& last = resolved.at(grandchild);
        EXPECT_EQ(last.name, "grandchild") << label;
        EXPECT_TRUE(last.parent_id.empty()) << label;
        // Index 0 is defined by all three and counts once; 1 comes from the root, 2 from the child
        // and 3 is the grandchild's own.
        EXPECT_EQ(last.address_packets.size(), 4u) << label;
        EXPECT_EQ(last.address_packets.at(1).name, "root") << label;
        EXPECT_EQ(last.address_packets.at(2).name, "child") << label;
        // Own entries win over inherited ones.
        EXPECT_EQ(last.address_packets.at(0).name, "grandchild-0") << label;
        EXPECT_EQ(resolved.at(child).address_packets.at(0).name, "child-0") << label;
        EXPECT_EQ(resolved.at(child).counter_packets.size(), 0u) << label;
    }
}

// Parents sorting after their children: every description still resolves,
// each after its parent, and inherits the whole chain above it.
TEST(spe_descriptions, a_long_chain_resolves_whatever_its_id_order)
{
    constexpr unsigned length = 2000;
    for (const bool parents_sort_last : {true, false}) {
        const auto id_of = [&](unsigned depth) {
            // With parents last, depth 0 gets 102000 and depth 1999 gets 100001; otherwise the
            // numbers run from 100000 to 101999. The offset keeps six digits in each id, so that
            // text order and number order agree.
            const unsigned rank = parents_sort_last ? length - depth : depth;
            return std::string("d") + std::to_string(100000 + rank);
        };
        spe_description_map_t descriptions;
        for (unsigned depth = 0; depth < length; ++depth) {
            auto& description = descriptions[id_of(depth)];
            description.name = "n";
            description.parent_id = depth == 0 ? std::string() : id_of(depth - 1);
            // A key of its own at each depth makes the number of inherited packets show the length
            // of the chain. Address packet 0 is instead redefined at each depth, so the leaf must
            // end up with its own, named 1999.
            description.data_source_packets[static_cast<std::uint16_t>(depth)] = {"level", {}};
            description.address_packets[0] = {spe_address_packet_description_t::type_t::raw,
                                              std::to_string(depth), {}};
        }
        const auto resolved = resolve_spe_parent_ids(std::move(descriptions));
        ASSERT_EQ(resolved.size(), length);
        const auto& root = resolved.at(id_of(0));
        const auto& leaf = resolved.at(id_of(length - 1));
        EXPECT_TRUE(leaf.parent_id.empty());
        EXPECT_EQ(leaf.data_source_packets.size(), length);
        EXPECT_EQ(leaf.address_packets.at(0).name, std::to_string(length - 1));
        // Depth 1000 holds its own packet and those of depths 0 to 999, 1001 in all.
        EXPECT_EQ(resolved.at(id_of(length / 2)).data_source_packets.size(), length / 2 + 1);
        // What the leaf inherits is the root's own packet, not a copy.
        EXPECT_EQ(&leaf.data_source_packets.at(0), &root.data_source_packets.at(0));
    }
}

TEST(spe_descriptions, cycles_and_missing_parents_fail)
{
    // Each pair is an id and its parent: a self-reference, a cycle of two, a cycle of three beside
    // a valid root, and a parent that is not in the map. The valid root d does not save the third
    // map, as one bad link fails the whole call.
    const std::vector<std::vector<std::pair<const char*, const char*>>> cases = {
        {{"a", "a"}},
        {{"a", "b"}, {"b", "a"}},
        {{"a", "b"}, {"b", "c"}, {"c", "a"}, {"d", ""}},
        {{"a", "missing"}},
    };
    for (const auto& links : cases) {
        spe_description_map_t descriptions;
        for (const auto& [id, parent] : links) {
            descriptions[id] = description_with(parent, 1, id);
        }
        EXPECT_EQ(codec_failure_text([&] { resolve_spe_parent_ids(std::move(descriptions)); }),
                  "missing or cyclical spe.parent-id reference: Invalid SPE target description xml");
    }
}

} // namespace
} // namespace vantor::xml
