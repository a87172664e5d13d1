#pragma once

// Capture descriptions shared by the suites.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/writer.hpp"

namespace vantor::hoskel::testing {

// The big-endian, 4-byte-pointer capture whose magic stands at file offset
// 3, with images but no task table, a chart of two series, and one PC sample.
capture_description_t golden_be32_capture();

// One record of each type 1 to 9 on core 0, at ticks 100 to 180.
std::vector<record_t> one_record_of_each_type();

// One core counting events 0x11 and 0x08, a generic store left empty; with
// `tasks_and_series` a task table (tasks 5 and 6) and a chart of two series.
capture_description_t one_core_capture(byte_order_t order, bool pointer_64, bool tasks_and_series);

// A capture that uses every table: two cores, tasks, images with tasks,
// two charts, a store of each record type with a skip marker, an empty
// record and use_last_timestamp, rendered in the given order and width.
capture_description_t full_capture(byte_order_t order, bool pointer_64);

// Little-endian, 4-byte pointers, no task table: `slots` images of the
// default task, image i mapped at 0x10000 * (i + 1) for 0x100 bytes, all
// naming `path` (the slots share its string), then one more at the next
// place naming "/img/app.elf".
capture_description_t images_sharing_one_path(std::size_t slots, const std::string& path);

// A task table whose task 0 and tasks 1 to `slots` are all named by `name`
// (the slots share its string), then a task named by `other_name`; with
// `own_processes`, an image of task 1 makes every task a process of its own.
capture_description_t tasks_sharing_one_name(std::uint32_t slots, const std::string& name,
                                             const std::string& other_name, bool own_processes);

// Gives the capture one core and a context switch to each task of its task
// table, in table order, so that every task is shown.
void switch_to_every_task(capture_description_t& capture);

} // namespace vantor::hoskel::testing
