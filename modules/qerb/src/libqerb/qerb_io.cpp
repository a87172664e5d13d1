// Opening, reading, writing and closing qerb trace files.

#include <algorithm>
#include <cstring>
#include <new>

#include "qerb/libqerb/qerb_trace.hpp"

#include "qerb_file.hpp"
#include "qerb_report.hpp"
#include "qerb_stream.hpp"

namespace vantor::qerb {

namespace {

using detail::report_error;

// Spelled as single characters so that there is no terminating zero and sizeof gives exactly the
// four bytes to compare or copy.
constexpr char qerb_magic[4] = {'Q', 'E', 'R', 'B'};

// zlib and liblzma behind one shape, so reading, writing and closing are
// written once for both.
struct zlib_coder_t {
    static constexpr const char* kind = "Zlib";
    static constexpr const char* read_name = "read_zlib";
    static constexpr const char* end_name = "Z_STREAM_END";
    static constexpr std::int32_t error_code = QERB_ERR_ZLIB;

    // A reference, so a coder passed by value still advances the one stream that belongs to the
    // trace and no progress is lost between calls.
    z_stream& s;

    void set_input(const std::uint8_t* bytes, std::uint64_t size) noexcept
    {
        s.next_in = bytes;
        // zlib counts in a 32-bit type, so the size must fit in it. write_compressed cuts its
        // input into chunks for this reason.
        s.avail_in = static_cast<uInt>(size);
    }
    std::uint64_t input_left() const noexcept { return s.avail_in; }
    void set_output(std::uint8_t* bytes, std::uint64_t size) noexcept
    {
        s.next_out = bytes;
        s.avail_out = static_cast<uInt>(size);
    }
    std::uint64_t output_left() const noexcept { return s.avail_out; }
    int decode() noexcept { return inflate(&s, Z_NO_FLUSH); }
    int encode() noexcept { return deflate(&s, Z_NO_FLUSH); }
    // Has to be repeated while it answers Z_OK, with fresh output space whenever the buffer is
    // full, until it answers Z_STREAM_END.
    int finish() noexcept { return deflate(&s, Z_FINISH); }
    static bool is_ok(int result) noexcept { return result == Z_OK; }
    static bool is_end(int result) noexcept { return result == Z_STREAM_END; }
};

// Mirrors zlib_coder_t member for member, since the templates below use both through the same
// names. The sizes need no cast here because liblzma counts in size_t.
struct xz_coder_t {
    static constexpr const char* kind = "LZMA";
    static constexpr const char* read_name = "read_lzma";
    static constexpr const char* end_name = "LZMA_STREAM_END";
    static constexpr std::int32_t error_code = QERB_ERR_LZMA;

    lzma_stream& s;

    void set_input(const std::uint8_t* bytes, std::uint64_t size) noexcept
    {
        s.next_in = bytes;
        s.avail_in = size;
    }
    std::uint64_t input_left() const noexcept { return s.avail_in; }
    void set_output(std::uint8_t* bytes, std::uint64_t size) noexcept
    {
        s.next_out = bytes;
        s.avail_out = size;
    }
    std::uint64_t output_left() const noexcept { return s.avail_out; }
    int decode() noexcept { return lzma_code(&s, LZMA_RUN); }
    int encode() noexcept { return lzma_code(&s, LZMA_RUN); }
    int finish() noexcept { return lzma_code(&s, LZMA_FINISH); }
    static bool is_ok(int result) noexcept { return result == LZMA_OK; }
    static bool is_end(int result) noexcept { return result == LZMA_STREAM_END; }
};

// Calls fn with the coder of the state's mode.
template <typename fn_t>
decltype(auto) with_coder(qerb_trace_t* trace, fn_t&& fn)
{
    if (detail::is_zlib(trace->mode_flags)) {
        return fn(zlib_coder_t{trace->stream->zlib});
    }
    return fn(xz_coder_t{trace->stream->lzma});
}

// Stays true after close, which makes a trace good for a single open: a second file needs a new
// trace.
bool was_opened(const qerb_trace_t* trace) noexcept
{
    return trace->open || trace->closed;
}

constexpr int version_major(std::uint16_t version) noexcept
{
    return version >> 8;
}
constexpr int version_minor(std::uint16_t version) noexcept
{
    return version & 0xFF;
}

// Gives null instead of throwing when memory runs out, so start_stream can report the failure as a
// code. The bytes are left uninitialised.
std::unique_ptr<std::uint8_t[]> allocate_buffer(std::uint64_t size) noexcept
{
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]);
}

// The writer's .xz filter chain: LZMA2 tuned for 32-byte records.
std::int32_t start_xz_encoder(lzma_stream& stream)
{
    lzma_options_lzma options{};
    // The preset fills in every option, so it has to run before the assignments that override some
    // of them.
    lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
    options.dict_size = detail::lzma_dictionary_size;
    // liblzma allows lc and lp to add up to at most 4. With lp at 4, lc has to be 0.
    options.lc = 0;
    options.lp = 4;
    options.pb = 4;
    options.mode = LZMA_MODE_FAST;
    options.nice_len = 256;
    options.mf = LZMA_MF_HC3;
    // Zero lets liblzma choose the search depth itself.
    options.depth = 0;
    // The entry with LZMA_VLI_UNKNOWN ends the list; without it liblzma would read past the array.
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64);
}

// Sets up the coder of a compressed mode; 0, or the reported error.
std::int32_t start_stream(qerb_trace_t* trace, qerb_stream_t& stream, std::uint64_t mode_flags, bool writing)
{
    const bool zlib = detail::is_zlib(mode_flags);
    const char* operation = writing ? "open_write" : "open_read";
    if (zlib) {
        const int result = writing ? deflateInit(&stream.zlib, 3) : inflateInit(&stream.zlib);
        if (result != Z_OK) {
            return report_error(trace, QERB_ERR_ZLIB, "%s(): Zlib %s initialization error, code: %d", operation,
                                writing ? "compression" : "decompression", result);
        }
        // Recorded right after initialisation and before the tuning that can still fail, so the
        // stream already tells which coder it holds when an error return makes its owner destroy
        // it.
        stream.coder = writing ? qerb_stream_t::deflate : qerb_stream_t::inflate;
        if (writing) {
            if (const int tuned = deflateTune(&stream.zlib, 4, 0, 24, 9); tuned != Z_OK) {
                return report_error(trace, QERB_ERR_ZLIB,
                                    "open_write(): Zlib parameter tuning initialization error, code: %d", tuned);
            }
        }
    } else {
        // The decoder gets no flag for concatenated streams, so it stops at the end of the first
        // one. read_compressed relies on that to notice bytes that follow.
        const int result = writing ? start_xz_encoder(stream.lzma)
                                   : lzma_stream_decoder(&stream.lzma, detail::lzma_decoder_memory_limit, 0);
        if (result != LZMA_OK) {
            return report_error(trace, QERB_ERR_LZMA, "%s(): LZMA %s initialization error, code: %d", operation,
                                writing ? "compression" : "decompression", result);
        }
        stream.coder = qerb_stream_t::xz;
    }
    stream.buffer_size = writing ? qerb_write_buffer_size : qerb_read_buffer_size;
    stream.buffer = allocate_buffer(stream.buffer_size);
    if (!stream.buffer) {
        return report_error(trace, zlib ? QERB_ERR_ZLIB : QERB_ERR_LZMA,
                            "%s(): Failed to allocate %s buffer for %s %s.", operation, writing ? "write" : "read",
                            zlib ? "Zlib" : "LZMA", writing ? "compression" : "decompression");
    }
    return QERB_SUCCESS;
}

// Runs as the last step of both open functions, once nothing can fail any more, so a trace is
// marked open only with its other fields in place.
void install(qerb_trace_t* trace, qerb_file_t&& file, bool writing)
{
    trace->file = std::move(file);
    trace->file.trace = trace;
    trace->open = true;
    trace->writing = writing;
}

// Reads straight into the caller's array and returns the number of whole records. With 32-byte
// records, 5 bytes kept from before and 100 more read, 105 bytes make 3 records and 9 bytes are
// kept for the next call. The count must be at least 1, or the kept bytes would have no room.
std::uint64_t read_raw(qerb_trace_t* trace, qerb_record_t* records, std::uint64_t count)
{
    auto* bytes = reinterpret_cast<std::uint8_t*>(records);
    const std::uint64_t wanted = count * qerb_record_size;
    const std::uint64_t kept = trace->partial_count;
    std::memcpy(bytes, &trace->partial_record, kept);
    trace->partial_count = 0;

    // The minimum is what completes one record. Fewer bytes than that mark the end of the file,
    // while a longer read that stops early leaves the end to be found by the next call.
    const auto got = detail::file_read(trace->file, bytes + kept, qerb_record_size - kept, wanted - kept);
    const std::uint64_t total = got + kept;
    const std::uint64_t whole = total / qerb_record_size;
    const std::uint64_t rest = total % qerb_record_size;
    if (trace->file.state == qerb_file_t::failed) {
        // The failure is stored and the whole records are still delivered. The next call to read
        // returns 0 and sets the error again.
        trace->read_failure = QERB_ERR_IO;
        return whole;
    }
    const bool at_end = trace->file.state == qerb_file_t::end_of_file;
    // The file ended on a record boundary with nothing carried over, which is the normal end and
    // not a failure.
    if (total == 0 && at_end) {
        detail::set_end_of_trace(trace);
        return 0;
    }
    if (rest != 0) {
        // At the end of the file nothing can complete the leftover bytes. In the example of 9 kept
        // bytes, the next read gets 0 more, sees the end and lands here.
        if (at_end) {
            trace->read_failure =
                report_error(trace, QERB_ERR_FILE,
                             "read(): Incomplete record near end of trace file, trace corrupt/truncated? File: \"%s\"",
                             trace->file.name.c_str());
            return whole;
        }
        std::memcpy(&trace->partial_record, bytes + whole * qerb_record_size, rest);
        trace->partial_count = rest;
        detail::report_verbose(trace, "read(): Handled partial read of %d bytes, copied %d bytes to partial buffer.",
                               static_cast<int>(total), static_cast<int>(rest));
    }
    return whole;
}

// Decodes into the caller's array until it is full or the decoder stops, and refills the input
// buffer from the file as needed. Afterwards the order of the checks matters: a file error comes
// first, then an incomplete record, then the decoder's own result, and the search for trailing
// bytes runs only when the stream has ended.
template <typename coder_t>
std::uint64_t read_compressed(qerb_trace_t* trace, coder_t coder, qerb_record_t* records, std::uint64_t count)
{
    auto& stream = *trace->stream;
    auto& file = trace->file;
    auto* bytes = reinterpret_cast<std::uint8_t*>(records);
    const std::uint64_t wanted = count * qerb_record_size;
    const std::uint64_t kept = trace->partial_count;
    std::memcpy(bytes, &trace->partial_record, kept);
    trace->partial_count = 0;
    // The output starts behind the bytes carried over, so the decoder completes the split record
    // in place.
    coder.set_output(bytes + kept, wanted - kept);

    int result = 0; // the "ok" value of both coders
    while (coder.output_left() > 0) {
        // At the end of the file the decoder is still called with empty input. It may have output
        // left to give, and if the stream is cut off it answers with an error code that ends the
        // loop.
        if (coder.input_left() == 0 && file.state != qerb_file_t::end_of_file) {
            // Minimum equals maximum here, so a buffer that is not filled completely marks the end
            // of the file at once.
            const auto got = detail::file_read(file, stream.buffer.get(), stream.buffer_size, stream.buffer_size);
            coder.set_input(stream.buffer.get(), got);
            // No bytes without the end of the file means that the read failed. The state check
            // after the loop stores the error.
            if (got == 0 && file.state != qerb_file_t::end_of_file) {
                break;
            }
        }
        result = coder.decode();
        if (!coder_t::is_ok(result)) {
            break;
        }
    }

    // The carried-over bytes are included, because only the space behind them was given to the
    // decoder. For 10 records of 32 bytes with 5 bytes kept, 315 are offered; if 215 stay free,
    // 105 were produced. A completely filled output leaves no rest, as wanted is a multiple of the
    // record size.
    const std::uint64_t produced = wanted - coder.output_left();
    const std::uint64_t whole = produced / qerb_record_size;
    const std::uint64_t rest = produced % qerb_record_size;
    if (file.state == qerb_file_t::failed) {
        trace->read_failure = QERB_ERR_IO;
        return whole;
    }
    if (rest != 0) {
        if (coder_t::is_end(result)) {
            trace->read_failure =
                report_error(trace, QERB_ERR_FILE,
                             "%s(): Incomplete record in compressed stream, trace corrupt/truncated? File: \"%s\"",
                             coder_t::read_name, file.name.c_str());
            return whole;
        }
        std::memcpy(&trace->partial_record, bytes + whole * qerb_record_size, rest);
        trace->partial_count = rest;
        detail::report_verbose(trace, "%s(): Handled partial read of %d bytes, copied %d bytes to partial buffer.",
                               coder_t::read_name, static_cast<int>(produced), static_cast<int>(rest));
    }
    // The output filled up before the decoder reported the end of the stream. If these were the
    // last records, the next call produces nothing and finds the end.
    if (coder_t::is_ok(result)) {
        return whole;
    }
    if (!coder_t::is_end(result)) {
        trace->read_failure =
            report_error(trace, coder_t::error_code, "%s(): %s decompression decoding error, code: %d",
                         coder_t::read_name, coder_t::kind, result);
        return whole;
    }

    // Nothing may follow the stream: not in the decoder's input, not in the file.
    bool bytes_remain = coder.input_left() > 0;
    // The decoder used up its input, but the file may hold more. Asking for a single byte settles
    // it: none arriving sets end_of_file.
    if (!bytes_remain && file.state != qerb_file_t::end_of_file) {
        std::uint8_t probe = 0;
        bytes_remain = detail::file_read(file, &probe, 1, 1) != 0;
        if (file.state == qerb_file_t::failed) {
            trace->read_failure = QERB_ERR_IO;
            return whole;
        }
    }
    if (bytes_remain) {
        trace->read_failure = report_error(trace, QERB_ERR_FILE,
                                           "%s(): Bytes remaining after compressed stream, trace corrupt? File: \"%s\"",
                                           coder_t::read_name, file.name.c_str());
        return whole;
    }
    // Set even when this call delivers records, so that the next read reports the end without
    // asking the finished decoder again.
    trace->stream_ended = true;
    if (produced == 0) {
        detail::set_end_of_trace(trace);
        return 0;
    }
    return whole;
}

// Hands a full output buffer to the file and starts it again.
template <typename coder_t>
std::int32_t drain_output(qerb_trace_t* trace, coder_t& coder, std::uint64_t pending)
{
    auto& stream = *trace->stream;
    if (pending > 0) {
        if (const auto code = detail::file_write(trace->file, stream.buffer.get(), pending); code != QERB_SUCCESS) {
            return code;
        }
    }
    // The buffer is started again only after the write succeeded. On failure the output counters
    // stay as they are, so finish_compressed can still work out what is pending.
    coder.set_output(stream.buffer.get(), stream.buffer_size);
    return QERB_SUCCESS;
}

// Returns once the coder has taken all input, not when its output is in the file: compressed bytes
// stay in the buffer until it fills up or close finishes the stream.
template <typename coder_t>
std::int32_t write_compressed(qerb_trace_t* trace, coder_t coder, const std::uint8_t* bytes, std::uint64_t size)
{
    // The coders count in 32 bits (zlib) or need not see more at once.
    constexpr std::uint64_t max_chunk = std::uint64_t{1} << 30;
    auto& stream = *trace->stream;
    while (size > 0) {
        // A write of 2.5 GiB goes through as chunks of 1, 1 and 0.5 GiB.
        const auto chunk = std::min(size, max_chunk);
        coder.set_input(bytes, chunk);
        while (coder.input_left() > 0) {
            if (const int result = coder.encode(); !coder_t::is_ok(result)) {
                return report_error(trace, coder_t::error_code, "write(): %s compression encoding error, code: %d",
                                    coder_t::kind, result);
            }
            // Emptying a full buffer right away gives the coder room on its next call; with no
            // output space it could not make progress.
            if (coder.output_left() == 0) {
                if (const auto code = drain_output(trace, coder, stream.buffer_size); code != QERB_SUCCESS) {
                    return code;
                }
            }
        }
        bytes += chunk;
        size -= chunk;
    }
    return QERB_SUCCESS;
}

// Finishes a writer's stream and writes what is left. A repeated call after
// a failed write resumes with the bytes still in the buffer.
template <typename coder_t>
std::int32_t finish_compressed(qerb_trace_t* trace, coder_t coder)
{
    auto& stream = *trace->stream;
    // Answers QERB_ERR_IO, the code by which close knows to keep the stream for another attempt.
    const auto flush_failed = [&] {
        return report_error(trace, QERB_ERR_IO,
                            "close(): Error while flushing %s write buffers when closing trace file: \"%s\"",
                            coder_t::kind, trace->file.name.c_str());
    };
    for (;;) {
        const std::uint64_t pending = stream.buffer_size - coder.output_left();
        // Before the stream is finished only a full buffer is written; afterwards anything pending
        // is. If the last finish call leaves 100 bytes, the next pass writes those 100 and then
        // returns.
        if (coder.output_left() == 0 || (stream.finished && pending > 0)) {
            if (drain_output(trace, coder, pending) != QERB_SUCCESS) {
                return flush_failed();
            }
        }
        if (stream.finished) {
            return QERB_SUCCESS;
        }
        const int result = coder.finish();
        if (coder_t::is_end(result)) {
            // Kept in the stream and not in a local variable, so a repeated call goes straight to
            // the pending bytes and does not ask the ended coder again.
            stream.finished = true;
        } else if (!coder_t::is_ok(result)) {
            return report_error(trace, coder_t::error_code,
                                "close(): %s error closing stream, not seen %s but code: %d", coder_t::kind,
                                coder_t::end_name, result);
        }
    }
}

} // namespace

// Checks the header and prepares the decoder in local objects, and moves them into the trace at
// the very end. The order follows from the format: the magic bytes must match before the version
// means anything, and the version decides how the mode flags are read.
std::int32_t open_read(qerb_trace_t* trace, const char* path)
{
    if (path == nullptr) {
        // Keeps the %s arguments of the messages valid; file_open_read rejects the empty path.
        path = "";
    }
    if (was_opened(trace)) {
        return report_error(
            trace, QERB_ERR_ALREADY_OPENED,
            "open_read(): Could not open trace file: \"%s\" - already opened previously for file: \"%s\"", path,
            trace->file.name.c_str());
    }
    qerb_file_t file;
    if (detail::file_open_read(file, trace, path) != QERB_SUCCESS) {
        return report_error(trace, QERB_ERR_FILE, "open_read(): could not open trace file \"%s", path);
    }

    // Every failure from here closes the file again and leaves the state fresh.
    struct release_on_failure_t {
        qerb_file_t& file;
        bool keep = false;
        ~release_on_failure_t()
        {
            if (!keep) {
                detail::file_release(file);
            }
        }
    } guard{file};

    qerb_record_t header{};
    const auto got = detail::file_read(file, &header, qerb_record_size, qerb_record_size);
    if (file.state == qerb_file_t::failed) {
        // file_read has already reported the error, so its code is passed on without a second
        // message.
        return trace->last_error;
    }
    if (got < qerb_record_size) {
        return report_error(trace, QERB_ERR_FILE,
                            "read(): Incomplete record near end of trace file, trace corrupt/truncated? File: \"%s\"",
                            path);
    }
    if (std::memcmp(header.header.magic, qerb_magic, sizeof qerb_magic) != 0) {
        return report_error(trace, QERB_ERR_NOT_QERB,
                            "open_read(): Header did not match QERB magic bytes in trace file: \"%s\". Not an QERB "
                            "file or format mismatch?",
                            path);
    }
    // With the major number in the high byte, versions compare as plain numbers: 1.2 becomes 258,
    // which is above 0.9 with 9.
    const auto version = static_cast<std::uint16_t>(header.header.major_version << 8 | header.header.minor_version);
    if (version < qerb_version_oldest_read) {
        return report_error(trace, QERB_ERR_VERSION,
                            "open_read(): Trace file in old unsupported format. File: %d.%d, minimum supported: %d.%d",
                            version_major(version), version_minor(version), version_major(qerb_version_oldest_read),
                            version_minor(qerb_version_oldest_read));
    }
    if (version > qerb_version_newest) {
        return report_error(
            trace, QERB_ERR_VERSION,
            "open_read(): Trace file format newer than library version. File: %d.%d, libqerb version: %d.%d",
            version_major(version), version_minor(version), version_major(qerb_version_newest),
            version_minor(qerb_version_newest));
    }
    // Version 0.9 set bit 0 for raw files; the caller sees today's sense.
    if (version == qerb_version_oldest_read) {
        // The flip is made in the header itself, so the record handed to the caller agrees with
        // the mode the trace uses. It has to come before mode_flags is copied below.
        header.header.mode_flags ^= qerb_mode_compressed;
    }
    const std::uint64_t mode_flags = header.header.mode_flags;

    // Owned by a smart pointer with its own deleter, so the early return below also disposes of a
    // coder that is only partly set up.
    std::unique_ptr<qerb_stream_t, qerb_stream_deleter_t> stream;
    if (detail::is_compressed(mode_flags)) {
        stream.reset(new qerb_stream_t);
        if (const auto code = start_stream(trace, *stream, mode_flags, false); code != QERB_SUCCESS) {
            return code;
        }
    }

    // Nothing below returns an error. The descriptor now passes to the trace, so the guard must
    // not close it.
    guard.keep = true;
    trace->version = version;
    trace->mode_flags = mode_flags;
    trace->header = header;
    // The header was already taken from the file, so the first call to read hands out this stored
    // copy.
    trace->header_delivered = false;
    trace->partial_count = 0;
    trace->stream = std::move(stream);
    install(trace, std::move(file), false);
    return QERB_SUCCESS;
}

// Takes the compression mode and version from the trace, so both must be set before the call. The
// header is only prepared here; the first write with records, or else close, puts it into the
// file.
std::int32_t open_write(qerb_trace_t* trace, const char* path, std::uint64_t content_flags)
{
    if (path == nullptr) {
        path = "";
    }
    if (was_opened(trace)) {
        return report_error(
            trace, QERB_ERR_ALREADY_OPENED,
            "open_write(): Could not open trace file: \"%s\" - already opened previously for file: \"%s\"", path,
            trace->file.name.c_str());
    }
    qerb_file_t file;
    if (detail::file_open_write(file, trace, path) != QERB_SUCCESS) {
        return report_error(trace, QERB_ERR_FILE, "open_write(): Could not open trace file for writing: \"%s", path);
    }

    std::unique_ptr<qerb_stream_t, qerb_stream_deleter_t> stream;
    if (detail::is_compressed(trace->mode_flags)) {
        stream.reset(new qerb_stream_t);
        if (const auto code = start_stream(trace, *stream, trace->mode_flags, true); code != QERB_SUCCESS) {
            detail::file_release(file);
            return code;
        }
        // The coder needs output space before its first call. with_coder cannot help here because
        // the trace does not own the stream yet.
        if (stream->coder == qerb_stream_t::xz) {
            xz_coder_t{stream->lzma}.set_output(stream->buffer.get(), stream->buffer_size);
        } else {
            zlib_coder_t{stream->zlib}.set_output(stream->buffer.get(), stream->buffer_size);
        }
    }

    qerb_record_t header{};
    std::memcpy(header.header.magic, qerb_magic, sizeof qerb_magic);
    header.header.major_version = static_cast<std::uint8_t>(trace->version >> 8);
    header.header.minor_version = static_cast<std::uint8_t>(trace->version & 0xFF);
    header.header.mode_flags = trace->mode_flags;
    header.header.content_flags = content_flags;
    trace->header = header;
    trace->header_written = false;
    trace->stream = std::move(stream);
    install(trace, std::move(file), true);
    return QERB_SUCCESS;
}

// Returns the number of records delivered, which may be lower than asked. Zero for a non-zero
// count means the end or an error, told apart by the trace's last error.
std::uint64_t read(qerb_trace_t* trace, qerb_record_t* records, std::uint64_t count)
{
    if (count == 0) {
        return 0;
    }
    if (!trace->open) {
        report_error(trace, QERB_ERR_NOT_OPEN, "read(): Trying to read from a trace that is not open.");
        return 0;
    }
    if (trace->writing) {
        report_error(trace, QERB_ERR_READ_ON_WRITE,
                     "read(): Trying to read from trace file: \"%s\", which is opened for writing.",
                     trace->file.name.c_str());
        return 0;
    }
    // A stored failure is final: each later read returns 0 and sets the same error again.
    if (trace->read_failure != QERB_SUCCESS) {
        trace->last_error = trace->read_failure;
        return 0;
    }
    // A larger request is cut without an error, so callers that want more records have to loop.
    count = std::min(count, qerb_max_records_per_call);

    std::uint64_t delivered = 0;
    // The header takes the first slot of the first read: asking for 10 records gives it and up to
    // 9 from the file.
    if (!trace->header_delivered) {
        records[0] = trace->header;
        trace->header_delivered = true;
        // Going on with a count of 0 would make read_raw ask for a minimum above its maximum, and
        // file_read would then mark the end of a file that still has data.
        if (count == 1) {
            return 1;
        }
        ++records;
        --count;
        delivered = 1;
    }
    if (!detail::is_compressed(trace->mode_flags)) {
        return delivered + read_raw(trace, records, count);
    }
    if (trace->stream_ended) {
        detail::set_end_of_trace(trace);
        return delivered;
    }
    return delivered + with_coder(trace, [&](auto coder) { return read_compressed(trace, coder, records, count); });
}

std::int32_t write(qerb_trace_t* trace, const qerb_record_t* records, std::uint64_t count)
{
    if (!trace->open) {
        return report_error(trace, QERB_ERR_NOT_OPEN, "write(): Trying to write to a trace that is not open.");
    }
    if (!trace->writing) {
        return report_error(trace, QERB_ERR_WRITE_ON_READ,
                            "write(): Trying to write to trace file: \"%s\", which is opened for reading.",
                            trace->file.name.c_str());
    }
    // Comes before the header step, so an empty write puts nothing into the file.
    if (count == 0) {
        return QERB_SUCCESS;
    }
    if (!trace->header_written) {
        trace->header_written = true;
        // This only warns; the records are written as given, behind the trace's own header.
        if (records[0].generic.type == QERB_REC_HEADER) {
            detail::report_warning(trace, "write(): First write sequence should not start with a header record.");
        }
        // The header bypasses the coder in compressed modes too, because open_read needs its mode
        // flags to choose a decoder.
        if (const auto code = detail::file_write(trace->file, &trace->header, qerb_record_size); code != QERB_SUCCESS) {
            return code;
        }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(records);
    const std::uint64_t size = count * qerb_record_size;
    if (!detail::is_compressed(trace->mode_flags)) {
        return detail::file_write(trace->file, bytes, size);
    }
    return with_coder(trace, [&](auto coder) { return write_compressed(trace, coder, bytes, size); });
}

// Works in a fixed order: header, end of the compressed stream, flush, then the descriptor. An
// error in the header or stream step returns with the trace still open, so the caller can call
// again.
std::int32_t close(qerb_trace_t* trace)
{
    if (!trace->open) {
        return report_error(trace, QERB_ERR_NOT_OPEN, "close(): Trying to close a trace that is not open.");
    }
    // A writer that received no records still leaves a file with a header, which open_read
    // accepts. The flag is set after the write succeeded, so a repeated close tries the header
    // again.
    if (trace->writing && !trace->header_written) {
        if (const auto code = detail::file_write(trace->file, &trace->header, qerb_record_size); code != QERB_SUCCESS) {
            return code;
        }
        trace->header_written = true;
    }
    if (trace->stream) {
        if (trace->writing && trace->stream->coder != qerb_stream_t::none) {
            const auto code = with_coder(trace, [&](auto coder) { return finish_compressed(trace, coder); });
            if (code != QERB_SUCCESS) {
                // The coder cannot be asked again after an error of its own;
                // only a failed write of its output is worth repeating.
                if (code != QERB_ERR_IO) {
                    // With the stream gone, another call to close skips this block and goes on to
                    // close the file.
                    trace->stream.reset();
                }
                return code;
            }
        }
        trace->stream.reset();
    }
    // Only a writer has anything to flush (the platform refuses to flush a
    // handle opened for reading).
    if (trace->writing) {
        detail::file_flush(trace->file);
    }
    if (detail::file_close(trace->file) != QERB_SUCCESS) {
        return report_error(trace, QERB_ERR_IO, "close(): Unexpected I/O error when closing trace file: \"%s\"",
                            trace->file.name.c_str());
    }
    trace->open = false;
    // Remembered for was_opened, which then refuses to open this trace again.
    trace->closed = true;
    return QERB_SUCCESS;
}

} // namespace vantor::qerb
