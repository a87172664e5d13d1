/*
 * Splits blocks of perf ring buffer data into records and handles them in two passes. In pass one,
 * scan works out a record's CPU key and timestamp and adds its byte range to the frame index; in
 * pass two, parse decodes a record in full and hands it to a visitor. Both go through read_record,
 * which decodes the header, runs a callback over the record's words, skips what the callback left
 * unread and returns the offset of the next record. prescan can do the stateless part of pass one
 * for samples ahead of time, and index_prescanned then applies those results in order. The time
 * cache and the VM's trackers are changed as records are scanned, so pass one has to take records
 * in order, while prescan touches neither.
 */
#include "ozqformat/codec/perf_ring_buffer_data_frame_parser.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "data-source/perf/codec/perf_record_origin.hpp"
#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "data-source/perf/codec/perf_record_word_reader.hpp"
#include "data-source/perf/codec/perf_sample.hpp"
#include "data-source/perf/codec/sample_id_extractor.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/codec/frame_readers.hpp"

namespace vantor::ozqformat::codec {

using namespace ds::perf;
using capture::timestamp_tuple_t;
using word_reader_t = perf_record_word_reader_t<frame_iterator_t>;

namespace {

// The kernel's text mapping carries no time of its own (perf synthesizes it
// when recording starts), so it may join any run.
constexpr std::string_view kernel_text_mapping_name = "[kernel.kallsyms]_text";

// MMAP: pid/tid, addr, len, pgoff. MMAP2 adds maj/min, ino and
// ino_generation (or the build id in their place) and prot/flags.
constexpr std::uint64_t mmap_words_before_name = 4;
// The four words of MMAP, three words of either maj/min, ino and ino_generation or the build id,
// and one of prot/flags: 4 + 3 + 1 = 8. Both variants fill the same three words, so the name
// starts at the same place and pass one need not look at misc.
constexpr std::uint64_t mmap2_words_before_name = 8;

// The header word: type in bits 0-31, misc in 32-47, size in 48-63; from type
// 0x8000 on, misc holds the size's upper 16 bits.
struct record_header_t {
    std::uint32_t type = 0;
    // Keeps the header's bits as they are even for a wide record, where they are also part of the
    // size.
    std::uint16_t misc = 0;
    std::uint64_t size = 0;
};

record_header_t decode_header(std::uint64_t word)
{
    // Works on the word by shifts, so the field positions do not depend on how a struct would be
    // laid out in memory.
    record_header_t header;
    header.type = static_cast<std::uint32_t>(word);
    header.misc = static_cast<std::uint16_t>(word >> 32);
    const std::uint64_t size16 = word >> 48;
    // For a wide type with misc 0x0001 and a size field of 0x0010, the size is 0x10010, or 65552
    // bytes. A type below the limit with the same bits has a size of 16 bytes.
    header.size =
        header.type >= perf_record_type_wide_size_start ? (std::uint64_t{header.misc} << 16) | size16 : size16;
    return header;
}

void skip_words(word_reader_t& reader, std::uint64_t count)
{
    // Reads word by word instead of jumping ahead, so a count that is larger than the record runs
    // into the reader's own end check.
    for (std::uint64_t i = 0; i < count; ++i) {
        reader.read_word();
    }
}

// The trailer fields an attribute's records end with.
std::uint64_t sample_id_word_count(std::uint64_t sample_type)
{
    // Each of these fields takes one whole word in the trailer, so counting the set bits gives its
    // length: TID, TIME and CPU together make 3 words.
    std::uint64_t count = 0;
    for (const std::uint64_t bit : {perf_sample_tid, perf_sample_time, perf_sample_id, perf_sample_stream_id,
                                    perf_sample_cpu, perf_sample_identifier}) {
        count += (sample_type & bit) != 0 ? 1 : 0;
    }
    return count;
}

// Whether the trailer's id names an attribute; reads the tail words.
bool trailer_has_attribute(std::uint64_t common, const perf_attribute_lookup_t& attributes, word_reader_t& tail)
{
    // The trailer sits at the very end of the record, so words are dropped until no more are left
    // than the longest trailer can hold. A shorter record keeps all its words.
    while (tail.unread_words() > max_sample_id_words) {
        tail.read_word();
    }
    // The loop above has bounded the words left, so the reads below cannot run past this array.
    std::uint64_t words[max_sample_id_words] = {};
    std::size_t n = 0;
    while (tail.has_word()) {
        words[n++] = tail.read_word();
    }
    // Stays 0 when the common bits hold neither id field; the lookup is then made with id 0.
    std::uint64_t id = 0;
    if ((common & (perf_sample_identifier | perf_sample_id)) != 0) {
        // The position counts within the n words just collected, and n itself is the answer for an
        // id that cannot be located.
        const std::size_t position = ds::perf::detail::trailer_id_position(common, n);
        if (position == n) {
            ds::perf::detail::throw_sample_id_unreadable();
        }
        id = words[position];
    }
    return attribute_for_id(attributes, id) != nullptr;
}

// READ: {pid, tid}, the read_format block laid out by the attribute that the
// trailer at the record's end names, then that trailer. The trailer is
// looked at first, through cursors of its own. None for a record whose
// trailer names no attribute (logged) or is shorter than the attribute's
// trailer fields; the record's words are left for the caller to skip.
std::optional<perf_sample_id_t> read_read_record(std::uint64_t common, const perf_attribute_lookup_t& attributes,
                                                 word_reader_t& reader)
{
    // A copy of the position: moving it leaves the caller's reader on the pid/tid word. The record
    // has to be read from both ends, because the length of the read_format block in the middle
    // depends on the attribute named at the end.
    frame_iterator_t tail_cursor = reader.iterator();
    word_reader_t tail(tail_cursor, reader.words_left());
    if (!trailer_has_attribute(common, attributes, tail)) {
        VANTOR_LOG(debug) << "Found PERF_RECORD_READ event without matching attribute. Ignoring";
        return std::nullopt;
    }
    // The first cursor is used up by the check, so the extraction starts again from the same word
    // with a fresh one.
    frame_iterator_t trailer_cursor = reader.iterator();
    word_reader_t trailer(trailer_cursor, reader.words_left());
    const perf_sample_id_t sample_id = extract_sample_id(common, attributes, trailer);
    // The dereference relies on trailer_has_attribute having found an attribute for the same words
    // just before.
    const perf_event_attr_t& attribute = *sample_id.attribute;
    reader.read_word(); // pid/tid
    // The parsed values are not kept; the call moves the reader over the block so that the words
    // behind it can be counted.
    parse_read_format("perf_record_read", attribute.read_format, sample_id.id, true, reader);
    // Catches a read_format block that ran into the trailer. With TID, TIME and ID in sample_type,
    // at least 3 words must remain here. The trailer itself is already extracted, so its words
    // stay unread and read_record skips them.
    if (reader.unread_words() < sample_id_word_count(attribute.sample_type)) {
        return std::nullopt;
    }
    return sample_id;
}

// IP, TID, TIME and ADDR as sample_type holds them; returns the time.
std::uint64_t read_front_fields(std::uint64_t sample_type, word_reader_t& reader)
{
    // Remains 0 for a sample type without TIME. The tests below follow the order in which perf
    // writes the fields, and each read moves the reader, so they cannot be rearranged.
    std::uint64_t time = 0;
    if ((sample_type & perf_sample_ip) != 0) {
        reader.read_word();
    }
    if ((sample_type & perf_sample_tid) != 0) {
        reader.read_word();
    }
    if ((sample_type & perf_sample_time) != 0) {
        time = reader.read_word();
    }
    if ((sample_type & perf_sample_addr) != 0) {
        reader.read_word();
    }
    return time;
}

// What places a sample: its attribute, its CPU's key and its time.
struct sample_place_t {
    const perf_event_attr_t* attribute = nullptr;
    std::uint64_t time = 0;
    std::uint32_t key = 0;
};

// Reads a sample's fields as far as its layout can be checked, and nothing
// of any pass-one state: the workers that read ahead of the ordered scan
// call it too.
sample_place_t read_sample_place(std::uint64_t common, const perf_attribute_lookup_t& attributes,
                                 std::uint32_t device_no, word_reader_t& reader, std::vector<std::uint8_t>& raw)
{
    std::uint64_t id = 0;
    std::uint64_t time = 0;
    std::uint32_t cpu = 0;
    // Remembers that the front fields were consumed while looking for the id, so that they are not
    // read a second time.
    bool front_read = false;
    // With IDENTIFIER the id is the sample's first word, ahead of IP. For a sample type of
    // IDENTIFIER, IP, TIME and CPU the words are id, ip, time, cpu.
    if ((common & perf_sample_identifier) != 0) {
        id = reader.read_word();
    } else if ((common & perf_sample_id) != 0) {
        // Without IDENTIFIER the id lies behind the front fields, whose number depends on the
        // sample type of an attribute not yet known. The common bits stand in for it: with IP, TID
        // and TIME set, three words are passed and the fourth is the id. The agreement check below
        // comes after the attribute is found.
        time = read_front_fields(common, reader);
        id = reader.read_word();
        front_read = true;
    }
    // If neither id bit is common to the attributes, id is still 0 and no word has been consumed.
    const perf_event_attr_t* attribute = attribute_for_id(attributes, id);
    if (attribute == nullptr) {
        ds::perf::detail::throw_sample_id_without_attribute();
    }
    const std::uint64_t sample_type = attribute->sample_type;
    // Must come before further fields are read, since from here on the attribute's own sample type
    // decides the layout.
    if (!sample_agrees_with_common_sample_type(sample_type, common)) {
        ds::perf::detail::throw_sample_id_combination_mismatch();
    }
    if (!front_read) {
        time = read_front_fields(sample_type, reader);
        // An attribute can have ID as well as IDENTIFIER. The id is known by now, so this word is
        // only passed over.
        if ((sample_type & perf_sample_id) != 0) {
            reader.read_word();
        }
    }
    if ((sample_type & perf_sample_stream_id) != 0) {
        reader.read_word();
    }
    if ((sample_type & perf_sample_cpu) != 0) {
        // The CPU number is the low half of the word; the upper half is dropped.
        cpu = static_cast<std::uint32_t>(reader.read_word());
    }
    if ((sample_type & perf_sample_period) != 0) {
        reader.read_word();
    }
    if ((sample_type & perf_sample_read) != 0) {
        // Called for its effect on the reader: the block's length follows from read_format, and
        // its values are not needed to place a sample.
        parse_read_format("perf_record_sample", attribute->read_format, id, true, reader);
    }
    if ((sample_type & perf_sample_callchain) != 0) {
        // The count comes from the record: the reads fail where it ends.
        skip_words(reader, reader.read_word());
    }
    if ((sample_type & perf_sample_raw) != 0) {
        // The buffer is reused from sample to sample, so the previous contents go first.
        raw.clear();
        parse_sample_raw(raw, reader);
    }
    if ((sample_type & perf_sample_branch_stack) != 0) {
        constexpr std::uint64_t words_per_branch = 3;
        const std::uint64_t branches = reader.read_word();
        // Each branch entry takes three words, so 2 branches skip 6. Looping over the entries
        // avoids multiplying a count taken from the record, which could overflow.
        for (std::uint64_t i = 0; i < branches; ++i) {
            skip_words(reader, words_per_branch);
        }
    }
    // The last field looked at here. Anything a sample holds behind it is left to the skip at the
    // end of read_record.
    parse_sample_regs(perf_sample_regs_user, sample_type, attribute->sample_regs_user, reader);
    // cpu is still 0 if the attribute does not sample it; perf_record_cpu gets the attribute and
    // the block's device number as well to settle the key.
    return {attribute, time, perf_record_cpu(attribute, cpu, device_no)};
}

// What a record contributes to the index, once its fields are read.
struct placed_record_t {
    // On by default, so a scan method that fills in a placement need not set it; records that stay
    // out of the index have to clear it.
    bool indexed = true;
    std::uint32_t key = 0; // the CPU whose run the record joins
    // Left at its default for the kernel text mapping, which has no time of its own.
    timestamp_tuple_t timestamp;
    // Tells index_record to use the three AUX fields below; they mean nothing while it is false.
    bool is_aux = false;
    std::uint64_t aux_offset = 0;
    std::uint64_t aux_size = 0;
    std::uint64_t aux_flags = 0;
};

// Indexes a placed record's bytes for pass two and feeds the VM's clocks.
void index_record(const perf_data_block_t& block, std::uint64_t offset_in_block, std::uint64_t end_offset,
                  const placed_record_t& placed, state::per_vm_state_trackers_t& vm)
{
    // With a record from offset 64 to 104 in a block that starts at 4096 in its frame, the index
    // gets offset 4160 and size 40.
    const std::uint64_t record_size_in_bytes = end_offset - offset_in_block;
    // The tracker sees the timestamp before the index does, and the value it returns, not the
    // placed one, goes into both the record entry and the AUX marker, so the two agree.
    const timestamp_tuple_t timestamp = vm.timestamp_tracker.observe_timestamp(placed.timestamp);
    state::frame_index_t& index = vm.timestamp_tracker.frame_index();
    index.add_record(block.frame_address, {block.offset_in_frame + offset_in_block, record_size_in_bytes}, vm.vm_uid,
                     timestamp, placed.key);
    if (placed.is_aux) {
        index.add_aux_marker(vm.vm_uid, placed.key, timestamp, placed.aux_offset, placed.aux_size, placed.aux_flags);
        index.add_aux_range(vm.vm_uid, placed.key, placed.aux_offset, placed.aux_size);
    }
}

// Reads one record for pass one and returns its placement; adding it to the index is left to the
// caller, once the record's end has been checked. Some records also change state on the way: times
// go through the cache, COMM feeds the timestamp tracker and kernel text feeds the kallsyms
// tracker.
class record_scanner_t {
public:
    // Holds references to its arguments, so it must not outlive the read_record callback that
    // creates it. The common id bits come from the VM's perf state even if the caller supplies a
    // different attribute lookup.
    record_scanner_t(word_reader_t& reader, const perf_data_block_t& block, state::per_vm_state_trackers_t& vm,
                     const perf_attribute_lookup_t& attributes, sample_id_cache_t& time_cache,
                     std::vector<std::uint8_t>& raw)
        : reader_(reader), block_(block), vm_(vm), attributes_(attributes), time_cache_(time_cache), raw_(raw),
          common_(vm.perf_state.id_bits)
    {}

    // Each case has to consume exactly the words in front of the trailer before the trailer is
    // read. Types with no case return unindexed, and read_record moves past their words.
    placed_record_t scan(const record_header_t& header)
    {
        switch (header.type) {
        case static_cast<std::uint32_t>(perf_record_type_t::mmap):
            return scan_mmap(mmap_words_before_name);
        case static_cast<std::uint32_t>(perf_record_type_t::lost):
            return scan_lost();
        case static_cast<std::uint32_t>(perf_record_type_t::comm):
            return scan_comm();
        case static_cast<std::uint32_t>(perf_record_type_t::exit):
        case static_cast<std::uint32_t>(perf_record_type_t::fork):
            return scan_task();
        case static_cast<std::uint32_t>(perf_record_type_t::throttle):
        case static_cast<std::uint32_t>(perf_record_type_t::unthrottle):
            return scan_throttle();
        case static_cast<std::uint32_t>(perf_record_type_t::read):
            return scan_read();
        case static_cast<std::uint32_t>(perf_record_type_t::sample):
            return scan_sample();
        case static_cast<std::uint32_t>(perf_record_type_t::mmap2):
            return scan_mmap(mmap2_words_before_name);
        case static_cast<std::uint32_t>(perf_record_type_t::aux):
            return scan_aux();
        case static_cast<std::uint32_t>(perf_record_type_t::itrace_start):
        case static_cast<std::uint32_t>(perf_record_type_t::switch_cpu_wide):
            // One word holding pid and tid comes before the trailer in both types.
            skip_words(reader_, 1);
            return placed_by_trailer();
        case static_cast<std::uint32_t>(perf_record_type_t::lost_samples):
            // One word, the number of lost samples. Unlike LOST there is no id word in front of
            // it.
            skip_words(reader_, 1);
            return placed_by_trailer();
        case static_cast<std::uint32_t>(perf_record_type_t::switch_):
            return placed_by_trailer();
        case perf_record_kallsyms_text:
            raw_.clear();
            parse_sample_raw(raw_, reader_);
            // The view points into raw_, which the next record with raw data overwrites. Symbols
            // are taken in pass one alone; pass two reads the same text without storing it.
            vm_.kallsyms_tracker.add_text(std::string_view(reinterpret_cast<const char*>(raw_.data()), raw_.size()));
            return not_indexed();
        default:
            return not_indexed();
        }
    }

private:
    static placed_record_t not_indexed()
    {
        placed_record_t placed;
        placed.indexed = false;
        return placed;
    }

    perf_sample_id_t read_trailer() { return extract_sample_id(common_, attributes_, reader_); }

    placed_record_t placed_by(const perf_sample_id_t& sample_id)
    {
        placed_record_t placed;
        // The key comes first because the time cache is looked up by it.
        placed.key = perf_record_cpu(sample_id.attribute, sample_id.cpu, block_.device_no);
        placed.timestamp = time_cache_.lookup_or_update_sample(placed.key, sample_id.time, sample_id.attribute);
        return placed;
    }

    placed_record_t placed_by_trailer() { return placed_by(read_trailer()); }

    placed_record_t scan_mmap(std::uint64_t words_before_name)
    {
        skip_words(reader_, words_before_name);
        // The name has a variable length, so it must be read before the trailer even when only the
        // trailer matters.
        const std::string filename = parse_packed_string(reader_);
        const perf_sample_id_t sample_id = read_trailer();
        if (filename == kernel_text_mapping_name) {
            placed_record_t placed;
            // The key is set but the timestamp keeps its default and the time cache is not
            // touched, so this mapping cannot disturb the times of the records around it.
            placed.key = perf_record_cpu(sample_id.attribute, sample_id.cpu, block_.device_no);
            return placed;
        }
        return placed_by(sample_id);
    }

    placed_record_t scan_lost()
    {
        skip_words(reader_, 2); // id, lost
        // A LOST record can end after its two words. It then has neither CPU nor time, so it joins
        // the run of the block's device number at the last time the cache holds for that number.
        if (reader_.has_word()) {
            return placed_by_trailer();
        }
        placed_record_t placed;
        placed.key = block_.device_no;
        placed.timestamp = time_cache_.last_time(block_.device_no);
        return placed;
    }

    placed_record_t scan_comm()
    {
        const std::uint64_t pid_tid = reader_.read_word();
        const std::string comm = parse_packed_string(reader_);
        const perf_sample_id_t sample_id = read_trailer();
        const perf_event_attr_t* attribute = sample_id.attribute;
        // The tracker gets the raw time from the trailer, so the name is passed on only if the
        // attribute records a time at all and takes it from perf's default clock, not from a
        // chosen clockid.
        if (attribute != nullptr && (attribute->sample_type & perf_sample_time) != 0 &&
            !has_perf_attr_flag(attribute->flag_bits, perf_attr_flag::use_clockid)) {
            const auto pid = static_cast<std::int32_t>(pid_tid);
            const auto tid = static_cast<std::int32_t>(pid_tid >> 32);
            // Pid 100 with tid 101 gives 101, and pid 100 with tid 0 gives 100. If either is
            // negative, such as 0xffffffff read as -1, the thread is 0.
            const std::int32_t thread = pid < 0 || tid < 0 ? 0 : (tid != 0 ? tid : pid);
            vm_.timestamp_tracker.modern_sync_thread.observe_comm(static_cast<std::uint32_t>(thread), comm,
                                                                  sample_id.time);
        }
        return placed_by(sample_id);
    }

    // FORK and EXIT: their own time word decides.
    placed_record_t scan_task()
    {
        skip_words(reader_, 2); // pid/ppid, tid/ptid
        // The trailer may lack a time, but this word is part of the record itself. The trailer is
        // still needed for the attribute and the CPU.
        const std::uint64_t time = reader_.read_word();
        const perf_sample_id_t sample_id = read_trailer();
        placed_record_t placed;
        placed.key = perf_record_cpu(sample_id.attribute, sample_id.cpu, block_.device_no);
        placed.timestamp = time_cache_.lookup_or_update(placed.key, sample_id.attribute, time);
        return placed;
    }

    placed_record_t scan_throttle()
    {
        const std::uint64_t time = reader_.read_word();
        // Used only if there is no trailer; otherwise the trailer names the attribute.
        const std::uint64_t id = reader_.read_word();
        reader_.read_word(); // stream_id
        placed_record_t placed;
        const perf_event_attr_t* attribute = nullptr;
        // The trailer is optional here, and whether words remain after the three fixed ones
        // decides which way the attribute is found.
        if (reader_.has_word()) {
            const perf_sample_id_t sample_id = read_trailer();
            attribute = sample_id.attribute;
            placed.key = perf_record_cpu(attribute, sample_id.cpu, block_.device_no);
        } else {
            // Without a trailer the CPU is unknown for an attribute that samples it.
            attribute = attribute_for_id(attributes_, id);
            placed.key = perf_record_cpu(attribute, 0, block_.device_no);
        }
        placed.timestamp = time_cache_.lookup_or_update(placed.key, attribute, time);
        return placed;
    }

    placed_record_t scan_read()
    {
        const std::optional<perf_sample_id_t> sample_id = read_read_record(common_, attributes_, reader_);
        // A READ record without a usable trailer has no attribute to place it by, so it stays out
        // of the index while the scan carries on behind it.
        return sample_id ? placed_by(*sample_id) : not_indexed();
    }

    placed_record_t scan_aux()
    {
        const std::uint64_t aux_offset = reader_.read_word();
        const std::uint64_t aux_size = reader_.read_word();
        const std::uint64_t flags = reader_.read_word();
        // The three AUX words must be read before this call, which takes the trailer behind them.
        // It returns a fresh placement, so the AUX fields are filled in afterwards.
        placed_record_t placed = placed_by_trailer();
        placed.is_aux = true;
        placed.aux_offset = aux_offset;
        placed.aux_size = aux_size;
        placed.aux_flags = flags;
        return placed;
    }

    placed_record_t scan_sample()
    {
        // raw_ serves as scratch space here; the sample's raw bytes are not used in pass one.
        const sample_place_t place = read_sample_place(common_, attributes_, block_.device_no, reader_, raw_);
        placed_record_t placed;
        placed.key = place.key;
        placed.timestamp = time_cache_.lookup_or_update_sample(place.key, place.time, place.attribute);
        return placed;
    }

    word_reader_t& reader_;
    const perf_data_block_t& block_;
    state::per_vm_state_trackers_t& vm_;
    const perf_attribute_lookup_t& attributes_;
    sample_id_cache_t& time_cache_;
    std::vector<std::uint8_t>& raw_;
    std::uint64_t common_;
};

// Which record parse read, for the visitor call after the end checks.
enum class parsed_record_t { none, mmap, lost, comm, task, throttle, read, sample, aux, itrace_start, switch_ };

// The records parse reads into: the reusable ones of the parser and the
// small ones of one call.
struct parse_targets_t {
    // These four refer to buffers that live on between calls, which saves allocating again for
    // each record. Their old contents are still there when a record is read, so each reader must
    // overwrite or reset what it does not fill.
    perf_sample_t& sample;
    perf_mmap_record_t& mmap;
    perf_comm_record_t& comm;
    std::vector<std::uint8_t>& raw;
    // From here on the records are held by value and start empty in each call to parse.
    perf_lost_record_t lost;
    perf_task_record_t task;
    perf_throttle_record_t throttle;
    perf_sample_id_t read;
    perf_aux_record_t aux;
    perf_itrace_start_record_t itrace_start;
    perf_switch_record_t switch_;
};

// The pass-two counterpart of record_scanner_t: it walks the same layouts but stores the fields in
// the targets. A change to a record's layout has to be made in both classes, or the passes will
// disagree about where the trailer starts.
class record_parser_t {
public:
    record_parser_t(word_reader_t& reader, std::uint64_t common, const perf_attribute_lookup_t& attributes,
                    parse_targets_t& targets)
        : reader_(reader), common_(common), attributes_(attributes), targets_(targets)
    {}

    // Fills the target for the record's type and returns which one it was. It does not call the
    // visitor itself, because the record's end has not been checked at this point. A result of
    // none means no visitor call.
    parsed_record_t parse(const record_header_t& header)
    {
        switch (header.type) {
        case static_cast<std::uint32_t>(perf_record_type_t::mmap):
        case static_cast<std::uint32_t>(perf_record_type_t::mmap2):
            read_mmap(header);
            return parsed_record_t::mmap;
        case static_cast<std::uint32_t>(perf_record_type_t::lost):
        case static_cast<std::uint32_t>(perf_record_type_t::lost_samples):
            read_lost(header);
            return parsed_record_t::lost;
        case static_cast<std::uint32_t>(perf_record_type_t::comm):
            read_comm(header);
            return parsed_record_t::comm;
        case static_cast<std::uint32_t>(perf_record_type_t::exit):
        case static_cast<std::uint32_t>(perf_record_type_t::fork):
            read_task(header);
            return parsed_record_t::task;
        case static_cast<std::uint32_t>(perf_record_type_t::throttle):
        case static_cast<std::uint32_t>(perf_record_type_t::unthrottle):
            read_throttle(header);
            return parsed_record_t::throttle;
        case static_cast<std::uint32_t>(perf_record_type_t::read):
            // Shares its reader with pass one, so a READ record that was not indexed is not
            // reported either.
            if (const auto sample_id = read_read_record(common_, attributes_, reader_)) {
                targets_.read = *sample_id;
                return parsed_record_t::read;
            }
            return parsed_record_t::none;
        case static_cast<std::uint32_t>(perf_record_type_t::sample):
            // Set here because read_perf_sample is not given the header.
            targets_.sample.misc = header.misc;
            read_perf_sample(common_, attributes_, reader_, targets_.sample);
            return parsed_record_t::sample;
        case static_cast<std::uint32_t>(perf_record_type_t::aux):
            targets_.aux.aux_offset = reader_.read_word();
            targets_.aux.aux_size = reader_.read_word();
            targets_.aux.flags = reader_.read_word();
            targets_.aux.sample_id = read_trailer();
            return parsed_record_t::aux;
        case static_cast<std::uint32_t>(perf_record_type_t::itrace_start): {
            const std::uint64_t pid_tid = reader_.read_word();
            targets_.itrace_start.pid = static_cast<std::uint32_t>(pid_tid);
            targets_.itrace_start.tid = static_cast<std::uint32_t>(pid_tid >> 32);
            targets_.itrace_start.sample_id = read_trailer();
            return parsed_record_t::itrace_start;
        }
        case static_cast<std::uint32_t>(perf_record_type_t::switch_):
        case static_cast<std::uint32_t>(perf_record_type_t::switch_cpu_wide):
            read_switch(header);
            return parsed_record_t::switch_;
        case perf_record_kallsyms_text:
            // Pass one took the symbols; the text is read to check it.
            targets_.raw.clear();
            parse_sample_raw(targets_.raw, reader_);
            return parsed_record_t::none;
        default:
            return parsed_record_t::none;
        }
    }

private:
    perf_sample_id_t read_trailer() { return extract_sample_id(common_, attributes_, reader_); }

    void read_mmap(const record_header_t& header)
    {
        perf_mmap_record_t& record = targets_.mmap;
        record.misc = header.misc;
        record.mmap2 = header.type == static_cast<std::uint32_t>(perf_record_type_t::mmap2);
        const std::uint64_t pid_tid = reader_.read_word();
        record.pid = static_cast<std::uint32_t>(pid_tid);
        record.tid = static_cast<std::uint32_t>(pid_tid >> 32);
        record.addr = reader_.read_word();
        record.len = reader_.read_word();
        record.pgoff = reader_.read_word();
        // The record is reused, and each form of mapping fills only some of these fields. Without
        // the reset an MMAP would show the inode, or a build id, of an earlier MMAP2.
        record.maj = 0;
        record.min = 0;
        record.ino = 0;
        record.ino_generation = 0;
        record.build_id = build_id_t();
        record.prot = 0;
        record.flags = 0;
        if (record.mmap2) {
            // All three words are read before their meaning is decided, which keeps the reader in
            // step for both forms.
            const std::uint64_t first = reader_.read_word();
            const std::uint64_t second = reader_.read_word();
            const std::uint64_t third = reader_.read_word();
            if ((header.misc & perf_record_misc_mmap_build_id) != 0) {
                // The size byte, three reserved bytes, then 20 bytes of id.
                std::array<std::uint8_t, build_id_t::max_payload_size> bytes{};
                // The first word holds the size in byte 0 and the first four id bytes in bytes 4
                // to 7.
                for (unsigned i = 0; i < 4; ++i) {
                    bytes[i] = word_byte(first, 4 + i);
                }
                // Bytes 4 to 11 come from the second word and 12 to 19 from the third, so the last
                // round, i = 7, writes bytes 11 and 19.
                for (unsigned i = 0; i < 8; ++i) {
                    bytes[4 + i] = word_byte(second, i);
                    bytes[12 + i] = word_byte(third, i);
                }
                // The size byte comes from the record, so it is capped at the number of bytes the
                // array holds.
                const auto size = std::min<std::uint8_t>(word_byte(first, 0), build_id_t::max_payload_size);
                record.build_id = build_id_t(size, bytes);
            } else {
                record.maj = static_cast<std::uint32_t>(first);
                record.min = static_cast<std::uint32_t>(first >> 32);
                record.ino = second;
                record.ino_generation = third;
            }
            // Follows the three words in either form: protection in the low half, flags in the
            // high half.
            const std::uint64_t prot_flags = reader_.read_word();
            record.prot = static_cast<std::uint32_t>(prot_flags);
            record.flags = static_cast<std::uint32_t>(prot_flags >> 32);
        }
        record.filename = parse_packed_string(reader_);
        record.sample_id = read_trailer();
    }

    void read_lost(const record_header_t& header)
    {
        perf_lost_record_t& record = targets_.lost;
        record.lost_samples = header.type == static_cast<std::uint32_t>(perf_record_type_t::lost_samples);
        // LOST_SAMPLES has no id word, so its id is reported as 0 and its first word is the count.
        record.id = 0;
        if (!record.lost_samples) {
            record.id = reader_.read_word();
        }
        record.lost = reader_.read_word();
        record.sample_id.reset();
        // The trailer is optional for LOST alone. For LOST_SAMPLES it is read without asking, so a
        // missing one is left to the extraction to deal with, as in pass one.
        if (record.lost_samples || reader_.has_word()) {
            record.sample_id = read_trailer();
        }
    }

    void read_comm(const record_header_t& header)
    {
        perf_comm_record_t& record = targets_.comm;
        record.misc = header.misc;
        const std::uint64_t pid_tid = reader_.read_word();
        record.pid = static_cast<std::uint32_t>(pid_tid);
        record.tid = static_cast<std::uint32_t>(pid_tid >> 32);
        record.comm = parse_packed_string(reader_);
        record.sample_id = read_trailer();
    }

    void read_task(const record_header_t& header)
    {
        perf_task_record_t& record = targets_.task;
        // FORK and EXIT have the same layout, so the type is the one thing that tells them apart
        // for the visitor.
        record.exit = header.type == static_cast<std::uint32_t>(perf_record_type_t::exit);
        const std::uint64_t pid_ppid = reader_.read_word();
        const std::uint64_t tid_ptid = reader_.read_word();
        // Each word holds the task's own number in the low half and its parent's in the high half.
        record.pid = static_cast<std::uint32_t>(pid_ppid);
        record.ppid = static_cast<std::uint32_t>(pid_ppid >> 32);
        record.tid = static_cast<std::uint32_t>(tid_ptid);
        record.ptid = static_cast<std::uint32_t>(tid_ptid >> 32);
        record.time = reader_.read_word();
        record.sample_id = read_trailer();
    }

    void read_throttle(const record_header_t& header)
    {
        perf_throttle_record_t& record = targets_.throttle;
        record.unthrottle = header.type == static_cast<std::uint32_t>(perf_record_type_t::unthrottle);
        record.time = reader_.read_word();
        record.id = reader_.read_word();
        record.stream_id = reader_.read_word();
        record.sample_id.reset();
        // If no words remain, sample_id stays empty, and the id and time words read above are what
        // the visitor has to go by.
        if (reader_.has_word()) {
            record.sample_id = read_trailer();
        }
    }

    void read_switch(const record_header_t& header)
    {
        perf_switch_record_t& record = targets_.switch_;
        record.misc = header.misc;
        record.cpu_wide = header.type == static_cast<std::uint32_t>(perf_record_type_t::switch_cpu_wide);
        // A plain SWITCH has no word for the other task, so these stay 0 for it.
        record.next_prev_pid = 0;
        record.next_prev_tid = 0;
        if (record.cpu_wide) {
            const std::uint64_t pid_tid = reader_.read_word();
            record.next_prev_pid = static_cast<std::uint32_t>(pid_tid);
            record.next_prev_tid = static_cast<std::uint32_t>(pid_tid >> 32);
        }
        record.sample_id = read_trailer();
    }

    word_reader_t& reader_;
    std::uint64_t common_;
    const perf_attribute_lookup_t& attributes_;
    parse_targets_t& targets_;
};

// Reads the header word of the record at offset_in_block, has body read what
// it wants of a record longer than its header, drops the rest and checks
// that the record moved forward and ends inside the block. Returns the
// offset after the record.
template <class body_t>
std::uint64_t read_record(const perf_data_block_t& block, std::uint64_t offset_in_block, body_t&& body)
{
    // The assertion guarantees at least one byte to read. The iterator is bounded by the block,
    // not by the record, since the record's size is not known until the header is decoded.
    const std::uint64_t block_length = block.bytes.size();
    VANTOR_ASSERT(offset_in_block < block_length);
    frame_iterator_t it(block.bytes.data() + offset_in_block, block.bytes.data() + block_length);
    const auto header = decode_header(static_cast<std::uint64_t>(read_packed_int(perf_record_value_label, it)));
    // Sizes are rounded up to whole words, so 20 bytes count as 3 words.
    word_reader_t reader(it, (header.size + 7) / 8);
    if (header.size > 8) {
        // The callback runs before the checks below, so callers keep its result to themselves
        // until this function has returned. For a record of 8 bytes or less it is not called, and
        // the caller's initial values stand.
        body(header, reader);
    }
    // Makes the end offset independent of how much the callback read, so ignored types, early
    // returns and unread trailing fields all lead to the same next record.
    reader.skip_rest();

    const std::uint64_t end_offset = offset_in_block + it.offset();
    const std::uint64_t record_size_in_bytes = end_offset - offset_in_block;
    // Callers loop on the returned offset; a record that did not advance would keep them in place.
    VANTOR_ASSERT(end_offset > offset_in_block);
    // Written as a subtraction, so that no sum can wrap around; the first test keeps the
    // subtraction itself from going below zero. In a block of 100 bytes, a record of 40 at offset
    // 64 fails because 64 is more than 60.
    VANTOR_ASSERT_MSG(record_size_in_bytes <= block_length && offset_in_block <= block_length - record_size_in_bytes,
                      "(record_offset_in_block + record_size_in_bytes) <= block_length");
    return end_offset;
}

} // namespace

std::uint64_t perf_ring_buffer_data_frame_parser_t::scan(const perf_data_block_t& block, std::uint64_t offset_in_block,
                                                         state::per_vm_state_trackers_t& vm,
                                                         sample_id_cache_t& time_cache)
{
    // Uses the VM's own perf state as the attribute lookup.
    return scan(block, offset_in_block, vm, time_cache, vm.perf_state);
}

std::uint64_t perf_ring_buffer_data_frame_parser_t::scan(const perf_data_block_t& block, std::uint64_t offset_in_block,
                                                         state::per_vm_state_trackers_t& vm,
                                                         sample_id_cache_t& time_cache,
                                                         const perf_attribute_lookup_t& attributes)
{
    placed_record_t placed;
    // A record with nothing but a header never reaches the scanner, so it must start out as not
    // indexed.
    placed.indexed = false;
    const std::uint64_t end_offset =
        read_record(block, offset_in_block, [&](const record_header_t& header, word_reader_t& reader) {
            record_scanner_t scanner(reader, block, vm, attributes, time_cache, raw_);
            placed = scanner.scan(header);
        });
    // Waits until read_record has returned, because the index entry needs the end offset and must
    // not be made for a record that failed the checks.
    if (placed.indexed) {
        index_record(block, offset_in_block, end_offset, placed, vm);
    }
    return end_offset;
}

std::uint64_t perf_ring_buffer_data_frame_parser_t::index_prescanned(const perf_data_block_t& block,
                                                                     std::uint64_t offset_in_block,
                                                                     const prescanned_record_t& record,
                                                                     state::per_vm_state_trackers_t& vm,
                                                                     sample_id_cache_t& time_cache)
{
    // A set attribute marks a sample that prescan has read. Other records have only their end
    // offset filled in by prescan and must go through scan.
    VANTOR_ASSERT(record.attribute != nullptr && record.end_offset > offset_in_block);
    placed_record_t placed;
    placed.key = record.key;
    // The part of scan_sample that prescan cannot do: the cache depends on the records before this
    // one, so the calls have to follow record order. The bytes are not read again, and the end
    // offset was checked when prescan read the record.
    placed.timestamp = time_cache.lookup_or_update_sample(record.key, record.time, record.attribute);
    index_record(block, offset_in_block, record.end_offset, placed, vm);
    return record.end_offset;
}

void perf_ring_buffer_data_frame_parser_t::prescan(const perf_data_block_t& block, std::uint64_t common,
                                                   const perf_attribute_lookup_t& attributes, std::size_t max_records,
                                                   std::vector<std::uint8_t>& raw,
                                                   std::vector<prescanned_record_t>& records) noexcept
{
    // Starts at the front of the block and appends one entry per record, so the entries follow
    // record order and each begins where the one before it ends.
    std::uint64_t offset = 0;
    try {
        for (std::size_t count = 0; count < max_records && offset < block.bytes.size(); ++count) {
            prescanned_record_t record;
            const std::uint64_t end_offset =
                read_record(block, offset, [&](const record_header_t& header, word_reader_t& reader) {
                    // Samples are read in full, while other types are stepped over by their size.
                    // Reading those would need the VM's state, which must not be touched from
                    // here.
                    if (header.type == static_cast<std::uint32_t>(perf_record_type_t::sample)) {
                        const sample_place_t place =
                            read_sample_place(common, attributes, block.device_no, reader, raw);
                        record.attribute = place.attribute;
                        record.time = place.time;
                        record.key = place.key;
                    }
                });
            record.end_offset = static_cast<std::uint32_t>(end_offset);
            // Reached only if the record was read and its end checked, so a failure leaves the
            // entries before it complete and adds none for the failing record.
            records.push_back(record);
            offset = end_offset;
        }
    } catch (...) {
        // The ordered scan reads the failing record again, and fails as it
        // always did: nothing read ahead changes where or how.
    }
}

std::uint64_t perf_ring_buffer_data_frame_parser_t::parse(const perf_data_block_t& block, std::uint64_t offset_in_block,
                                                          std::uint64_t common_sample_type,
                                                          const perf_attribute_lookup_t& attributes,
                                                          perf_record_visitor_t& visitor)
{
    // Filled by position: the first four bind to the parser's reusable buffers and the seven empty
    // braces start lost, task, throttle, read, aux, itrace_start and switch_. A new member in
    // parse_targets_t must keep this order in step.
    parse_targets_t targets{sample_, mmap_, comm_, raw_, {}, {}, {}, {}, {}, {}, {}};
    parsed_record_t parsed = parsed_record_t::none;
    const std::uint64_t end_offset =
        read_record(block, offset_in_block, [&](const record_header_t& header, word_reader_t& reader) {
            record_parser_t parser(reader, common_sample_type, attributes, targets);
            parsed = parser.parse(header);
        });
    // The visitor is called only after read_record has accepted the record's end. What it is
    // handed is short-lived: sample_, mmap_ and comm_ are overwritten by the next record of their
    // kind, and targets goes away when this function returns.
    switch (parsed) {
    case parsed_record_t::none:
        break;
    case parsed_record_t::mmap:
        visitor.on_mmap(mmap_);
        break;
    case parsed_record_t::lost:
        visitor.on_lost(targets.lost);
        break;
    case parsed_record_t::comm:
        visitor.on_comm(comm_);
        break;
    case parsed_record_t::task:
        visitor.on_task(targets.task);
        break;
    case parsed_record_t::throttle:
        visitor.on_throttle(targets.throttle);
        break;
    case parsed_record_t::read:
        visitor.on_read(targets.read);
        break;
    case parsed_record_t::sample:
        visitor.on_sample(sample_);
        break;
    case parsed_record_t::aux:
        visitor.on_aux(targets.aux);
        break;
    case parsed_record_t::itrace_start:
        visitor.on_itrace_start(targets.itrace_start);
        break;
    case parsed_record_t::switch_:
        visitor.on_switch(targets.switch_);
        break;
    }
    // Returned for records without a visitor call too, so the caller can always move on to the
    // next one.
    return end_offset;
}

} // namespace vantor::ozqformat::codec
