/*
 * Each write call appends one value to a public vector, which a test then compares with literals
 * through the defaulted equality operators. Names go through intern_name first: write_named_job
 * turns the id back into text, so it takes only ids that the same object has handed out. The
 * stream operators give gtest readable text when a comparison fails.
 */
#pragma once

// A render-stage job output that keeps what it was given: the names in
// interning order, the jobs in writing order and each definition record's
// token and bytes.

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "analysis/cam/render_stage_job_output.hpp"

namespace vantor::analysis::cam::test {

struct recorded_job_t {
    job_index_key_t index_key;
    std::uint32_t job_uid = 0;
    std::uint32_t track_uid = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    // Named jobs: the name (not its id), text and dependency.
    std::string name;
    std::string text;
    std::uint32_t dependency = 0;
    // Described jobs.
    bool described = false;
    std::uint64_t label_id = 0;
    std::uint64_t event_id = 0;

    friend bool operator==(const recorded_job_t&, const recorded_job_t&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const recorded_job_t& j)
{
    out << "{key " << j.index_key.key << "/" << j.index_key.sequence << " job " << j.job_uid << " track " << j.track_uid
        << " [" << j.start << ", " << j.end << ") ";
    // A described job has no name, text or dependency to show, so only its two ids follow the
    // shared part.
    if (j.described) {
        return out << "label " << j.label_id << " event " << j.event_id << "}";
    }
    return out << "\"" << j.name << "\" \"" << j.text << "\" dep " << j.dependency << "}";
}

struct recorded_definition_t {
    render_stage_definition_token_t token{};
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const recorded_definition_t&, const recorded_definition_t&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const recorded_definition_t& d)
{
    // The token is printed before std::hex takes effect and stays decimal; the bytes are unpadded
    // hex, so 0x01 0xAC prints as " 1 ac".
    out << "{token " << static_cast<std::uint32_t>(d.token) << std::hex;
    for (const std::uint8_t byte : d.bytes) {
        // Without the cast a uint8_t would print as a character.
        out << " " << static_cast<unsigned>(byte);
    }
    // std::hex sticks to the stream, so it is undone for whatever is printed next.
    return out << std::dec << "}";
}

class recording_job_output_t final : public render_stage_job_output_t {
public:
    std::uint32_t intern_name(std::string_view name) override
    {
        // The candidate id is the size before the append: the first name gets 0, the second 1, and
        // an id is the name's index in names. A repeated name keeps its id and adds nothing.
        const auto [it, inserted] = name_ids_.try_emplace(std::string(name), static_cast<std::uint32_t>(names.size()));
        if (inserted) {
            names.emplace_back(name);
        }
        return it->second;
    }

    void write_named_job(job_index_key_t index_key, std::uint32_t job_uid, std::uint32_t track_uid, std::int64_t start,
                         std::int64_t end, std::uint32_t name_id, std::string text, std::uint32_t dependency) override
    {
        // at() throws for an id that was never interned. The initialisers are positional and must
        // follow the field order of recorded_job_t.
        recorded_job_t job{index_key, job_uid, track_uid, start, end, names.at(name_id), std::move(text), dependency};
        jobs.push_back(std::move(job));
    }

    void write_described_job(job_index_key_t index_key, std::uint32_t job_uid, std::uint32_t track_uid,
                             std::int64_t start, std::int64_t end, std::uint64_t label_id,
                             std::uint64_t event_id) override
    {
        recorded_job_t job{index_key, job_uid, track_uid, start, end};
        job.described = true;
        job.label_id = label_id;
        job.event_id = event_id;
        jobs.push_back(std::move(job));
    }

    void write_definition(render_stage_definition_token_t token, std::size_t bound,
                          definition_encoder_ref_t encode) override
    {
        // Exactly the bound, so an encoding beyond it fails.
        std::vector<std::uint8_t> room(bound, 0xEE);
        // encode returns the unused tail, so a bound of 10 with 3 bytes left means 7 were used;
        // the resize cuts off the filler.
        const std::size_t used = bound - encode(room).size();
        room.resize(used);
        definitions.push_back({token, std::move(room)});
    }

    std::vector<std::string> names;
    std::vector<recorded_job_t> jobs;
    std::vector<recorded_definition_t> definitions;

private:
    std::map<std::string, std::uint32_t> name_ids_;
};

} // namespace vantor::analysis::cam::test
