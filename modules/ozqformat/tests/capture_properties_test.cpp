// The capture's documents folded into the capture properties, the record
// pass one rebuilds with the sanitised clusters, and the device of each
// counter.

#include "ozqformat/capture/detail/capture_xml_properties.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/xml/counter_attributes.hpp"

#include "ozqformat/xml/device_type_calculator.hpp"
#include "pass_one_test_support.hpp"

namespace vantor::ozqformat::capture::detail {
namespace {

using ozqformat::testing::failure_of;

// Builds the least a counter record needs here: a name, a key and per-core mode. An empty
// tracepoint means the counter has none, so the tracepoint name check is not triggered. The
// strings come by value and are moved into the record.
capture_counter_attributes_t counter(std::string name, std::uint32_t key, std::string tracepoint = {})
{
    capture_counter_attributes_t c;
    c.common.counter_name = std::move(name);
    c.common.ftrace_tracepoint_name = std::move(tracepoint);
    c.common.mode = counter_mode_t::per_core;
    c.key = counter_key_t{key};
    return c;
}

// The three inputs of a capture, editable between calls. make() hands the members themselves over,
// not copies, and the call may take data out of them: the first test finds cpu_clusters empty
// afterwards. Fill in whatever a later make() depends on before calling it again.
struct documents_t {
    xml::captured_xml_t captured;
    vantor::xml::counters_xml_t counters;
    vantor::xml::events_xml_t events;

    capture_xml_properties_t make() { return make_capture_xml_properties(captured, counters, events); }
};

TEST(capture_properties, counters_tracepoints_and_flags_from_the_documents)
{
    documents_t documents;
    documents.captured.protocol.protocol = 965;
    documents.captured.target.name = "board";
    documents.captured.target.cores = 4;
    // Two collisions are set up on purpose. Alpha_cnt0 and Beta_cnt1 share key 1, so four records
    // give three entries. Alpha_cnt0 and Gamma_cnt0 share a tracepoint under the keys 1 and 2.
    documents.captured.counters = {counter("Alpha_cnt0", 1, "sched/sched_switch"), counter("Beta_cnt1", 1),
                                   counter("Gamma_cnt0", 2, "sched/sched_switch"), counter("Delta", 3, "a/b/c")};
    documents.counters.other_warnings = {{"title", "text"}};
    documents.counters.cpu_clusters = {{0, 0}, {1, 0}};
    const capture_xml_properties_t properties = documents.make();
    EXPECT_EQ(properties.counters.size(), 3u);
    // On a repeated key the first record stays: Beta_cnt1 does not replace Alpha_cnt0.
    EXPECT_EQ(properties.counters.at(counter_key_t{1}).counter.common.counter_name, "Alpha_cnt0");
    // Tracepoints go the other way from counter keys: the later counter with the same tracepoint
    // wins, so the name leads to key 2 and not to key 1.
    EXPECT_EQ(properties.tracepoints_by_name.at("sched/sched_switch"), counter_key_t{2});
    EXPECT_EQ(properties.tracepoints_by_event.at("sched_switch"), counter_key_t{2});
    EXPECT_EQ(properties.tracepoints_by_name.at("a/b/c"), counter_key_t{3});
    // The event name is all that follows the first slash, so "a/b/c" is filed under "b/c" and not
    // under "c".
    EXPECT_EQ(properties.tracepoints_by_event.at("b/c"), counter_key_t{3});
    EXPECT_EQ(properties.target_name, "board");
    EXPECT_EQ(properties.core_count, 4u);
    EXPECT_EQ(properties.core_to_cluster.size(), 2u);
    // The cluster map is moved out of the counters document, not copied, so the document can't
    // supply it a second time.
    EXPECT_TRUE(documents.counters.cpu_clusters.empty());
    EXPECT_EQ(properties.other_warnings.size(), 1u);
    // The document sets no backtrace_processing here, and that counts as enabled. An explicit
    // none, tested at the end, turns backtraces off.
    EXPECT_TRUE(properties.backtraces_enabled);
    EXPECT_EQ(properties.gpu_generation, 0);
    // A CPU counter counts on every core.
    EXPECT_EQ(properties.counters.at(counter_key_t{1}).counter.common.basic_properties.core_count, 4u);

    // A full name needs text on both sides of a slash. The three names lack the slash, the part
    // before it and the part after it. An empty name would not do as a case, because it means no
    // tracepoint.
    for (const char* name : {"sched_switch", "/x", "x/"}) {
        documents_t bad;
        bad.captured.counters = {counter("c", 1, name)};
        EXPECT_EQ(failure_of([&] { bad.make(); }),
                  "codec 7: Invalid ftrace 'tracepoint' field expects full name for event")
            << name;
    }
    documents_t no_backtraces;
    no_backtraces.captured.backtrace_processing = xml::backtrace_processing_t::none;
    EXPECT_FALSE(no_backtraces.make().backtraces_enabled);
}

TEST(capture_properties, spe_sources_need_their_descriptions)
{
    documents_t documents;
    // An SPE source is an id with a key. The id looks up the description in events.xml, and the
    // result is filed under the key: "cpu0" finds the text, 9 is where it ends up. Without the
    // description the whole build fails instead of leaving the source out.
    documents.captured.spe = {{"cpu0", 9}};
    EXPECT_EQ(failure_of([&] { documents.make(); }),
              "codec 6: References SPE description that is missing from events.xml");
    documents.events.spe_descriptions["cpu0"].name = "SPE";
    EXPECT_EQ(documents.make().spe_descriptions.at(9).name, "SPE");
    // A second id with the key 9 already in use. Both ids now have descriptions, so the lookup
    // passes and the failure comes from the insertion under a key that is taken. Unlike counters,
    // a repeated SPE key is not dropped silently.
    documents.captured.spe.emplace("cpu1", 9);
    documents.events.spe_descriptions["cpu1"].name = "SPE 2";
    EXPECT_EQ(failure_of([&] { documents.make(); }), "assertion: inserted");
}

TEST(capture_properties, counters_find_their_cluster_by_counter_set_name)
{
    documents_t two;
    two.counters.cluster_names = {{0, "Alpha"}, {1, "Beta"}};
    // The counter set name is the part before "_cnt": Beta_cnt3 gives "Beta", which is cluster 1.
    // "Zeta" names no cluster, so that counter keeps an empty cluster number and the build still
    // succeeds.
    two.captured.counters = {counter("Beta_cnt3", 1), counter("Zeta_cnt0", 2)};
    const capture_xml_properties_t properties = two.make();
    EXPECT_EQ(properties.counters.at(counter_key_t{1}).counter.cluster_no, cluster_no_t{1});
    EXPECT_FALSE(properties.counters.at(counter_key_t{2}).counter.cluster_no);

    // With a single cluster the number stays empty even though the name "Beta" matches. The
    // properties built here are the input of the pass one cases below, where cores 0 and 1 both
    // come from source cluster 0.
    documents_t one;
    one.counters.cluster_names = {{0, "Beta"}};
    one.counters.cpu_clusters = {{0, 0}, {1, 0}};
    one.captured.counters = {counter("Beta_cnt3", 1)};
    const capture_xml_properties_t full = one.make();
    EXPECT_FALSE(full.counters.at(counter_key_t{1}).counter.cluster_no);
    // The sanitiser made one cluster under another name: the counters.xml
    // name still finds it.
    const capture_xml_properties_t renamed =
        make_pass_one_properties(full, {{cluster_no_t{0}, "Kestrel"}}, {{0, cluster_no_t{0}}, {1, cluster_no_t{0}}});
    // The source name is reached through the cores: core 0 is in sanitised cluster 0 and was in
    // counters.xml cluster 0, which was called "Beta".
    EXPECT_EQ(renamed.source_cluster_names.at(cluster_no_t{0}), "Beta");
    // The documents set no core count; the core map passed in covers cores 0 and 1, and the
    // rebuilt record counts 2.
    EXPECT_EQ(renamed.core_count, 2u);
    EXPECT_FALSE(renamed.counters.at(counter_key_t{1}).counter.cluster_no);
    // Two sanitised clusters that each replaced "Beta": the lower one.
    const capture_xml_properties_t split =
        make_pass_one_properties(full, {{cluster_no_t{0}, "Kestrel"}, {cluster_no_t{1}, "Osprey"}},
                                 {{0, cluster_no_t{0}}, {1, cluster_no_t{1}}});
    // Core 1 is now in sanitised cluster 1 but had source cluster 0, so this cluster carries the
    // source name "Beta" as well, and the name alone no longer picks one.
    EXPECT_EQ(split.source_cluster_names.at(cluster_no_t{1}), "Beta");
    EXPECT_EQ(split.counters.at(counter_key_t{1}).counter.cluster_no, cluster_no_t{0});
    // A sanitised name that matches comes before a source name. Both clusters have the source name
    // "Beta", which alone would give the lower number 0 as above, but cluster 1 is itself called
    // "Beta" and wins.
    const capture_xml_properties_t found = make_pass_one_properties(
        full, {{cluster_no_t{0}, "Kestrel"}, {cluster_no_t{1}, "Beta"}}, {{0, cluster_no_t{0}}, {1, cluster_no_t{1}}});
    EXPECT_EQ(found.counters.at(counter_key_t{1}).counter.cluster_no, cluster_no_t{1});

    // These documents have no cluster names and no core map of their own, and the map passed in
    // places one core, in cluster 0. The counter gets no cluster number although a sanitised
    // cluster is called "Beta".
    documents_t none;
    none.captured.counters = {counter("Beta_cnt3", 1)};
    const capture_xml_properties_t without = make_pass_one_properties(
        none.make(), {{cluster_no_t{0}, "Beta"}, {cluster_no_t{1}, "Osprey"}}, {{0, cluster_no_t{0}}});
    EXPECT_FALSE(without.counters.at(counter_key_t{1}).counter.cluster_no);
}

TEST(capture_properties, gpu_generation_from_product_ids_and_counter_names)
{
    documents_t documents;
    // The product test below gives 0x0450 generation 2, so the 3 expected here comes from the
    // other id.
    documents.captured.gpus = {0x0450, 0x6000};
    EXPECT_EQ(documents.make().gpu_generation, 3);
    // The gpu ids are still in the document. The counter name points to generation 6, and that
    // prevails over the 3 found from the ids.
    documents.captured.counters = {counter("KOV_Clover_JOBS", 1)};
    EXPECT_EQ(documents.make().gpu_generation, 6);
}

TEST(device_type_calculator, devices_read_from_counter_names)
{
    using xml::device_type_t;
    // The fields from counter to record_cores are the input; the rest is the record after the
    // device type was applied. A record_cores of 0 means that the record brings no core count of
    // its own.
    struct case_t {
        const char* counter;
        counter_mode_t mode;
        std::uint32_t record_cores;
        basic_device_type_t kind;
        const char* device;
        counter_mode_t final_mode;
        std::uint32_t cores;
    };
    const auto per_core = counter_mode_t::per_core;
    const auto system = counter_mode_t::system_wide;
    // The device name runs from after an optional "KOV_" to the next underscore, or to the end as
    // in "Dulra-". The letter behind the dash can make it a video (V) or display (D) device, and
    // those end system-wide with one core whatever the mode was. A GPU without a count of its own
    // gets 10 cores and per-core mode, even if it came in as system-wide; a count of 1 makes it
    // system-wide, a count of 4 is kept.
    const case_t cases[] = {
        {"KOV_Dulra-G9_EVENT", per_core, 0, basic_device_type_t::gpu, "Dulra-G9", per_core, 10},
        {"KOV_Dulra-D9_EVENT", per_core, 0, basic_device_type_t::display, "Dulra-D9", system, 1},
        {"Dulra-V9_EVENT", per_core, 0, basic_device_type_t::video, "Dulra-V9", system, 1},
        {"Dulra-", per_core, 0, basic_device_type_t::gpu, "Dulra-", per_core, 10},
        {"Quentaro-Z_X", system, 0, basic_device_type_t::gpu, "Quentaro-Z", per_core, 10},
        {"Dulra-450_X", per_core, 1, basic_device_type_t::gpu, "Dulra-450", system, 1},
        {"Dulra-450_X", per_core, 4, basic_device_type_t::gpu, "Dulra-450", per_core, 4},
        {"cycles", per_core, 0, basic_device_type_t::cpu, "", per_core, 1},
        {"power", system, 0, basic_device_type_t::system_wide, "", system, 1},
        {"KOV_Other", per_core, 0, basic_device_type_t::cpu, "", per_core, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        capture_counter_attributes_t record = counter(c.counter, 1);
        record.common.mode = c.mode;
        record.common.basic_properties.core_count = c.record_cores;
        // The device set is empty, so no family name can be swapped for a product here. The 10 is
        // the core count that GPU rows without their own count end up with; the CPU row still
        // comes out with 1.
        xml::apply_device_type({}, record, 0, 10);
        EXPECT_EQ(record.common.basic_properties.device_type.basic_device_type, c.kind);
        EXPECT_EQ(record.common.basic_properties.device_type.name, c.device);
        EXPECT_EQ(record.common.mode, c.final_mode);
        EXPECT_EQ(record.common.basic_properties.core_count, c.cores);
    }
    // The name matches no device pattern, so the mode has to decide between CPU and system-wide. 7
    // is no enumerator, and the call must fail instead of picking a default.
    EXPECT_EQ(failure_of([] { xml::device_type_of_counter("x", static_cast<counter_mode_t>(7)); }),
              "assertion: Unexpected counter_mode_t");
}

TEST(device_type_calculator, family_names_resolve_to_a_product_of_the_capture)
{
    using xml::device_type_t;
    const std::vector<capture_counter_attributes_t> counters{counter("Dulra-G9_A", 1), counter("Dulra-G7_A", 2),
                                                             counter("Dulra-T60_A", 3), counter("Dulra-Ormsel_A", 4)};
    const xml::gpu_device_set_t devices = xml::collect_gpu_devices(counters, {"Dulra-450_X"});
    // Five names go in and four devices come out: G9, G7, T60 and 450. Dulra-Ormsel is itself a
    // family name and can't serve as the product that a family name resolves to.
    EXPECT_EQ(devices.size(), 4u);
    const auto resolve = [&](const char* name) {
        return xml::resolve_architecture_device(devices, xml::device_type_of_counter(name, counter_mode_t::per_core))
            .name;
    };
    // Ormsel and Keswy both lead to G7 and not to G9, although G9 comes first among the counters:
    // the order of the set decides, not the order of the document.
    EXPECT_EQ(resolve("Dulra-Ormsel_EVENT"), "Dulra-G7");
    EXPECT_EQ(resolve("Dulra-Tolbrin_EVENT"), "Dulra-T60");
    EXPECT_EQ(resolve("Dulra-Vestral_EVENT"), "Dulra-450");
    EXPECT_EQ(resolve("Dulra-Keswy_EVENT"), "Dulra-G7");
    // With no product to choose from, the family name is handed back as it was.
    EXPECT_EQ(xml::resolve_architecture_device({}, {basic_device_type_t::gpu, "Dulra-Ormsel"}).name, "Dulra-Ormsel");
}

// The resolution as a walk of the set in its order: the first device of the
// family name's family.
xml::device_type_t first_of_family_by_walk(const std::set<xml::device_type_t, xml::device_type_less_t>& devices,
                                           const xml::device_type_t& device)
{
    using namespace vantor::xml;
    // A device that is not named after a family, such as a real product, is its own answer.
    if (!is_dulra_architecture_name(device)) {
        return device;
    }
    // The set's comparator fixes which entry comes first, so this loop must not be run over a
    // container with another order. The answer is a GPU device that takes nothing but the name
    // from the entry.
    for (const xml::device_type_t& entry : devices) {
        if ((is_dulra_vestral_name(device) && is_dulra_vestral_name(entry)) ||
            (is_dulra_tolbrin_name(device) && is_dulra_tolbrin_name(entry)) ||
            (is_dulra_keswy_or_later_name(device) && is_dulra_keswy_or_later_name(entry))) {
            return {basic_device_type_t::gpu, entry.name};
        }
    }
    return device;
}

// Compares the indexed lookup with the plain walk above on 200 random sets, with 20 questions for
// each. The walk is slow but simple enough to check by reading, so a change to the index or to the
// order of devices shows up here.
TEST(device_type_calculator, family_names_resolve_as_a_walk_of_a_random_set_finds)
{
    // Family names, products of each family and of none, in every kind of
    // device, so that the set holds many families' devices in mixed order.
    const char* const stems[] = {"Dulra-Vestral", "Dulra-Tolbrin", "Dulra-Keswy", "Dulra-Ormsel", "Dulra-4",
                                 "Dulra-T",       "Dulra-T6",      "Dulra-TK",    "Dulra-G",      "Dulra-G5",
                                 "Dulra-V",       "Dulra-D",       "Dulra-",      "Quentaro-",    ""};
    // gpu is listed three times so that about half of the devices drawn are GPUs; the other kinds
    // check that entries of the same name but another kind don't disturb the result.
    const basic_device_type_t kinds[] = {basic_device_type_t::gpu, basic_device_type_t::gpu, basic_device_type_t::gpu,
                                         basic_device_type_t::video, basic_device_type_t::display,
                                         basic_device_type_t::cpu};
    // A fixed seed keeps the draws repeatable, so a failing round can be run again.
    std::mt19937 random(89);
    const auto pick = [&](auto& choices) {
        return choices[std::uniform_int_distribution<std::size_t>(0, std::size(choices) - 1)(random)];
    };
    const auto device = [&] {
        std::string name = pick(stems);
        const char tail[] = "04aZ_";
        // Adds zero to two characters, so a stem can stay bare, become a longer product name or
        // gain an underscore. The index stops at 4 because the array's sixth element is the
        // terminating zero.
        for (int length = std::uniform_int_distribution<int>(0, 2)(random); length > 0; --length) {
            name += tail[std::uniform_int_distribution<int>(0, 4)(random)];
        }
        return xml::device_type_t{pick(kinds), name};
    };
    for (int round = 0; round < 200; ++round) {
        std::set<xml::device_type_t, xml::device_type_less_t> walked;
        xml::gpu_device_set_t indexed;
        // Drawing 0 is allowed, so empty sets are part of the test.
        for (int i = std::uniform_int_distribution<int>(0, 12)(random); i > 0; --i) {
            const xml::device_type_t entry = device();
            walked.insert(entry);
            indexed.insert(entry);
        }
        // Duplicates drawn by chance must collapse in the index just as in the std::set. If the
        // sizes differ, the lookups below would compare different contents, so the test stops.
        ASSERT_EQ(indexed.size(), walked.size());
        for (int i = 0; i < 20; ++i) {
            const xml::device_type_t asked = device();
            const xml::device_type_t expected = first_of_family_by_walk(walked, asked);
            const xml::device_type_t found = xml::resolve_architecture_device(indexed, asked);
            ASSERT_EQ(found.basic_device_type, expected.basic_device_type) << asked.name;
            ASSERT_EQ(found.name, expected.name) << asked.name;
        }
    }
}

// Family names used to walk every device the capture names before the one of
// their family: 12,000 products and 12,000 family names took 40 s.
TEST(device_type_calculator, family_names_resolve_without_walking_the_other_devices)
{
    // Two sizes show how the work grows. Walking past the Keswy products for each family name
    // would examine about 500 x 500 = 250,000 entries in the first run and 4,000,000 in the
    // second; the limit below is 500 and 2000.
    for (const std::uint32_t products : {500u, 2000u}) {
        SCOPED_TRACE(products);
        documents_t documents;
        // Keswy products sort before the one Tolbrin product in the set.
        for (std::uint32_t i = 0; i < products; ++i) {
            // Keys must not repeat, or later records would be dropped. Products take 1 to
            // products, the Tolbrin product takes products + 1, and the family names start at
            // products + 2.
            documents.captured.counters.push_back(counter("Dulra-G" + std::to_string(i) + "_X", i + 1));
        }
        documents.captured.counters.push_back(counter("Dulra-T60_X", products + 1));
        for (std::uint32_t i = 0; i < products; ++i) {
            documents.captured.counters.push_back(counter("Dulra-Tolbrin_E" + std::to_string(i), products + 2 + i));
        }
        // The count is a running total that earlier work has already raised, so only the
        // difference across make() is judged. Counting entries instead of time keeps the result
        // independent of the machine.
        const std::uint64_t before = xml::device_entries_examined();
        const capture_xml_properties_t properties = documents.make();
        EXPECT_LE(xml::device_entries_examined() - before, products);
        // products + 2 is the key of the first family-name counter, Dulra-Tolbrin_E0. Checking its
        // device shows that the work was saved without losing the answer.
        EXPECT_EQ(properties.counters.at(counter_key_t{products + 2}).counter.common.basic_properties.device_type.name,
                  "Dulra-T60");
    }
}

TEST(device_type_calculator, gpu_products_by_id_and_counter_name)
{
    // An unknown id gives a null product, which is turned into generation 0 so that the checks
    // below can compare plain numbers.
    const auto generation = [](std::uint32_t id) {
        const xml::gpu_product_t* product = xml::gpu_product_by_id(id);
        return product == nullptr ? 0u : product->generation;
    };
    EXPECT_EQ(generation(0x0450), 2u); // top bits 0: compared whole
    EXPECT_EQ(generation(0x0451), 0u);
    EXPECT_EQ(generation(0x6956), 3u); // compared whole
    EXPECT_EQ(generation(0x6FF2), 3u); // bits 4-11 dropped: 0x6002
    EXPECT_EQ(generation(0x12A003), 6u);
    EXPECT_EQ(generation(0xB000), 0u);
    EXPECT_EQ(xml::gpu_product_table().size(), 30u);
    // The "KOV_" prefix is optional, as the Maple name shows, but the underscore after the product
    // name is required.
    EXPECT_EQ(xml::gpu_generation_of_counter_name("KOV_Dulra-G310_X"), 5u);
    EXPECT_EQ(xml::gpu_generation_of_counter_name("Maple_X"), 4u);
    // Without the underscore nothing matches, and G3100 is not taken for G310 followed by a stray
    // digit.
    EXPECT_EQ(xml::gpu_generation_of_counter_name("Dulra-G310"), 0u);
    EXPECT_EQ(xml::gpu_generation_of_counter_name("Dulra-G3100_X"), 0u);
}

} // namespace
} // namespace vantor::ozqformat::capture::detail
