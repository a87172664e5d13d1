/*
 * Builds capture descriptions in memory for a writer to render as capture files. Each builder that
 * names strings collects them in a string_table_writer_t, keeps the offsets that add() returns in
 * the tables, and copies the finished bytes into the description after the last add(). Where a
 * store is wanted, its writer is made from layout_of() on the description, so byte order, pointer
 * width and cores are filled in before it. Records then go in one by one, and the order of the
 * record() calls is the store order, which need not be time order.
 */
#include "support/fixtures.hpp"

namespace vantor::hoskel::testing {

// Fills the fields by hand, down to the declared sizes and counts, and assigns the store bytes
// directly where the other builders here call place_generic().
capture_description_t golden_be32_capture()
{
    capture_description_t c;
    c.order = byte_order_t::big_endian;
    c.pointer_64 = false;
    c.magic_offset = 3;
    c.lead_byte = 0xAA;
    c.data_store_type = 3;
    string_table_writer_t strings;
    // "cap" has to be the first string added: it takes offsets 0 to 2 and its terminator offset 3,
    // which the second series uses as its empty description. Another string before it would turn
    // that 3 into the middle of some other text.
    c.name = strings.add("cap");
    const std::uint32_t image_path = strings.add("/img/a.elf");
    const std::uint32_t chart_name = strings.add("Chart");
    const std::uint32_t s1 = strings.add("s1");
    const std::uint32_t ms = strings.add("ms");
    const std::uint32_t first = strings.add("first");
    const std::uint32_t s2 = strings.add("s2");
    c.string_table = strings.bytes();
    // The declared size is four more than the bytes that the strings take up, so a test can tell
    // the two apart.
    c.string_table_size = static_cast<std::uint32_t>(c.string_table.size() + 4);
    c.aux_value_1 = 0x0102030405060708;
    c.aux_value_2 = 0x0A0B0C0D;
    c.aux_value_3 = 0x1122334455667788;
    c.base_timestamp = 1000;
    c.timestamp_multiplier = 1000;
    c.timestamp_divisor = 24;
    c.pmu_slots_per_core = 2;
    // The core states an event count of 1 while two slots are filled, so the count and the slot
    // list differ on purpose of the data and must not be derived from each other.
    c.cores = {{.core_word = 0xCAFEF00D,
                .midr = 0x410FD034,
                .core_pointer = 0x20001000,
                .cluster_key = 7,
                .pmu_event_count = 1,
                .slots = {0x11, 0x08}}};
    // Two image slots are listed but image_count is 1, which leaves the second, with its path of
    // all one bits, outside the count.
    c.image_capacity = 2;
    c.images = {{.map_address = 0x400000, .map_length = 0x1000, .image_address = 0x8000, .path = image_path},
                {.path = 0xFFFFFFFF}};
    c.image_count = 1;
    c.charts = {{.name = chart_name, .series_composition = 2, .rendering_type = 3, .flags = 0x19}};
    c.series = {{.chart = 0,
                 .name = s1,
                 .units = ms,
                 .description = first,
                 .colour = 0xFF00FF00,
                 .multiplier_bits = 0x4004000000000000,
                 .counter_class = 1,
                 .counter_display = 2,
                 .flags = 1},
                {.chart = 0,
                 .name = s2,
                 .units = ms,
                 .description = 3, // the terminator of "cap": the empty string
                 .colour = 0,
                 .multiplier_bits = 0x3FF0000000000000,
                 .counter_class = 3,
                 .counter_display = 3,
                 .flags = 0}};
    c.store_params.aux_pointer = 0xDEADBEEF;
    c.pad_header_end = true;
    // The writer takes its layout from the description as it stands here, so the order and pointer
    // width above must be settled first.
    store_writer_t store(layout_of(c));
    store.record({.type = 7, .core = 0, .timestamp = 1500, .pc = 0x400010});
    c.store = store.bytes();
    return c;
}

// The tasks 5 and 6, series 1 and custom value 0 used here match the tables that
// one_core_capture() makes with tasks_and_series set. Ticks rise by 10 from one record to the
// next, so store order and time order agree. The two records with PMU values belong to the same
// task and each of their counters rises by 50, from 100 to 150 and from 250 to 300.
std::vector<record_t> one_record_of_each_type()
{
    return {
        {.type = 1, .timestamp = 100, .task = 5, .pmu_values = {100, 250}, .custom_values = {{0, 7}}},
        {.type = 2, .timestamp = 110, .task = 5, .pc = 0x400010, .pmu_values = {150, 300}},
        {.type = 3, .timestamp = 120, .task = 6, .reason = 1},
        {.type = 4, .timestamp = 130, .task = 6, .series = 1, .value = 9},
        {.type = 5,
         .timestamp = 140,
         .task = 6,
         .text = std::string("abc\0\0\0\0\0", 8),
         .channel = 2,
         .group = 3,
         .color = 0xFF112233,
         .annotation_type = 0},
        {.type = 6, .timestamp = 150, .idle = 1},
        {.type = 7, .timestamp = 160, .pc = 0x400020},
        {.type = 8, .timestamp = 170, .event = 0x11, .value = 12345},
        {.type = 9, .timestamp = 180, .warning_type = 4},
    };
}

capture_description_t one_core_capture(byte_order_t order, bool pointer_64, bool tasks_and_series)
{
    capture_description_t c;
    c.order = order;
    c.pointer_64 = pointer_64;
    string_table_writer_t strings;
    c.name = strings.add("one core");
    c.pmu_slots_per_core = 2;
    c.cores = {{.midr = 0x410FD034, .slots = {0x11, 0x08}}};
    // Without the flag the task, chart and series tables stay as the description defaults them.
    // The names are added inside the braces, which are evaluated from left to right, so the string
    // offsets come out the same on each call.
    if (tasks_and_series) {
        c.task_capacity = 2;
        c.tasks = {{.timestamp = 10, .task_id = 5, .name = strings.add("five")},
                   {.timestamp = 20, .task_id = 6, .name = strings.add("six")}};
        c.charts = {{.name = strings.add("chart")}};
        c.series = {{.chart = 0, .name = strings.add("a")}, {.chart = 0, .name = strings.add("b")}};
    }
    // The bytes are taken after the optional tables have added their names; taken earlier, those
    // names would have offsets past the end of the table.
    c.string_table = strings.bytes();
    return c;
}

capture_description_t full_capture(byte_order_t order, bool pointer_64)
{
    capture_description_t c;
    c.order = order;
    c.pointer_64 = pointer_64;
    string_table_writer_t strings;
    c.name = strings.add("full capture");
    c.aux_value_1 = 0xA1;
    c.aux_value_2 = 0xA2;
    c.aux_value_3 = 0xA3;
    c.base_timestamp = 50;
    c.timestamp_multiplier = 3;
    c.timestamp_divisor = 2;
    // Three slots per core with two events given, three task slots with two tasks and two image
    // slots with one image: each of these tables has a spare place that a reader has to step over.
    c.pmu_slots_per_core = 3;
    c.cores = {{.core_word = 1, .midr = 0x410FD034, .core_pointer = 0x1000, .cluster_key = 9, .slots = {0x11, 0x08}},
               {.core_word = 2, .midr = 0x410FD034, .core_pointer = 0x2000, .cluster_key = 9, .slots = {0x11, 0x08}}};
    c.task_capacity = 3;
    c.tasks = {{.timestamp = 60, .task_id = 5, .name = strings.add("five")},
               {.timestamp = 70, .task_id = 6, .name = strings.add("six")}};
    c.image_capacity = 2;
    c.images = {{.timestamp = 55,
                 .task_id = 5,
                 .map_address = 0x400000,
                 .map_length = 0x2000,
                 .image_address = 0x1000,
                 .path = strings.add("/images/five.elf")}};
    c.charts = {{.name = strings.add("A"), .series_composition = 1, .rendering_type = 2, .flags = 0x08},
                {.name = strings.add("B"), .series_composition = 3, .rendering_type = 1, .flags = 0x07}};
    // The series of the two charts are interleaved, so chart 0 owns series 0 and 2 and chart 1
    // owns series 1. A reader that took the series of a chart to be adjacent would give "b1" to
    // the wrong chart.
    c.series = {{.chart = 0, .name = strings.add("a1"), .counter_class = 1, .counter_display = 4},
                {.chart = 1, .name = strings.add("b1"), .counter_class = 2, .counter_display = 5},
                {.chart = 0, .name = strings.add("a2"), .counter_class = 3, .counter_display = 1}};
    c.string_table = strings.bytes();
    c.store_params.aux_pointer = 0x77;
    c.pad_header_end = true;

    // The store is deliberately out of time order: 110 follows 120, and 125 follows 130. The
    // annotation's use_last_timestamp takes the previous timestamp in store order, 110, and not
    // the highest one so far. Two idle records share tick 140 on different cores, so their order
    // rests on their place in the store. On core 0 the first PMU value falls from 1000 to 900
    // between the two type 1 records while the second rises from 20 to 50. The last record names
    // core 3, though the capture has cores 0 and 1.
    store_writer_t store(layout_of(c));
    store.record({.type = 3, .core = 1, .timestamp = 100, .task = 6, .reason = 1})
        .record({.type = 1,
                 .core = 0,
                 .timestamp = 120,
                 .task = 5,
                 .pmu_values = {1000, 20},
                 .custom_values = {{2, 5}, {0, 6}}})
        .skip(13)
        .record({.type = 2, .core = 1, .timestamp = 110, .task = 6, .pc = 0x400100, .pmu_values = {7, 9}})
        .empty_record()
        .record({.type = 5,
                 .core = 1,
                 .timestamp = use_last_timestamp,
                 .task = 6,
                 .text = "mark",
                 .channel = 1,
                 .group = 2,
                 .color = 0xFF00FF00,
                 .annotation_type = 1})
        .record({.type = 4, .core = 0, .timestamp = 130, .task = 5, .series = 1, .value = 44})
        .record({.type = 7, .core = 0, .timestamp = 125, .pc = 0x401000})
        .record({.type = 6, .core = 0, .timestamp = 140, .idle = 1})
        .record({.type = 6, .core = 1, .timestamp = 140, .idle = 0})
        .record({.type = 8, .core = 1, .timestamp = 150, .event = 0x08, .value = 99})
        .record({.type = 1,
                 .core = 0,
                 .timestamp = 160,
                 .task = 5,
                 .pmu_values = {900, 50},
                 .custom_values = {},
                 .trailing = {1, 2, 3}})
        .record({.type = 9, .core = 3, .timestamp = 170, .warning_type = 0});
    // The store goes into the description last, once each record has been written.
    place_generic(c, store);
    return c;
}

capture_description_t images_sharing_one_path(std::size_t slots, const std::string& path)
{
    capture_description_t c;
    c.pointer_64 = false;
    string_table_writer_t strings;
    // The path is added once and its offset reused, so the table does not grow with the number of
    // slots.
    const std::uint32_t shared = strings.add(path);
    for (std::uint64_t i = 0; i < slots; ++i) {
        c.images.push_back({.map_address = 0x10000 * (i + 1), .map_length = 0x100, .path = shared});
    }
    // With slots = 2 the shared images stand at 0x10000 and 0x20000 and this one at 0x30000. With
    // slots = 0 it is the one image there is, at 0x10000.
    c.images.push_back(
        {.map_address = 0x10000 * (slots + 1), .map_length = 0x100, .path = strings.add("/img/app.elf")});
    c.image_capacity = static_cast<std::uint32_t>(c.images.size());
    c.string_table = strings.bytes();
    return c;
}

capture_description_t tasks_sharing_one_name(std::uint32_t slots, const std::string& name,
                                             const std::string& other_name, bool own_processes)
{
    capture_description_t c;
    c.pointer_64 = false;
    string_table_writer_t strings;
    const std::uint32_t shared = strings.add(name);
    // The bound is inclusive because task 0 comes on top of the numbered slots: slots = 3 gives
    // tasks 0 to 3 with the shared name, then task 4 with the other name, and a capacity of 5.
    for (std::uint32_t task = 0; task <= slots; ++task) {
        c.tasks.push_back({.timestamp = task, .task_id = task, .name = shared});
    }
    c.tasks.push_back({.task_id = slots + 1, .name = strings.add(other_name)});
    c.task_capacity = static_cast<std::uint32_t>(c.tasks.size());
    // The image path is a string too, so this branch has to run before the table's bytes are
    // copied.
    if (own_processes) {
        c.images.push_back({.task_id = 1, .map_address = 0x1000, .map_length = 0x100, .path = strings.add("/a.elf")});
        c.image_capacity = 1;
    }
    c.string_table = strings.bytes();
    return c;
}

// The task table must be filled before the call, since one record is written for each entry it
// holds at that moment. The capture's core list is replaced, not extended.
void switch_to_every_task(capture_description_t& capture)
{
    capture.cores = {{.midr = 0x410FD034}};
    store_writer_t store(layout_of(capture));
    std::uint64_t tick = 100;
    // Ticks start at 100 and rise by one, so the time order is the table order: five tasks are
    // switched to at ticks 100 to 104. An empty table gives a store without records.
    for (const task_t& task : capture.tasks) {
        store.record({.type = 3, .core = 0, .timestamp = tick++, .task = task.task_id, .reason = 1});
    }
    place_generic(capture, store);
}

} // namespace vantor::hoskel::testing
