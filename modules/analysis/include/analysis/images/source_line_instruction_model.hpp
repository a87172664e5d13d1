#pragma once

// For the source view: every source file of one image with, line by line,
// the instructions that belong to it and the function or inlined subroutine
// whose source the line is. Built from a function record map, keeping only
// the instructions a caller's predicate accepts.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <unordered_map>
#include <vector>

#include "analysis/images/function_record_map.hpp"
#include "core/types/input_hash.hpp"

namespace vantor {
class cancellation_predicate_t;
class percent_progress_monitor_factory_t;
} // namespace vantor

namespace vantor::analysis::images {

// Numbers the functions and inlined subroutines of one model from 1, in
// order of first use.
enum class source_line_unique_symbol_uid_t : std::uint32_t {
    unknown = 0,
};

struct line_insn_t {
    // The function or inlined subroutine whose source this line is.
    source_line_unique_symbol_uid_t owner = source_line_unique_symbol_uid_t::unknown;
    // On a function's line: the outermost inlined subroutine the instruction
    // belongs to (unknown when none); on an inlined body's line: the function
    // it is inlined into.
    source_line_unique_symbol_uid_t counterpart = source_line_unique_symbol_uid_t::unknown;
    instruction_slot_index_t insn_slot = 0;
    // The instruction's position at the other end of the inline relation;
    // {0, 0} when there is none.
    source_line_t counterpart_source_line;

    friend bool operator==(const line_insn_t&, const line_insn_t&) = default;
};

struct line_insns_t {
    // line_no must not be 0 ("line_no > 0").
    explicit line_insns_t(std::uint32_t line_no);

    std::vector<line_insn_t> insns; // ascending insn_slot
    std::uint32_t line_no;
};

struct unique_symbol_key_t {
    enum class kind_t : std::uint8_t {
        function = 0,           // uid is a symbol_uid_t
        inlined_subroutine = 1, // uid is an inlined_subroutine_uid_t
    };
    std::uint64_t uid = 0;
    kind_t kind = kind_t::function;

    friend bool operator==(const unique_symbol_key_t&, const unique_symbol_key_t&) = default;
    // The uid is the image metadata's.
    friend std::pair<std::uint64_t, kind_t> input_hash_parts(const unique_symbol_key_t& key) noexcept
    {
        return {key.uid, key.kind};
    }
};

struct unique_symbol_t {
    unique_symbol_key_t key;
    // Every slot of every line on which the symbol owns an entry; ascending,
    // each once.
    std::vector<instruction_slot_index_t> insn_slots;
};

class source_line_to_insn_model_t {
public:
    // The symbol of a uid in this model; 0 or an unknown uid is an assertion
    // failure.
    [[nodiscard]] const unique_symbol_t& lookup_global_symbol(source_line_unique_symbol_uid_t uid) const;

    std::vector<line_insns_t> line_data; // ascending line_no
    std::map<source_line_unique_symbol_uid_t, unique_symbol_t> global_symbol_map;
};

using source_line_insn_models_t = std::map<source_file_uid_t, source_line_to_insn_model_t>;
using slot_predicate_t = std::function<bool(instruction_slot_index_t)>;

// Collects, then builds, each phase under its own progress monitor
// ("Preparing " and "Creating " with the image's quoted display name). The
// result is left without a value when cancelled.
void build_source_line_insn_models(const function_record_map_t& record_map,
                                   std::optional<source_line_insn_models_t>& result,
                                   const cancellation_predicate_t& cancellation,
                                   percent_progress_monitor_factory_t& progress,
                                   const slot_predicate_t& slot_predicate);

// The second half, fed instruction by instruction.
class source_line_instruction_model_builder_t {
public:
    void add_instruction(symbol_uid_t function, instruction_slot_index_t slot, source_line_t outer_source_line,
                         source_line_t inner_source_line, inlined_subroutine_uid_t inlined_subroutine_uid);
    void build(std::optional<source_line_insn_models_t>& result, const cancellation_predicate_t& cancellation,
               percent_progress_monitor_factory_t& progress, const std::string& display_name);

private:
    struct item_t {
        source_line_t counterpart;
        symbol_uid_t function = symbol_uid_t::unknown_symbol;
        instruction_slot_index_t slot = 0;
        inlined_subroutine_uid_t inlined_subroutine_uid = inlined_subroutine_uid_t::unknown_name;
        std::uint32_t line_no = 0;
        bool is_function_line = false;
    };

    static source_line_to_insn_model_t build_model(std::vector<item_t>& items);

    // In order of first use, so that files are built in a stable order.
    std::vector<source_file_uid_t> file_order_;
    input_map_t<source_file_uid_t, std::vector<item_t>> items_by_file_;
};

} // namespace vantor::analysis::images
