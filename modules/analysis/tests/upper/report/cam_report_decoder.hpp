/*
 * Runs an embedded Python script over a report directory and brings its printed lines back as one
 * string, to be compared with what the library loaded from the same directory. decode_cam_report
 * gives the script's full output, definition_lines strips the job lines from it, and
 * loaded_definitions writes the library's views and tracks in the matching form. The two texts
 * agree as strings only if order and quoting agree too, so a change to a print format in the
 * script has to be repeated in the C++ code.
 */
#pragma once

// A second reader of a CAM report database, written in Python from the file
// layout alone, so that a fault shared by the library's writer and reader
// cannot hide: it walks index.db's entries itself, takes each report
// stream's definition records from their keyed entries and its job records
// from the L1 blocks, and prints one line per view, track and job. The
// loaded report prints its views and tracks in the same form.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "analysis/report/cam_generator.hpp"

namespace vantor::analysis::report::test {

// packed subtracts 1 << shift when the last byte has 0x40 set, and u32 masks the result, so 0x7F
// becomes -1 and then 4294967295. Within an L1 block the first row is absolute and each later row
// holds differences from the row before, added with a wrap to signed 64 bits: 2^63 - 1 plus 1
// gives -2^63. setdefault keeps the first text of a repeated label. A ValueError or a failed
// lookup ends the script with a non-zero status, which decode_cam_report turns into no result.
inline constexpr const char* cam_report_decoder_script = R"PY(
import json, sys

def packed(data, i):
    value, shift = 0, 0
    while True:
        if i >= len(data):
            raise ValueError('packed int runs past the end')
        byte = data[i]; i += 1
        value |= (byte & 0x7F) << shift; shift += 7
        if not byte & 0x80:
            if byte & 0x40:
                value -= 1 << shift
            return value, i

def u32(data, i):
    value, i = packed(data, i)
    return value & 0xFFFFFFFF, i

def text(data, i):
    length, i = packed(data, i)
    return data[i:i + length].decode('utf-8'), i + length

directory = sys.argv[1]
index = open(directory + '/index.db', 'rb').read()
data = open(directory + '/data.db', 'rb').read()
if index[:8] != b'10mrtSbD' or int.from_bytes(index[8:12], 'little') != 198 or index[12:17] != bytes([0, 1, 8, 8, 8]):
    raise ValueError('not a database')

hierarchy, l0, keyed = [], {}, {}
i = 24
while i < len(index):
    tag = index[i]; i += 1
    if tag == 1:
        fields = []
        for _ in range(4):
            value, i = packed(index, i)
            fields.append(value)
        hierarchy.append(fields)
    elif tag == 2:
        stream, i = packed(index, i)
        fields = []
        for _ in range(6):
            value, i = packed(index, i)
            fields.append(value)
        l0.setdefault(stream, []).append(fields)
    elif tag == 3:
        fields = []
        for _ in range(4):
            value, i = packed(index, i)
            fields.append(value)
        keyed.setdefault(fields[0], []).append(fields[1:])
    elif tag != 0:
        raise ValueError('bad tag %d' % tag)

cam = [node_id for parent, key, kind, node_id in hierarchy if parent == 0 and key == 2 and kind == 0]
streams = sorted((key, node_id) for parent, key, kind, node_id in hierarchy if cam and parent == cam[0] and kind == 1)

def l1_entries(stream):
    entries = []
    for first_key, first_sequence, last_key, last_sequence, offset, size in sorted(l0.get(stream, [])):
        block, j, previous = data[offset:offset + size], 0, None
        while j < len(block):
            fields = []
            for _ in range(4):
                value, j = packed(block, j)
                fields.append(value)
            if previous is not None:
                fields = [(a + b + (1 << 63)) % (1 << 64) - (1 << 63) for a, b in zip(previous, fields)]
            entries.append(fields)
            previous = fields
    return entries

for stream_key, stream in streams:
    labels = {}
    for token, offset, size in keyed.get(stream, []):
        payload = data[offset:offset + size]
        if token == 0:
            view_uid, j = u32(payload, 0)
            vm_uid, j = packed(payload, j)
            name, j = text(payload, j)
            utid, j = packed(payload, j)
            print('view %d %d %d %s %d' % (stream_key, view_uid, vm_uid, json.dumps(name), utid))
        elif token == 1:
            label, j = u32(payload, 0)
            labels.setdefault(label, text(payload, j)[0])
        elif token == 2:
            track, j = u32(payload, 0)
            parent, j = u32(payload, j)
            print('track %d %d %s' % (track, parent, json.dumps(text(payload, j)[0])))
    for key, sequence, offset, size in l1_entries(stream):
        record = data[offset:offset + size]
        job, j = u32(record, 0)
        track, j = u32(record, j)
        start, j = packed(record, j)
        end, j = packed(record, j)
        alternative = record[j]; j += 1
        if alternative != 0:
            description, j = packed(record, j)
            properties, j = packed(record, j)
            print('job %d %d %d %d %d gpu %d %d' % (key, job, track, start, end, description, properties))
            continue
        label, j = u32(record, j)
        job_text, j = text(record, j)
        linked, j = u32(record, j)
        count, j = packed(record, j)
        dependencies = []
        for _ in range(count):
            dependency, j = u32(record, j)
            dependencies.append(dependency)
        ordinal, j = u32(record, j)
        print('job %d %d %d %d %d %s %s %d %s %d' % (key, job, track, start, end, json.dumps(labels[label]),
              json.dumps(job_text), linked, json.dumps(dependencies, separators=(',', ':')), ordinal))
)PY";

// The decoder's lines for the CAM report in the directory, or nothing when
// Python is missing or the decoder failed.
inline std::optional<std::string> decode_cam_report(const std::filesystem::path& directory,
                                                    const std::filesystem::path& scratch)
{
    const auto script = scratch / "cam_report_decoder.py";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the interpreter opens it.
    std::ofstream(script) << cam_report_decoder_script;
    // The single quotes keep a path with spaces in one argument; they require that neither path
    // contains a single quote.
    const auto command = "/usr/bin/python3 '" + script.string() + "' '" + directory.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof(buffer), pipe)) {
        output.append(buffer, n);
    }
    // The loop has read to the end of the pipe, so the script is not stopped in the middle of a
    // write. pclose waits for it and returns its status; a missing interpreter shows up here, as
    // popen itself succeeds in starting the shell. Partial output is dropped.
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

// Lines in the decoder's form for what the library loaded: each view and
// its tracks, parents first.
inline std::string loaded_definitions(const cam_report_contents_t& contents)
{
    std::string text;
    // The lambda receives itself as self to recurse, and needs the written return type because it
    // is called before one could be deduced. A node comes out before its children, so the lines
    // match the script's when the track records were stored in that depth-first order.
    const auto tracks = [&text](const auto& self, const std::vector<cam_track_node_t>& nodes) -> void {
        for (const auto& node : nodes) {
            // The name is quoted without escaping, which equals json.dumps for plain ASCII names
            // free of quotes, backslashes and control characters.
            text += "track " + std::to_string(node.uid) + " " + std::to_string(node.parent_uid) + " \"" + node.name +
                    "\"\n";
            self(self, node.children);
        }
    };
    // The script prints its streams sorted by key, so the texts line up when views is iterated in
    // rising key order.
    for (const auto& [key, view] : contents.views) {
        text += "view " + std::to_string(static_cast<std::uint64_t>(key)) + " " + std::to_string(view.view_uid) + " " +
                std::to_string(view.vm_uid) + " \"" + view.name + "\" " + std::to_string(view.process_utid) + "\n";
        tracks(tracks, view.tracks);
    }
    return text;
}

// The decoder's lines but its jobs.
inline std::string definition_lines(const std::string& decoded)
{
    // decoded has to be empty or end in a newline, as print leaves it, because each step continues
    // just after the newline it found.
    std::string text;
    std::size_t begin = 0;
    while (begin < decoded.size()) {
        const auto end = decoded.find('\n', begin);
        const auto line = decoded.substr(begin, end - begin + 1);
        // rfind with position 0 tests the start of the line alone, so a view or track whose name
        // contains "job " is kept.
        if (line.rfind("job ", 0) != 0) {
            text += line;
        }
        begin = end + 1;
    }
    return text;
}

} // namespace vantor::analysis::report::test
