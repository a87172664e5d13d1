#pragma once

// The perf records of a perf_data block as pass two reads them: every field
// of the record, its sample_id trailer and, for a sample, every field the
// attribute laid out. What a record means (its CPU, its time, the events it
// becomes) is the visitor's to decide.

#include <cstdint>
#include <optional>
#include <string>

#include "core/types/build_id.hpp"
#include "data-source/perf/codec/perf_sample.hpp"
#include "data-source/perf/codec/sample_id_extractor.hpp"

namespace vantor::ozqformat::codec {

using ds::perf::perf_sample_id_t;
using ds::perf::perf_sample_t;

// MMAP and MMAP2. An MMAP2 record carries either the device and inode of the
// file or, with misc bit 14, its build id.
struct perf_mmap_record_t {
    std::uint16_t misc = 0;
    bool mmap2 = false;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t addr = 0;
    std::uint64_t len = 0;
    std::uint64_t pgoff = 0;
    std::uint32_t maj = 0;
    std::uint32_t min = 0;
    std::uint64_t ino = 0;
    std::uint64_t ino_generation = 0;
    build_id_t build_id;
    std::uint32_t prot = 0;
    std::uint32_t flags = 0;
    std::string filename;
    perf_sample_id_t sample_id;
};

// LOST {id, lost} and LOST_SAMPLES {lost}. A LOST record may end before its
// trailer.
struct perf_lost_record_t {
    bool lost_samples = false;
    std::uint64_t id = 0;
    std::uint64_t lost = 0;
    std::optional<perf_sample_id_t> sample_id;
};

struct perf_comm_record_t {
    std::uint16_t misc = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::string comm;
    perf_sample_id_t sample_id;
};

// FORK and EXIT: {pid, ppid}, {tid, ptid} and the time of the task event.
struct perf_task_record_t {
    bool exit = false;
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t tid = 0;
    std::uint32_t ptid = 0;
    std::uint64_t time = 0;
    perf_sample_id_t sample_id;
};

// THROTTLE and UNTHROTTLE {time, id, stream_id}; the trailer may be missing.
struct perf_throttle_record_t {
    bool unthrottle = false;
    std::uint64_t time = 0;
    std::uint64_t id = 0;
    std::uint64_t stream_id = 0;
    std::optional<perf_sample_id_t> sample_id;
};

struct perf_aux_record_t {
    std::uint64_t aux_offset = 0;
    std::uint64_t aux_size = 0;
    std::uint64_t flags = 0;
    perf_sample_id_t sample_id;
};

struct perf_itrace_start_record_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    perf_sample_id_t sample_id;
};

// SWITCH, and SWITCH_CPU_WIDE with the task on the other side of the switch.
struct perf_switch_record_t {
    std::uint16_t misc = 0;
    bool cpu_wide = false;
    std::uint32_t next_prev_pid = 0;
    std::uint32_t next_prev_tid = 0;
    perf_sample_id_t sample_id;
};

// Called once per record, after the whole record was read and checked.
// Records may be moved from.
class perf_record_visitor_t {
public:
    virtual void on_mmap(perf_mmap_record_t& record) = 0;
    virtual void on_lost(const perf_lost_record_t& record) = 0;
    virtual void on_comm(perf_comm_record_t& record) = 0;
    virtual void on_task(const perf_task_record_t& record) = 0;
    virtual void on_throttle(const perf_throttle_record_t& record) = 0;
    // A READ record whose trailer names an attribute and is complete; its
    // values are read and dropped.
    virtual void on_read(const perf_sample_id_t& sample_id) = 0;
    virtual void on_sample(perf_sample_t& sample) = 0;
    virtual void on_aux(const perf_aux_record_t& record) = 0;
    virtual void on_itrace_start(const perf_itrace_start_record_t& record) = 0;
    virtual void on_switch(const perf_switch_record_t& record) = 0;

protected:
    ~perf_record_visitor_t() = default;
};

} // namespace vantor::ozqformat::codec
