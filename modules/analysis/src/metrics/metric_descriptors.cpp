// The constant description of every derived-metric formula. A descriptor's
// address identifies its formula for as long as the process runs, so these
// objects are never copied; every field is a constant expression, which makes
// them usable from any static initialiser.

#include "metric_descriptors.hpp"

#include "metric_formulas.hpp"

#include <string_view>

// The tables below are laid out by hand (tree depth as indentation, one
// descriptor per block): keep the formatter away from them.
// clang-format off

namespace vantor::analysis::metrics::descriptors {

namespace {

namespace unit {
// Goes with metric_value_kind_t::percent in each descriptor below; unit and kind are separate
// fields, so a new descriptor has to set both alike.
constexpr std::string_view percent = "percent";
// Names what is counted, not the scale: the per-thousand part comes from metric_value_kind_t::mpki
// in the same descriptor.
constexpr std::string_view misses = "misses";
// Used by the accuracy, coverage and timeliness metrics of the prefetchers, whose kind is a plain
// number and not a percentage.
constexpr std::string_view prefetches = "prefetches";
// Serves port utilization and floating point rates; the "per cycle" part is told by the
// description alone, as the kind is a plain number.
constexpr std::string_view operations = "operations";
// Shared by cpi_0 and the average latencies, which differ in their kind: cpi for the former,
// number for the latter.
constexpr std::string_view cycles = "cycles";
// For averages of accesses per something, such as accesses per TLB walk or per bus request.
constexpr std::string_view accesses = "accesses";
// Used by ipc_0 and by cme_ipc_0, the first per CPU cycle and the second per SME cycle.
constexpr std::string_view instructions = "instructions";
// Needed by strex_fail_mpki_0 alone, the one mpki metric here whose unit is not misses.
constexpr std::string_view failures = "failures";
} // namespace unit

// Last field of a descriptor, true for formulas that take CPU_CYCLES, as cpi_0 does. Of the
// formulas in top_down_level1.cpp, retired_ops_percent_0 and retired_insns_percent_0 are the two
// without that event.
constexpr bool reads_cycle_counter = true;
// Also set where the text speaks of other cycles: cme_ipc_0 is per SME cycle, and the
// frontend_detail and backend_detail groups carry it too.
constexpr bool ignores_cycle_counter = false;

// Texts shared by the formulas of one metric name.
namespace text {
// Shared by formulas 0 and 1. Formula 1 deducts mispredict penalty cycles, which the text leaves
// out, so equal words can stand for values computed differently.
constexpr std::string_view backend_bound =
    "This metric is the percentage of total slots that were stalled due to resource constraints in the backend of "
    "the processor.";
// Shared by both variants of backend_cme_busy_bound, so a change in wording reaches both.
constexpr std::string_view backend_cme_busy_bound =
    "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy.";
// Defined by exclusion: what counts as "other" depends on which backend core metrics exist beside
// it, so adding one changes the meaning of this text.
constexpr std::string_view backend_core_other_bound =
    "This metric is the percentage of total cycles stalled in the backend due to backend core resource "
    "constraints not covered by the other backend core metrics.";
// Relative to backend stalled cycles, not to total cycles, and used by formula 0 only; formula 1
// has a text of its own below.
constexpr std::string_view backend_mem_bound =
    "This metric is the percentage of backend stalled cycles that were stalled due a miss in the last level of "
    "cache.";
// Does not say which cache level missed; the level 1 and level 2 parts have descriptors of their
// own.
constexpr std::string_view backend_mem_cache_bound =
    "This metric is the percentage of total cycles stalled in the backend due to memory access latency issues "
    "caused by data cache misses.";
// One of three causes of memory stalls with two formulas each, beside cache and TLB misses.
constexpr std::string_view backend_mem_store_bound =
    "This metric is the percentage of total cycles stalled in the backend due to memory write pending caused by "
    "stores stalled in the pre-commit stage.";
// Speaks of data TLB misses; the instruction side is covered in the frontend_detail group by
// frontend_mem_tlb_bound_0.
constexpr std::string_view backend_mem_tlb_bound =
    "This metric is the percentage of total cycles stalled in the backend due to memory access latency issues "
    "caused by data TLB misses.";
// Worded as a share of backend stalled cycles, where the narrower interlock metrics say total
// cycles; compare the formulas before adding their values up.
constexpr std::string_view backend_stall_interlock_bound =
    "This metric is the percentage of backend stalled cycles that were stalled due to register interlocks.";
// The embedded line break is part of the string and sets off its second sentence; the three bad
// speculation formulas share it.
constexpr std::string_view bad_speculation =
    "This metric is the percentage of total slots that executed operations and didn't retire due to a pipeline "
    "flush.\n"
    "This indicates cycles that were utilized but inefficiently.";
// Ends without a full stop, unlike the text of formula 1 further down; merging the two would
// change one of the strings.
constexpr std::string_view branch_mpki =
    "This metric measures the number of branch mispredictions per thousand instructions executed";
// Serves three formulas of branch_percentage, so it names the ratio without naming the counters
// behind it.
constexpr std::string_view branch_percentage =
    "This metric measures branch operations as a percentage of operations speculatively executed.";
// Shared by the three formulas, which correct the stalled slots in different ways: by flush cycles
// in 0, by the mispredict penalty in 1 and 2.
constexpr std::string_view frontend_bound =
    "This metric is the percentage of total slots that were stalled due to resource constraints in the frontend "
    "of the processor.";
// Says scalar integer, which sets it apart from the SIMD, SVE and floating point shares in the
// same group.
constexpr std::string_view integer_dp_percentage =
    "This metric measures scalar integer operations as a percentage of operations speculatively executed.";
// Shared by both accuracy formulas; coverage and timeliness have one formula each and keep their
// text in the descriptor.
constexpr std::string_view l1_prefetcher_accuracy =
    "This metric measures L1D cache prefetcher accuracy";
// A share of accesses, so it says nothing of how often the cache is used; l1d_cache_mpki relates
// the misses to instructions instead.
constexpr std::string_view l1d_cache_miss_ratio =
    "This metric measures the ratio of level 1 data cache accesses missed to the total number of level 1 data "
    "cache accesses. This gives an indication of the effectiveness of the level 1 data cache.";
// For example, 30 misses in 10000 instructions are 3 per thousand, however many accesses there
// were.
constexpr std::string_view l1d_cache_mpki =
    "This metric measures the number of level 1 data cache accesses missed per thousand instructions executed.";
// Covers data and instruction accesses together, as the cache is unified; the l2d and l2i metrics
// split them.
constexpr std::string_view l2_cache_miss_ratio =
    "This metric measures the ratio of level 2 cache accesses missed to the total number of level 2 cache "
    "accesses. This gives an indication of the effectiveness of the level 2 cache, which is a unified cache that "
    "stores both data and instruction.";
// Unified accesses again, so 4 data misses and 1 instruction miss in 1000 instructions would make
// 5.
constexpr std::string_view l2_cache_mpki =
    "This metric measures the number of level 2 unified cache accesses missed per thousand instructions executed.";
// Exclusive and inclusive differ in whether prefetches asked for by the L1 prefetcher are counted;
// this one leaves them out.
constexpr std::string_view l2_prefetcher_accuracy_l1hwprf_exclusive =
    "This metric measures L2 cache prefetcher accuracy, not counting the prefetches requested by the L1 "
    "prefetcher";
// Counterpart of the exclusive text; the two accuracies come from different sets of prefetches and
// should not be averaged.
constexpr std::string_view l2_prefetcher_accuracy_l1hwprf_inclusive =
    "This metric measures L2 cache prefetcher accuracy, counting the prefetches requested by the L1 prefetcher";
// Has a shared text because coverage without L1 requests has two formulas; the inclusive coverage
// has one and keeps its own.
constexpr std::string_view l2_prefetcher_coverage_l1hwprf_exclusive =
    "This metric measures L2 cache prefetcher coverage, not counting the prefetches requested by the L1 "
    "prefetcher";
// Used by formula 0. Formulas 1 and 2 say "level 2 data cache accesses" for the total, in a text
// of their own below.
constexpr std::string_view l2d_cache_miss_ratio =
    "This metric measures the ratio of level 2 cache data accesses missed to the total number of level 2 cache "
    "data accesses. This gives an indication of the effectiveness of data accesses in the level 2 cache, which is "
    "a unified cache that stores both data and instruction. Note that cache accesses in this cache are either "
    "data memory access or instruction fetch as this is a unified cache.";
// Data side only; l2_cache_mpki counts the instruction side as well.
constexpr std::string_view l2d_cache_mpki =
    "This metric measures the number of level 2 data cache accesses missed per thousand instructions executed.";
// Shared by both variants; for a value per instruction rather than per access see l3_cache_mpki.
constexpr std::string_view l3_cache_miss_ratio =
    "This metric measures the ratio of level 3 cache accesses missed to the total number of level 3 cache "
    "accesses. This gives an indication of the effectiveness of the level 3 cache.";
// Speaks of level 3 and not of the last level, which has separate metrics, since a system can have
// a cache beyond level 3.
constexpr std::string_view l3_cache_mpki =
    "This metric measures the number of level 3 cache accesses missed per thousand instructions executed.";
// The four rename stall texts differ in the register kind alone; their base is rename stall
// cycles, not all cycles.
constexpr std::string_view rename_stall_flags_ratio =
    "This metric is the percentage of rename stall cycles caused by a shortage of condition flag registers.";
// With 200 rename stall cycles, 50 of them short of general-purpose registers, the text describes
// a value of 25 percent.
constexpr std::string_view rename_stall_int_ratio =
    "This metric is the percentage of rename stall cycles caused by a shortage of general-purpose registers.";
// Predicate registers come with SVE and SME code; flags, general-purpose and vector registers have
// texts of their own.
constexpr std::string_view rename_stall_pred_ratio =
    "This metric is the percentage of rename stall cycles caused by a shortage of predicate registers.";
// Vector registers are treated as a pool of their own, counted apart from general-purpose and
// predicate registers.
constexpr std::string_view rename_stall_vec_ratio =
    "This metric is the percentage of rename stall cycles caused by a shortage of vector registers.";
// Used by the three retiring formulas, which differ in how they treat stalled slots and in the
// order of their factors.
constexpr std::string_view retiring =
    "This metric is the percentage of total slots that retired operations, which indicates cycles that were "
    "utilized efficiently.";
// Variants that word their description differently from formula 0.
constexpr std::string_view backend_mem_bound_total_cycles =
    "This metric is the percentage of total cycles stalled in the backend due to backend core resource "
    "constraints related to memory access latency issues caused by memory access components.";
// Same words as branch_mpki with a full stop at the end; used by formula 1.
constexpr std::string_view branch_mpki_full_stop =
    "This metric measures the number of branch mispredictions per thousand instructions executed.";
// Differs from l2d_cache_miss_ratio in one phrase, "level 2 data cache accesses" for the total;
// formulas 1 and 2 use it.
constexpr std::string_view l2d_cache_miss_ratio_data_cache =
    "This metric measures the ratio of level 2 cache data accesses missed to the total number of level 2 data "
    "cache accesses. This gives an indication of the effectiveness of data accesses in the level 2 cache, which "
    "is a unified cache that stores both data and instruction. Note that cache accesses in this cache are either "
    "data memory access or instruction fetch as this is a unified cache.";
} // namespace text

} // namespace

// Fills the first two fields of a descriptor by token pasting: (cpi, 0) gives
// &formulas::create_metric_processor_cpi_0 and &formulas::metric_event_name_cpi_0. A pair without
// such functions does not compile. Both fields come from one pair, so a descriptor cannot mix the
// functions of two formulas; the object's own name is typed separately and has to be kept in step
// by hand.
#define VANTOR_FORMULA_FUNCTIONS(name, variant)                                                               \
    &formulas::create_metric_processor_##name##_##variant, &formulas::metric_event_name_##name##_##variant

// metric_group_t::cpi
constinit const metric_descriptor_t cpi_0{
    VANTOR_FORMULA_FUNCTIONS(cpi, 0), metric_group_t::cpi,
    "This metric measures the number of cycles per instructions retired",
    unit::cycles, metric_value_kind_t::cpi, reads_cycle_counter};

// metric_group_t::ipc
constinit const metric_descriptor_t ipc_0{
    VANTOR_FORMULA_FUNCTIONS(ipc, 0), metric_group_t::ipc,
    "This metric measures the number of instructions retired per cycle.",
    unit::instructions, metric_value_kind_t::ipc, reads_cycle_counter};

// metric_group_t::retiring
constinit const metric_descriptor_t retired_insns_percent_0{
    VANTOR_FORMULA_FUNCTIONS(retired_insns_percent, 0), metric_group_t::retiring,
    "This metric is the percentage of speculatively executed instructions that retired.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The formula divides OP_RETIRED by OP_SPEC and takes no cycles, hence the last field: 900 retired
// of 1000 speculated are 90 percent.
constinit const metric_descriptor_t retired_ops_percent_0{
    VANTOR_FORMULA_FUNCTIONS(retired_ops_percent, 0), metric_group_t::retiring,
    "This metric is the percentage of speculatively executed operations that retired.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Multiplies the share of slots not stalled by the share of operations retired; the result goes
// with bad_speculation_0, which takes the discarded part.
constinit const metric_descriptor_t retiring_0{
    VANTOR_FORMULA_FUNCTIONS(retiring, 0), metric_group_t::retiring,
    text::retiring,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// Takes one slot per cycle off the stalled slots before the division, so equal counts give a
// higher value than retiring_0.
constinit const metric_descriptor_t retiring_1{
    VANTOR_FORMULA_FUNCTIONS(retiring, 1), metric_group_t::retiring,
    text::retiring,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// Computes the same product as retiring_0 with the factors swapped; it still needs its own
// descriptor, as the address tells formulas apart.
constinit const metric_descriptor_t retiring_2{
    VANTOR_FORMULA_FUNCTIONS(retiring, 2), metric_group_t::retiring,
    text::retiring,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// metric_group_t::bad_speculation
constinit const metric_descriptor_t bad_speculation_0{
    VANTOR_FORMULA_FUNCTIONS(bad_speculation, 0), metric_group_t::bad_speculation,
    text::bad_speculation,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// Adds mispredicts times the sum of both penalties, so the result is empty on a CPU where that sum
// is 0.
constinit const metric_descriptor_t bad_speculation_1{
    VANTOR_FORMULA_FUNCTIONS(bad_speculation, 1), metric_group_t::bad_speculation,
    text::bad_speculation,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// Like bad_speculation_1 but with the stalled slots as counted, without taking one slot per cycle
// off.
constinit const metric_descriptor_t bad_speculation_2{
    VANTOR_FORMULA_FUNCTIONS(bad_speculation, 2), metric_group_t::bad_speculation,
    text::bad_speculation,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// metric_group_t::frontend_bound
constinit const metric_descriptor_t frontend_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_bound, 0), metric_group_t::frontend_bound,
    text::frontend_bound,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// Takes one slot per cycle off the frontend stall slots and then deducts the frontend mispredict
// penalty.
constinit const metric_descriptor_t frontend_bound_1{
    VANTOR_FORMULA_FUNCTIONS(frontend_bound, 1), metric_group_t::frontend_bound,
    text::frontend_bound,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// Deducts the frontend mispredict penalty from the plain slot share; formula 0 deducts flush
// cycles instead and needs no penalty.
constinit const metric_descriptor_t frontend_bound_2{
    VANTOR_FORMULA_FUNCTIONS(frontend_bound, 2), metric_group_t::frontend_bound,
    text::frontend_bound,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// metric_group_t::frontend_stalled_cycles
constinit const metric_descriptor_t frontend_stalled_cycles_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_stalled_cycles, 0), metric_group_t::frontend_stalled_cycles,
    "This metric is the percentage of cycles that were stalled due to resource constraints in the frontend unit "
    "of the processor.",
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// metric_group_t::backend_bound
constinit const metric_descriptor_t backend_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_bound, 0), metric_group_t::backend_bound,
    text::backend_bound,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// Deducts mispredicts times the backend penalty, so it is empty where that penalty is 0; formula 0
// does not depend on it.
constinit const metric_descriptor_t backend_bound_1{
    VANTOR_FORMULA_FUNCTIONS(backend_bound, 1), metric_group_t::backend_bound,
    text::backend_bound,
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// metric_group_t::backend_stalled_cycles
constinit const metric_descriptor_t backend_stalled_cycles_0{
    VANTOR_FORMULA_FUNCTIONS(backend_stalled_cycles, 0), metric_group_t::backend_stalled_cycles,
    "This metric is the percentage of cycles that were stalled due to resource constraints in the backend unit of "
    "the processor.",
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// metric_group_t::branch
constinit const metric_descriptor_t branch_direct_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(branch_direct_ratio, 0), metric_group_t::branch,
    "This metric measures the ratio of direct branches retired to the total number of branches architecturally "
    "executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is branches architecturally executed, so 30 indirect among 200 are 15 percent; the
// direct share above has the same base.
constinit const metric_descriptor_t branch_indirect_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(branch_indirect_ratio, 0), metric_group_t::branch,
    "This metric measures the ratio of indirect branches retired to the total number of branches architecturally "
    "executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Relates mispredicts to branches, where branch_mpki relates them to instructions: 5 in 100
// branches and 2000 instructions are 5 percent here and 2.5 there.
constinit const metric_descriptor_t branch_misprediction_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(branch_misprediction_ratio, 0), metric_group_t::branch,
    "This metric measures the ratio of branches mispredicted to the total number of branches architecturally "
    "executed. This gives an indication of the effectiveness of the branch prediction unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Its unit is misses although it counts mispredictions; the kind mpki marks the per-thousand
// scale.
constinit const metric_descriptor_t branch_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(branch_mpki, 0), metric_group_t::branch,
    text::branch_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// A second formula under the same metric name; apart from the functions, the final full stop of
// the description is all that differs from branch_mpki_0.
constinit const metric_descriptor_t branch_mpki_1{
    VANTOR_FORMULA_FUNCTIONS(branch_mpki, 1), metric_group_t::branch,
    text::branch_mpki_full_stop,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// The base is speculatively executed operations, so work on wrongly predicted paths counts too,
// unlike in the ratios on retired branches above.
constinit const metric_descriptor_t branch_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(branch_percentage, 0), metric_group_t::branch,
    text::branch_percentage,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Differs from formula 0 in its functions alone; the other fields are the same, so they cannot
// tell which counters it reads.
constinit const metric_descriptor_t branch_percentage_1{
    VANTOR_FORMULA_FUNCTIONS(branch_percentage, 1), metric_group_t::branch,
    text::branch_percentage,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Third formula of the same share. The number after the name selects the functions and is not a
// rank.
constinit const metric_descriptor_t branch_percentage_2{
    VANTOR_FORMULA_FUNCTIONS(branch_percentage, 2), metric_group_t::branch,
    text::branch_percentage,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Returns as a share of branches architecturally executed: 20 of 200 are 10 percent.
constinit const metric_descriptor_t branch_return_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(branch_return_ratio, 0), metric_group_t::branch,
    "This metric measures the ratio of branches retired that are function returns to the total number of branches "
    "architecturally executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// metric_group_t::frontend_detail
constinit const metric_descriptor_t frontend_cache_l1i_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_cache_l1i_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend due to the level 1 instruction cache.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The level 2 cache holds data too; this covers stalls on instruction fetches, with the data side
// in backend_cache_l2d_bound_0.
constinit const metric_descriptor_t frontend_cache_l2i_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_cache_l2i_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend due to the level 2 cache when serving "
    "instruction fetches.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Core side of the frontend stalls; frontend_mem_bound_0 covers the side caused by instruction
// fetch latency.
constinit const metric_descriptor_t frontend_core_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_core_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend due to frontend core resource "
    "constraints not related to instruction fetch latency issues caused by memory access components.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Here decode waits for the branch predictor and not for the caches, which
// frontend_mem_cache_bound_0 covers.
constinit const metric_descriptor_t frontend_core_flow_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_core_flow_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend as the decode unit is awaiting input "
    "from the branch prediction unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Covers recovery in general; machine clears and branch resteers are split in the two descriptors
// that follow.
constinit const metric_descriptor_t frontend_core_flush_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_core_flush_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend as the frontend is recovering from a "
    "machine flush or resteer.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Split from the resteer metric, so that flushes not caused by a branch can be seen apart.
constinit const metric_descriptor_t frontend_core_flush_machine_clear_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_core_flush_machine_clear_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend as the frontend is recovering from a "
    "machine clear.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Branch resteers typically follow a wrong prediction, so read it with
// branch_misprediction_ratio_0, which gives the rate of those and not their cost.
constinit const metric_descriptor_t frontend_core_flush_resteer_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_core_flush_resteer_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend as the frontend is recovering from a "
    "branch resteer.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The same cause on the backend side has its own descriptor, backend_core_spec_throttle_bound_0.
constinit const metric_descriptor_t frontend_core_spec_throttle_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_core_spec_throttle_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend because speculative execution was "
    "throttled.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The memory side of the frontend stalls; the cache and TLB metrics that follow name its causes.
constinit const metric_descriptor_t frontend_mem_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_mem_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend due to frontend core resource "
    "constraints related to instruction fetch latency issues caused by memory access components.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Caches taken together; the level 1 and level 2 parts are frontend_cache_l1i_bound_0 and
// frontend_cache_l2i_bound_0.
constinit const metric_descriptor_t frontend_mem_cache_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_mem_cache_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend due to instruction fetch latency "
    "issues caused by the caches.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Gives the cost in cycles of instruction TLB misses; how often they occur is told by itlb_mpki_0
// and l1i_tlb_mpki_0.
constinit const metric_descriptor_t frontend_mem_tlb_bound_0{
    VANTOR_FORMULA_FUNCTIONS(frontend_mem_tlb_bound, 0), metric_group_t::frontend_detail,
    "This metric is the percentage of total cycles stalled in the frontend due to instruction fetch latency "
    "issues caused by the instruction TLBs.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// metric_group_t::backend_detail
constinit const metric_descriptor_t backend_busy_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_busy_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend because issue queues are full to accept "
    "operations for execution.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Narrows backend_busy_bound_0 to the load/store queues; iq_stall_lsu_percentage_0 relates a full
// load/store queue to busy stall cycles instead.
constinit const metric_descriptor_t backend_busy_ls_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_busy_ls_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend because the load/store issue queues are "
    "full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// About contention for the vector unit and not about a full queue, which iq_stall_vpu_percentage_0
// covers.
constinit const metric_descriptor_t backend_busy_vpu_arb_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_busy_vpu_arb_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to arbitration for the vector "
    "processing unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// First of two metrics that split data cache stalls by level; it gives the cost of the misses that
// l1d_cache_mpki_0 counts.
constinit const metric_descriptor_t backend_cache_l1d_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_cache_l1d_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to memory access latency issues "
    "caused by level 1 data cache misses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Level 2 counterpart; its text covers data misses, so instruction fetches that wait on level 2
// belong to the frontend metric.
constinit const metric_descriptor_t backend_cache_l2d_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_cache_l2d_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to memory access latency issues "
    "caused by level 2 data cache misses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

constinit const metric_descriptor_t backend_cme_backpressure_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_cme_backpressure_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy\n"
    "due to other reasons like the SME unit being power down(TBD)",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Arbitration arises because CPUs can share the SME unit; cme_arb_pending_ratio_0 gives the
// waiting time as a share of CPU cycles.
constinit const metric_descriptor_t backend_cme_busy_arb_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_cme_busy_arb_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy with "
    "arbitration.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Busy stalls of the SME unit taken together; the arbitration and own-work metrics beside it
// narrow the cause.
constinit const metric_descriptor_t backend_cme_busy_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_cme_busy_bound, 0), metric_group_t::backend_detail,
    text::backend_cme_busy_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Second formula for the same text. A metric set refers to a descriptor by address, so it picks 0
// or 1 and not the name alone.
constinit const metric_descriptor_t backend_cme_busy_bound_1{
    VANTOR_FORMULA_FUNCTIONS(backend_cme_busy_bound, 1), metric_group_t::backend_detail,
    text::backend_cme_busy_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Own work of this CPU, as opposed to waiting for the unit to be granted, which the arbitration
// metric above covers.
constinit const metric_descriptor_t backend_cme_cpu_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_cme_cpu_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend as the SME unit is busy executing work "
    "of this CPU.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

constinit const metric_descriptor_t backend_core_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_core_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to backend core resource "
    "constraints not related to instruction fetch latency issues caused by memory access components.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The core side of SME stalls; those caused by memory accesses that wait for the SME unit are in
// backend_mem_cme_bound_0.
constinit const metric_descriptor_t backend_core_cme_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_core_cme_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to backend core resource "
    "constraints related to the SME unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// What is left over when the named backend core causes are taken out, so a high value points to
// none of them.
constinit const metric_descriptor_t backend_core_other_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_core_other_bound, 0), metric_group_t::backend_detail,
    text::backend_core_other_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Shares text, unit and flag with formula 0; the functions named by the macro are the whole
// difference.
constinit const metric_descriptor_t backend_core_other_bound_1{
    VANTOR_FORMULA_FUNCTIONS(backend_core_other_bound, 1), metric_group_t::backend_detail,
    text::backend_core_other_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Gives the total cost of missing rename registers; the rename_stall_*_ratio metrics split such
// stalls by register kind.
constinit const metric_descriptor_t backend_core_rename_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_core_rename_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend as the rename unit registers are "
    "unavailable.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Backend half of the throttling pair; frontend_core_spec_throttle_bound_0 has the same wording
// for the frontend.
constinit const metric_descriptor_t backend_core_spec_throttle_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_core_spec_throttle_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend because speculative execution was "
    "throttled.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Speaks of misses in the last level of cache and of backend stalled cycles as the base; both
// points differ in formula 1.
constinit const metric_descriptor_t backend_mem_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_bound, 0), metric_group_t::backend_detail,
    text::backend_mem_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Has a different base from formula 0, total cycles, and a wider cause, memory access latency in
// general, so values of the two are not comparable.
constinit const metric_descriptor_t backend_mem_bound_1{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_bound, 1), metric_group_t::backend_detail,
    text::backend_mem_bound_total_cycles,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// One of the causes on the memory side of the backend; store and TLB stalls have descriptors of
// the same form.
constinit const metric_descriptor_t backend_mem_cache_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_cache_bound, 0), metric_group_t::backend_detail,
    text::backend_mem_cache_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Uses the same text as formula 0, so whichever a metric set takes, the definition given to the
// reader is one.
constinit const metric_descriptor_t backend_mem_cache_bound_1{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_cache_bound, 1), metric_group_t::backend_detail,
    text::backend_mem_cache_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Barriers order accesses of the CPU and the SME unit against each other; barrier_percentage_0
// counts barrier operations but not their stall time.
constinit const metric_descriptor_t backend_mem_cme_barrier_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_cme_barrier_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to memory barriers between the CPU "
    "and the SME unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The general case of memory stalls on the SME unit; barrier, hazard and full-tracking stalls have
// descriptors of their own around it.
constinit const metric_descriptor_t backend_mem_cme_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_cme_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to memory accesses that wait for "
    "the SME unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Direction matters in the two hazard metrics: here the SME unit's hazard is on accesses of the
// CPU.
constinit const metric_descriptor_t backend_mem_cme_hazard_cpu_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_cme_hazard_cpu_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to memory hazards of the SME unit "
    "on accesses of the CPU.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Here the limit is room for tracking requests and not their latency or a hazard between them.
constinit const metric_descriptor_t backend_mem_cme_lsrt_full_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_cme_lsrt_full_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend because the tracking of load/store "
    "requests to the SME unit is full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The reverse of backend_mem_cme_hazard_cpu_bound_0; the order of cpu and cme in the names tells
// which side has the hazard on the other.
constinit const metric_descriptor_t backend_mem_cpu_hazard_cme_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_cpu_hazard_cme_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to memory hazards of the CPU on "
    "accesses of the SME unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Stalls on stores that are not yet committed, so it is about the write side, where the cache and
// TLB metrics speak of access latency.
constinit const metric_descriptor_t backend_mem_store_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_store_bound, 0), metric_group_t::backend_detail,
    text::backend_mem_store_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Keeps the name, text and unit of formula 0, so that the same metric reads alike wherever another
// formula computes it.
constinit const metric_descriptor_t backend_mem_store_bound_1{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_store_bound, 1), metric_group_t::backend_detail,
    text::backend_mem_store_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Cost of data TLB misses in cycles; dtlb_mpki_0 and dtlb_walk_average_latency_0 give the number
// and the length of the walks.
constinit const metric_descriptor_t backend_mem_tlb_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_tlb_bound, 0), metric_group_t::backend_detail,
    text::backend_mem_tlb_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// A separate object from formula 0 even with equal text, because the address identifies the
// formula.
constinit const metric_descriptor_t backend_mem_tlb_bound_1{
    VANTOR_FORMULA_FUNCTIONS(backend_mem_tlb_bound, 1), metric_group_t::backend_detail,
    text::backend_mem_tlb_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is backend stalled cycles: 40 interlock cycles of 200 stalled are 20 percent, whatever
// the total was.
constinit const metric_descriptor_t backend_stall_interlock_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_stall_interlock_bound, 0), metric_group_t::backend_detail,
    text::backend_stall_interlock_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Both interlock variants have the same base by their shared text, backend stalled cycles and not
// total cycles.
constinit const metric_descriptor_t backend_stall_interlock_bound_1{
    VANTOR_FORMULA_FUNCTIONS(backend_stall_interlock_bound, 1), metric_group_t::backend_detail,
    text::backend_stall_interlock_bound,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Interlocks where the awaited result comes from the load/store side; the vector side is in
// backend_stall_interlock_vpu_bound_0.
constinit const metric_descriptor_t backend_stall_interlock_ls_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_stall_interlock_ls_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to register interlocks waiting on "
    "load/store operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// A special case of waiting on a load, as in walking a linked list, where the next address is
// known only after the previous load returns.
constinit const metric_descriptor_t backend_stall_interlock_ptr_chase_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_stall_interlock_ptr_chase_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to register interlocks on a load "
    "whose address depends on the result of an earlier load.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Chains of dependent vector operations can show here; a full vector queue shows in
// iq_stall_vpu_percentage_0.
constinit const metric_descriptor_t backend_stall_interlock_vpu_bound_0{
    VANTOR_FORMULA_FUNCTIONS(backend_stall_interlock_vpu_bound, 0), metric_group_t::backend_detail,
    "This metric is the percentage of total cycles stalled in the backend due to register interlocks waiting on "
    "vector processing unit operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is backend core bound stall cycles, narrower than that of the neighbouring descriptors:
// 10 of 50 such cycles are 20 percent.
constinit const metric_descriptor_t mcq_stall_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(mcq_stall_percentage, 0), metric_group_t::backend_detail,
    "This metric is the percentage of backend core bound stall cycles in which the MCQ was full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Condition flags are renamed like registers, so code that sets them often can run short of them.
constinit const metric_descriptor_t rename_stall_flags_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(rename_stall_flags_ratio, 0), metric_group_t::backend_detail,
    text::rename_stall_flags_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Variant 1 exists for each of the four register kinds, flags, integer, predicate and vector, so a
// metric set can use one variant throughout.
constinit const metric_descriptor_t rename_stall_flags_ratio_1{
    VANTOR_FORMULA_FUNCTIONS(rename_stall_flags_ratio, 1), metric_group_t::backend_detail,
    text::rename_stall_flags_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The share can be high although renaming seldom stalls, as its base is the rename stalls
// themselves; backend_core_rename_bound_0 gives their weight.
constinit const metric_descriptor_t rename_stall_int_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(rename_stall_int_ratio, 0), metric_group_t::backend_detail,
    text::rename_stall_int_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Same text as formula 0, so the base is rename stall cycles here as well.
constinit const metric_descriptor_t rename_stall_int_ratio_1{
    VANTOR_FORMULA_FUNCTIONS(rename_stall_int_ratio, 1), metric_group_t::backend_detail,
    text::rename_stall_int_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Concerns a shortage of predicate registers; how much of the code uses predicates is in
// sve_predicate_percentage_0.
constinit const metric_descriptor_t rename_stall_pred_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(rename_stall_pred_ratio, 0), metric_group_t::backend_detail,
    text::rename_stall_pred_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Pairs with formula 0 under one name. The two differ in the functions that belong to them, not in
// any other field.
constinit const metric_descriptor_t rename_stall_pred_ratio_1{
    VANTOR_FORMULA_FUNCTIONS(rename_stall_pred_ratio, 1), metric_group_t::backend_detail,
    text::rename_stall_pred_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The text does not rule out that two register kinds run short in one cycle, so do not rely on the
// four shares adding up to 100.
constinit const metric_descriptor_t rename_stall_vec_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(rename_stall_vec_ratio, 0), metric_group_t::backend_detail,
    text::rename_stall_vec_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Last of the rename stall variants; its share is again of rename stalls and not of CPU cycles.
constinit const metric_descriptor_t rename_stall_vec_ratio_1{
    VANTOR_FORMULA_FUNCTIONS(rename_stall_vec_ratio, 1), metric_group_t::backend_detail,
    text::rename_stall_vec_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// metric_group_t::issue_queue_stalls
constinit const metric_descriptor_t iq_stall_lsu_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(iq_stall_lsu_percentage, 0), metric_group_t::issue_queue_stalls,
    "This metric is the percentage of backend busy stall cycles in which the load/store issue queue was full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The four queue metrics share one base, backend busy stall cycles, and can overlap when two
// queues are full in the same cycle.
constinit const metric_descriptor_t iq_stall_mx_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(iq_stall_mx_percentage, 0), metric_group_t::issue_queue_stalls,
    "This metric is the percentage of backend busy stall cycles in which the multi-cycle integer issue queue was "
    "full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Single-cycle integer operations; the multi-cycle ones have the separate queue described above.
constinit const metric_descriptor_t iq_stall_sx_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(iq_stall_sx_percentage, 0), metric_group_t::issue_queue_stalls,
    "This metric is the percentage of backend busy stall cycles in which the single-cycle integer issue queue was "
    "full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Vector queue full, as a share of backend busy stalls: 30 of 120 such cycles are 25 percent.
constinit const metric_descriptor_t iq_stall_vpu_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(iq_stall_vpu_percentage, 0), metric_group_t::issue_queue_stalls,
    "This metric is the percentage of backend busy stall cycles in which the vector issue queue was full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// metric_group_t::port_utilization
constinit const metric_descriptor_t branch_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(branch_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the branch ports per cycle.",
    unit::operations, metric_value_kind_t::number, reads_cycle_counter};

// Per SME cycle and not per CPU cycle, which goes with a last field that differs from
// branch_port_utilization_0.
constinit const metric_descriptor_t cme_alu_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(cme_alu_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the SME unit's arithmetic ports per SME "
    "cycle.",
    unit::operations, metric_value_kind_t::number, ignores_cycle_counter};

// An average can exceed 1 when there is more than one port: 300 operations in 200 SME cycles give
// 1.5.
constinit const metric_descriptor_t cme_mac_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(cme_mac_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the SME unit's multiply-accumulate ports per "
    "SME cycle.",
    unit::operations, metric_value_kind_t::number, ignores_cycle_counter};

// Kept apart from the multiply-accumulate ports, although dot products multiply and add too.
constinit const metric_descriptor_t cme_mmdp_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(cme_mmdp_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the SME unit's matrix multiply and dot "
    "product ports per SME cycle.",
    unit::operations, metric_value_kind_t::number, ignores_cycle_counter};

// Matrix moves carry data without computing, so a high value shows transfer and not arithmetic.
constinit const metric_descriptor_t cme_mmmv_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(cme_mmmv_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the SME unit's matrix move ports per SME "
    "cycle.",
    unit::operations, metric_value_kind_t::number, ignores_cycle_counter};

// Permutes rearrange elements; a high value beside a low cme_alu_port_utilization_0 means more
// shuffling than arithmetic.
constinit const metric_descriptor_t cme_perm_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(cme_perm_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the SME unit's permute ports per SME cycle.",
    unit::operations, metric_value_kind_t::number, ignores_cycle_counter};

// Issues to the store ports per SME cycle; cme_store_percentage_0 relates SME stores to
// instructions instead.
constinit const metric_descriptor_t cme_st_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(cme_st_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the SME unit's store ports per SME cycle.",
    unit::operations, metric_value_kind_t::number, ignores_cycle_counter};

// Back to CPU cycles as the base, so the last field is set, as for the branch, load/store, store
// data and vector ports.
constinit const metric_descriptor_t int_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(int_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the integer ports per cycle.",
    unit::operations, metric_value_kind_t::number, reads_cycle_counter};

// Covers loads and stores together; store data has ports of its own, counted in
// std_port_utilization_0.
constinit const metric_descriptor_t lsu_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(lsu_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the load/store ports per cycle.",
    unit::operations, metric_value_kind_t::number, reads_cycle_counter};

// Store data is counted apart from the load/store ports, so adding the two values can count a
// store twice.
constinit const metric_descriptor_t std_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(std_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the store data ports per cycle.",
    unit::operations, metric_value_kind_t::number, reads_cycle_counter};

// Operations per cycle over the vector ports: 1200 in 800 cycles average 1.5, not 150 percent, as
// the kind is a plain number.
constinit const metric_descriptor_t vpu_port_utilization_0{
    VANTOR_FORMULA_FUNCTIONS(vpu_port_utilization, 0), metric_group_t::port_utilization,
    "This metric measures the average number of operations issued to the vector ports per cycle.",
    unit::operations, metric_value_kind_t::number, reads_cycle_counter};

// metric_group_t::l1i_cache_and_itlb
constinit const metric_descriptor_t itlb_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(itlb_mpki, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the number of instruction TLB walks per thousand instructions executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// A walk goes through several table levels, and cached upper levels can shorten it; 600 accesses
// in 200 walks give 3.
constinit const metric_descriptor_t itlb_walk_average_depth_0{
    VANTOR_FORMULA_FUNCTIONS(itlb_walk_average_depth, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the average number of translation table accesses per instruction TLB walk.",
    unit::accesses, metric_value_kind_t::number, ignores_cycle_counter};

// The base is level 1 TLB accesses and not walks: 10 such walks among 1000 accesses are 1 percent,
// even if there were no other walks.
constinit const metric_descriptor_t itlb_walk_block_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(itlb_walk_block_ratio, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the ratio of instruction TLB walks that ended in a block descriptor to the total number "
    "of level 1 instruction TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Large and small classify the page size, block and page the kind of descriptor, so the two pairs
// can describe the same walks twice.
constinit const metric_descriptor_t itlb_walk_large_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(itlb_walk_large_ratio, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the ratio of instruction TLB walks that ended in a large page to the total number of "
    "level 1 instruction TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Counterpart of the block metric; a page descriptor sits in the last table level, where a block
// ends the walk earlier.
constinit const metric_descriptor_t itlb_walk_page_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(itlb_walk_page_ratio, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the ratio of instruction TLB walks that ended in a page descriptor to the total number "
    "of level 1 instruction TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Counts walks of any kind; l1i_tlb_miss_ratio_0 counts level 1 misses, some of which the level 2
// TLB can answer without a walk.
constinit const metric_descriptor_t itlb_walk_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(itlb_walk_ratio, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the ratio of instruction TLB walks to the total number of instruction TLB accesses. "
    "This gives an indication of the effectiveness of the instruction TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// A high value beside a low large-page share suggests that the code could gain from larger pages.
constinit const metric_descriptor_t itlb_walk_small_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(itlb_walk_small_ratio, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the ratio of instruction TLB walks that ended in a small page to the total number of "
    "level 1 instruction TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// For example, 30 misses in 600 accesses are 5 percent; the cycles lost to them are in
// frontend_cache_l1i_bound_0.
constinit const metric_descriptor_t l1i_cache_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l1i_cache_miss_ratio, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the ratio of level 1 instruction cache accesses missed to the total number of level 1 "
    "instruction cache accesses. This gives an indication of the effectiveness of the level 1 instruction cache.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Based on instructions, so it is not affected by how many instructions one cache access delivers.
constinit const metric_descriptor_t l1i_cache_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l1i_cache_mpki, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the number of level 1 instruction cache accesses missed per thousand instructions "
    "executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// A miss here need not cause a walk, since the level 2 TLB may still hold the translation.
constinit const metric_descriptor_t l1i_tlb_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l1i_tlb_miss_ratio, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the ratio of level 1 instruction TLB accesses missed to the total number of level 1 "
    "instruction TLB accesses. This gives an indication of the effectiveness of the level 1 instruction TLB.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Compare with itlb_mpki_0, whose unit is also misses but which counts walks: the gap is roughly
// what level 2 answered.
constinit const metric_descriptor_t l1i_tlb_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l1i_tlb_mpki, 0), metric_group_t::l1i_cache_and_itlb,
    "This metric measures the number of level 1 instruction TLB accesses missed per thousand instructions "
    "executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// metric_group_t::l1d_cache_and_dtlb
constinit const metric_descriptor_t dtlb_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(dtlb_mpki, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the number of data TLB walks per thousand instructions executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Depth in accesses, not time; dtlb_walk_average_latency_0 gives the cycles a walk takes.
constinit const metric_descriptor_t dtlb_walk_average_depth_0{
    VANTOR_FORMULA_FUNCTIONS(dtlb_walk_average_depth, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the average number of translation table accesses per data TLB walk.",
    unit::accesses, metric_value_kind_t::number, ignores_cycle_counter};

constinit const metric_descriptor_t dtlb_walk_block_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(dtlb_walk_block_ratio, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the ratio of data TLB walks that ended in a block descriptor to the total number of "
    "level 1 data TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Classified by page size and not by descriptor kind, so a walk counted here can also be in the
// block or page metric.
constinit const metric_descriptor_t dtlb_walk_large_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(dtlb_walk_large_ratio, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the ratio of data TLB walks that ended in a large page to the total number of level 1 "
    "data TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Walks that reached the last table level; those that ended earlier in a block are in
// dtlb_walk_block_ratio_0.
constinit const metric_descriptor_t dtlb_walk_page_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(dtlb_walk_page_ratio, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the ratio of data TLB walks that ended in a page descriptor to the total number of "
    "level 1 data TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Tends to rise with the memory area a program touches at once, as more pages compete for the same
// TLB entries.
constinit const metric_descriptor_t dtlb_walk_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(dtlb_walk_ratio, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the ratio of data TLB walks to the total number of data TLB accesses. This gives an "
    "indication of the effectiveness of the data TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Small-page counterpart of dtlb_walk_large_ratio_0; both have level 1 data TLB accesses as their
// base.
constinit const metric_descriptor_t dtlb_walk_small_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(dtlb_walk_small_ratio, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the ratio of data TLB walks that ended in a small page to the total number of level 1 "
    "data TLB accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Demand accesses are those the program itself asked for, so misses of prefetches stay out, which
// l1d_cache_mpki_0 does not promise.
constinit const metric_descriptor_t l1d_cache_demand_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l1d_cache_demand_mpki, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the number of level 1 data cache demand accesses missed per thousand instructions "
    "executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// For example, 25 misses in 500 accesses are 5 percent; formula 1 has the same text with other
// functions.
constinit const metric_descriptor_t l1d_cache_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l1d_cache_miss_ratio, 0), metric_group_t::l1d_cache_and_dtlb,
    text::l1d_cache_miss_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Same base as formula 0 by its text, level 1 data cache accesses, so both read as a share of
// accesses.
constinit const metric_descriptor_t l1d_cache_miss_ratio_1{
    VANTOR_FORMULA_FUNCTIONS(l1d_cache_miss_ratio, 1), metric_group_t::l1d_cache_and_dtlb,
    text::l1d_cache_miss_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Instructions are the base, so a program with few loads can show a low value beside a high miss
// ratio.
constinit const metric_descriptor_t l1d_cache_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l1d_cache_mpki, 0), metric_group_t::l1d_cache_and_dtlb,
    text::l1d_cache_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Same kind and unit as formula 0. Demand misses alone are in l1d_cache_demand_mpki_0, which has a
// single formula.
constinit const metric_descriptor_t l1d_cache_mpki_1{
    VANTOR_FORMULA_FUNCTIONS(l1d_cache_mpki, 1), metric_group_t::l1d_cache_and_dtlb,
    text::l1d_cache_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Level 1 misses only; the level 2 TLB may still hold the translation, and l2_tlb_miss_ratio_0
// tells how often it does not.
constinit const metric_descriptor_t l1d_tlb_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l1d_tlb_miss_ratio, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the ratio of level 1 data TLB accesses missed to the total number of level 1 data TLB "
    "accesses. This gives an indication of the effectiveness of the level 1 data TLB.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Counts misses and not walks, so it can be well above dtlb_mpki_0 when level 2 answers them.
constinit const metric_descriptor_t l1d_tlb_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l1d_tlb_mpki, 0), metric_group_t::l1d_cache_and_dtlb,
    "This metric measures the number of level 1 data TLB accesses missed per thousand instructions executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// metric_group_t::l2_cache_and_tlb
constinit const metric_descriptor_t l2_cache_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l2_cache_miss_ratio, 0), metric_group_t::l2_cache_and_tlb,
    text::l2_cache_miss_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The ratio is taken over the accesses that reach level 2, so a high value can go with few misses
// in all.
constinit const metric_descriptor_t l2_cache_miss_ratio_1{
    VANTOR_FORMULA_FUNCTIONS(l2_cache_miss_ratio, 1), metric_group_t::l2_cache_and_tlb,
    text::l2_cache_miss_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Data and instruction misses together, per thousand instructions: 12 in 6000 give 2.
constinit const metric_descriptor_t l2_cache_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l2_cache_mpki, 0), metric_group_t::l2_cache_and_tlb,
    text::l2_cache_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Kept as a second formula of l2_cache_mpki; the l2d and l2i metrics give the two sides apart.
constinit const metric_descriptor_t l2_cache_mpki_1{
    VANTOR_FORMULA_FUNCTIONS(l2_cache_mpki, 1), metric_group_t::l2_cache_and_tlb,
    text::l2_cache_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Accuracy asks how many of the prefetches made were of use; those requested by the L1 prefetcher
// are left out here.
constinit const metric_descriptor_t l2_prefetcher_accuracy_l1hwprf_exclusive_0{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_accuracy_l1hwprf_exclusive, 0), metric_group_t::l2_cache_and_tlb,
    text::l2_prefetcher_accuracy_l1hwprf_exclusive,
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Same text as formula 0; exclusive refers to leaving out L1 prefetcher requests and not to the
// inclusion policy of the cache.
constinit const metric_descriptor_t l2_prefetcher_accuracy_l1hwprf_exclusive_1{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_accuracy_l1hwprf_exclusive, 1), metric_group_t::l2_cache_and_tlb,
    text::l2_prefetcher_accuracy_l1hwprf_exclusive,
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Counts the L1 prefetcher's requests too, so set it beside the exclusive value to see their
// influence.
constinit const metric_descriptor_t l2_prefetcher_accuracy_l1hwprf_inclusive_0{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_accuracy_l1hwprf_inclusive, 0), metric_group_t::l2_cache_and_tlb,
    text::l2_prefetcher_accuracy_l1hwprf_inclusive,
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// With two formulas for each of the two accuracies, both the name and the variant number are
// needed to find the right one.
constinit const metric_descriptor_t l2_prefetcher_accuracy_l1hwprf_inclusive_1{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_accuracy_l1hwprf_inclusive, 1), metric_group_t::l2_cache_and_tlb,
    text::l2_prefetcher_accuracy_l1hwprf_inclusive,
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Coverage asks how many of the misses were avoided by prefetching, so it can be low although
// accuracy is high.
constinit const metric_descriptor_t l2_prefetcher_coverage_l1hwprf_exclusive_0{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_coverage_l1hwprf_exclusive, 0), metric_group_t::l2_cache_and_tlb,
    text::l2_prefetcher_coverage_l1hwprf_exclusive,
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Second formula of exclusive coverage; the inclusive one has formula 0 alone.
constinit const metric_descriptor_t l2_prefetcher_coverage_l1hwprf_exclusive_1{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_coverage_l1hwprf_exclusive, 1), metric_group_t::l2_cache_and_tlb,
    text::l2_prefetcher_coverage_l1hwprf_exclusive,
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Counts L1 prefetcher requests as well; like the other prefetcher metrics it is a plain number
// and not a percentage.
constinit const metric_descriptor_t l2_prefetcher_coverage_l1hwprf_inclusive_0{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_coverage_l1hwprf_inclusive, 0), metric_group_t::l2_cache_and_tlb,
    "This metric measures L2 cache prefetcher coverage, counting the prefetches requested by the L1 prefetcher",
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Timeliness asks whether the data arrived before it was needed, which neither accuracy nor
// coverage tells.
constinit const metric_descriptor_t l2_prefetcher_timeliness_l1hwprf_exclusive_0{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_timeliness_l1hwprf_exclusive, 0), metric_group_t::l2_cache_and_tlb,
    "This metric measures L2 cache prefetcher timeliness, not counting the prefetches requested by the L1 "
    "prefetcher",
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Inclusive form of the timeliness; compare it with inclusive accuracy and coverage, which also
// count the L1 prefetcher's requests.
constinit const metric_descriptor_t l2_prefetcher_timeliness_l1hwprf_inclusive_0{
    VANTOR_FORMULA_FUNCTIONS(l2_prefetcher_timeliness_l1hwprf_inclusive, 0), metric_group_t::l2_cache_and_tlb,
    "This metric measures L2 cache prefetcher timeliness, counting the prefetches requested by the L1 prefetcher",
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// The level 2 TLB is unified, so this one ratio stands behind the level 1 ratios of both the
// instruction and the data side.
constinit const metric_descriptor_t l2_tlb_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l2_tlb_miss_ratio, 0), metric_group_t::l2_cache_and_tlb,
    "This metric measures the ratio of level 2 unified TLB accesses missed to the total number of level 2 unified "
    "TLB accesses. This gives an indication of the effectiveness of the level 2 TLB.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// A miss here is the point where a walk becomes necessary, so it is close in meaning to
// itlb_mpki_0 and dtlb_mpki_0 together.
constinit const metric_descriptor_t l2_tlb_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l2_tlb_mpki, 0), metric_group_t::l2_cache_and_tlb,
    "This metric measures the number of level 2 unified TLB accesses missed per thousand instructions executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Leaves prefetch misses out, so a difference from l2d_cache_mpki_0 hints at the part that
// prefetching has in it.
constinit const metric_descriptor_t l2d_cache_demand_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l2d_cache_demand_mpki, 0), metric_group_t::l2_cache_and_tlb,
    "This metric measures the number of level 2 data cache demand accesses missed per thousand instructions "
    "executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Its text takes level 2 cache data accesses as the total, that is the data part of a unified
// cache.
constinit const metric_descriptor_t l2d_cache_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l2d_cache_miss_ratio, 0), metric_group_t::l2_cache_and_tlb,
    text::l2d_cache_miss_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Uses the text shared with formula 2 and not that of formula 0; the wording of the total is what
// differs.
constinit const metric_descriptor_t l2d_cache_miss_ratio_1{
    VANTOR_FORMULA_FUNCTIONS(l2d_cache_miss_ratio, 1), metric_group_t::l2_cache_and_tlb,
    text::l2d_cache_miss_ratio_data_cache,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Differs from formula 1 in its functions alone, down to the same text constant.
constinit const metric_descriptor_t l2d_cache_miss_ratio_2{
    VANTOR_FORMULA_FUNCTIONS(l2d_cache_miss_ratio, 2), metric_group_t::l2_cache_and_tlb,
    text::l2d_cache_miss_ratio_data_cache,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Data side of l2_cache_mpki; 8 data misses in 4000 instructions give 2.
constinit const metric_descriptor_t l2d_cache_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l2d_cache_mpki, 0), metric_group_t::l2_cache_and_tlb,
    text::l2d_cache_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Two formulas share this text, yet l2d_cache_miss_ratio has three, so variant numbers of
// different metrics do not correspond.
constinit const metric_descriptor_t l2d_cache_mpki_1{
    VANTOR_FORMULA_FUNCTIONS(l2d_cache_mpki, 1), metric_group_t::l2_cache_and_tlb,
    text::l2d_cache_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// The level 2 cache is unified, so this is its behaviour for instruction fetches and not that of a
// separate cache.
constinit const metric_descriptor_t l2i_cache_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l2i_cache_miss_ratio, 0), metric_group_t::l2_cache_and_tlb,
    "This metric measures the ratio of level 2 instruction cache accesses missed to the total number of level 2 "
    "instruction cache accesses. This gives an indication of the effectiveness of the level 2 cache for "
    "instruction fetches.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Complements l2d_cache_mpki_0 for instruction fetches, with the same base of instructions
// executed.
constinit const metric_descriptor_t l2i_cache_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l2i_cache_mpki, 0), metric_group_t::l2_cache_and_tlb,
    "This metric measures the number of level 2 instruction cache accesses missed per thousand instructions "
    "executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// metric_group_t::l3_cache
constinit const metric_descriptor_t l3_cache_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(l3_cache_miss_ratio, 0), metric_group_t::l3_cache,
    text::l3_cache_miss_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Level 3 mostly sees what level 2 missed, so the base is usually much smaller than that of the
// level 1 ratio.
constinit const metric_descriptor_t l3_cache_miss_ratio_1{
    VANTOR_FORMULA_FUNCTIONS(l3_cache_miss_ratio, 1), metric_group_t::l3_cache,
    text::l3_cache_miss_ratio,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Misses here go on to a further cache or to memory, so even small values can cost many cycles.
constinit const metric_descriptor_t l3_cache_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(l3_cache_mpki, 0), metric_group_t::l3_cache,
    text::l3_cache_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Variant numbers run per metric name: l3_cache_mpki_1 and l3_cache_miss_ratio_1 carry the same
// number but are independent formulas.
constinit const metric_descriptor_t l3_cache_mpki_1{
    VANTOR_FORMULA_FUNCTIONS(l3_cache_mpki, 1), metric_group_t::l3_cache,
    text::l3_cache_mpki,
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// metric_group_t::last_level_cache
constinit const metric_descriptor_t ll_cache_read_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(ll_cache_read_hit_ratio, 0), metric_group_t::last_level_cache,
    "This metric measures the ratio of last level cache read accesses hit in the cache to the total number of "
    "last level cache read accesses. This gives an indication of the effectiveness of the last level cache for "
    "reads.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Complement of the hit ratio above over the same total: 30 of 120 reads missed are 25 percent,
// with 75 percent hit.
constinit const metric_descriptor_t ll_cache_read_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(ll_cache_read_miss_ratio, 0), metric_group_t::last_level_cache,
    "This metric measures the ratio of last level cache read accesses missed to the total number of last level "
    "cache read accesses. This gives an indication of the effectiveness of the last level cache for reads.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Reads only, as for the two ratios before it, so write misses do not enter.
constinit const metric_descriptor_t ll_cache_read_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(ll_cache_read_mpki, 0), metric_group_t::last_level_cache,
    "This metric measures the number of last level cache read accesses missed per thousand instructions executed.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// metric_group_t::load_store
constinit const metric_descriptor_t ldrex_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(ldrex_percentage, 0), metric_group_t::load_store,
    "This metric measures load-exclusive operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is load/store operations, so by their texts this and store_ls_percentage_0 share one
// total.
constinit const metric_descriptor_t load_ls_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(load_ls_percentage, 0), metric_group_t::load_store,
    "This metric measures load operations as a percentage of load/store operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Taken over all speculated operations: 200 loads in 1000 are 20 percent here, and 50 in
// load_ls_percentage_0 if 400 operations are loads or stores.
constinit const metric_descriptor_t load_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(load_percentage, 0), metric_group_t::load_store,
    "This metric measures load operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Loads and stores together over all operations, so by its text it should come close to
// load_percentage_0 plus store_percentage_0.
constinit const metric_descriptor_t load_store_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(load_store_percentage, 0), metric_group_t::load_store,
    "This metric measures load and store operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is load/store operations, which keeps the share visible in code with few memory
// accesses.
constinit const metric_descriptor_t lse_atomics_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(lse_atomics_ratio, 0), metric_group_t::load_store,
    "This metric measures the ratio of atomic instructions of the large system extensions to the total number of "
    "load/store operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Loads here are atomics that return the old value; the base is the atomic instructions and not
// all loads.
constinit const metric_descriptor_t lse_load_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(lse_load_ratio, 0), metric_group_t::load_store,
    "This metric measures the ratio of atomic load instructions of the large system extensions to the total "
    "number of their atomic instructions speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Stores here are atomics that return no value to the program; the base is the same as for the
// atomic loads.
constinit const metric_descriptor_t lse_store_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(lse_store_ratio, 0), metric_group_t::load_store,
    "This metric measures the ratio of atomic store instructions of the large system extensions to the total "
    "number of their atomic instructions speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Load-acquire keeps later accesses behind the load; a high share points to heavy synchronisation.
constinit const metric_descriptor_t rc_ld_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(rc_ld_percentage, 0), metric_group_t::load_store,
    "This metric measures load-acquire operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Store-release keeps earlier accesses ahead of the store, the counterpart of the load-acquire
// metric.
constinit const metric_descriptor_t rc_st_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(rc_st_percentage, 0), metric_group_t::load_store,
    "This metric measures store-release operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Shares its base with load_ls_percentage_0: with 300 loads and 100 stores this is 25 percent.
constinit const metric_descriptor_t store_ls_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(store_ls_percentage, 0), metric_group_t::load_store,
    "This metric measures store operations as a percentage of load/store operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Stores over all speculated operations, a wider base than in store_ls_percentage_0, so the value
// here is the smaller of the two.
constinit const metric_descriptor_t store_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(store_percentage, 0), metric_group_t::load_store,
    "This metric measures store operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is speculated instructions, not retired ones, and the unit is failures although the
// kind is mpki.
constinit const metric_descriptor_t strex_fail_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(strex_fail_mpki, 0), metric_group_t::load_store,
    "This metric measures the number of store-exclusive instructions that failed per thousand instructions "
    "speculatively executed",
    unit::failures, metric_value_kind_t::mpki, ignores_cycle_counter};

// Failures over store-exclusives: 5 of 50 are 10 percent. A failed one is normally retried, so
// contention raises both numbers.
constinit const metric_descriptor_t strex_fail_percent_0{
    VANTOR_FORMULA_FUNCTIONS(strex_fail_percent, 0), metric_group_t::load_store,
    "This metric measures the percentage of store-exclusive operations that failed to the total number of "
    "store-exclusive operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Tells how common store-exclusives are at all, which gives strex_fail_percent_0 its weight.
constinit const metric_descriptor_t strex_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(strex_percentage, 0), metric_group_t::load_store,
    "This metric measures store-exclusive operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// metric_group_t::latency
constinit const metric_descriptor_t bus_read_requests_average_latency_0{
    VANTOR_FORMULA_FUNCTIONS(bus_read_requests_average_latency, 0), metric_group_t::latency,
    "This metric measures the average latency of read requests on the bus in CPU cycles",
    unit::cycles, metric_value_kind_t::number, ignores_cycle_counter};

// Time per walk and not in total; the cycles spent on walks also depend on their number, and walks
// can overlap.
constinit const metric_descriptor_t dtlb_walk_average_latency_0{
    VANTOR_FORMULA_FUNCTIONS(dtlb_walk_average_latency, 0), metric_group_t::latency,
    "This metric measures the average latency of data TLB walks in CPU cycles",
    unit::cycles, metric_value_kind_t::number, ignores_cycle_counter};

// The latency is averaged over fetches, so quick ones pull it down and it can stay low although
// single misses are long.
constinit const metric_descriptor_t instruction_fetch_average_latency_0{
    VANTOR_FORMULA_FUNCTIONS(instruction_fetch_average_latency, 0), metric_group_t::latency,
    "This metric measures the average latency of instruction fetches in CPU cycles",
    unit::cycles, metric_value_kind_t::number, ignores_cycle_counter};

// Instruction side of the walk latency; the depth in itlb_walk_average_depth_0 explains part of
// it, as each table access takes time.
constinit const metric_descriptor_t itlb_walk_average_latency_0{
    VANTOR_FORMULA_FUNCTIONS(itlb_walk_average_latency, 0), metric_group_t::latency,
    "This metric measures the average latency of instruction TLB walks in CPU cycles",
    unit::cycles, metric_value_kind_t::number, ignores_cycle_counter};

// Averages over loads of any outcome by its text, so cache hits lower it: 9 loads at 4 cycles and
// 1 at 104 average 14.
constinit const metric_descriptor_t load_average_latency_0{
    VANTOR_FORMULA_FUNCTIONS(load_average_latency, 0), metric_group_t::latency,
    "This metric measures the average latency of load operations in CPU cycles",
    unit::cycles, metric_value_kind_t::number, ignores_cycle_counter};

// metric_group_t::l1_prefetcher
constinit const metric_descriptor_t cme_l1_prefetcher_accuracy_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l1_prefetcher_accuracy, 0), metric_group_t::l1_prefetcher,
    "This metric measures SME unit L1D cache prefetcher accuracy",
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// About misses avoided in the SME unit's own L1D cache; the CPU's prefetcher has
// l1_prefetcher_coverage_0.
constinit const metric_descriptor_t cme_l1_prefetcher_coverage_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l1_prefetcher_coverage, 0), metric_group_t::l1_prefetcher,
    "This metric measures SME unit L1D cache prefetcher coverage",
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Completes the SME set of accuracy, coverage and timeliness; a prefetch can be accurate and still
// arrive too late.
constinit const metric_descriptor_t cme_l1_prefetcher_timeliness_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l1_prefetcher_timeliness, 0), metric_group_t::l1_prefetcher,
    "This metric measures SME unit L1D cache prefetcher timeliness",
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Accuracy for the CPU's L1D prefetcher; the SME unit has a metric of its own,
// cme_l1_prefetcher_accuracy_0.
constinit const metric_descriptor_t l1_prefetcher_accuracy_0{
    VANTOR_FORMULA_FUNCTIONS(l1_prefetcher_accuracy, 0), metric_group_t::l1_prefetcher,
    text::l1_prefetcher_accuracy,
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// The only L1 prefetcher metric here with a second formula; coverage and timeliness have formula 0
// alone.
constinit const metric_descriptor_t l1_prefetcher_accuracy_1{
    VANTOR_FORMULA_FUNCTIONS(l1_prefetcher_accuracy, 1), metric_group_t::l1_prefetcher,
    text::l1_prefetcher_accuracy,
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// Relates to the misses that prefetching could have avoided, so a cautious prefetcher can be
// accurate and still cover little.
constinit const metric_descriptor_t l1_prefetcher_coverage_0{
    VANTOR_FORMULA_FUNCTIONS(l1_prefetcher_coverage, 0), metric_group_t::l1_prefetcher,
    "This metric measures L1D cache prefetcher coverage",
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// A late prefetch shortens a miss without removing it, which is why timeliness is measured apart
// from accuracy.
constinit const metric_descriptor_t l1_prefetcher_timeliness_0{
    VANTOR_FORMULA_FUNCTIONS(l1_prefetcher_timeliness, 0), metric_group_t::l1_prefetcher,
    "This metric measures L1D cache prefetcher timeliness",
    unit::prefetches, metric_value_kind_t::number, ignores_cycle_counter};

// metric_group_t::cache_hit_location
constinit const metric_descriptor_t cme_l1d_cache_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l1d_cache_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of SME unit level 1 data cache accesses that hit to the total number of SME "
    "unit level 1 data cache accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Hit share over the SME unit's level 3 accesses; cme_l3d_cache_miss_ratio_0 in the cme group
// gives the misses.
constinit const metric_descriptor_t cme_l3d_cache_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l3d_cache_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of SME unit level 3 cache accesses that hit to the total number of SME unit "
    "level 3 cache accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is refills of the SME level 1 data cache, so it tells where missing lines came from and
// not how often it missed.
constinit const metric_descriptor_t cme_system_dram_mem_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_system_dram_mem_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of SME unit level 1 data cache refills served by DRAM to the total number of "
    "SME unit level 1 data cache refills.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// One of three places named here for serving an SME refill, beside the system last level cache and
// DRAM; the base is the same for the three.
constinit const metric_descriptor_t cme_system_l3d_cache_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_system_l3d_cache_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of SME unit level 1 data cache refills served by the level 3 cache to the "
    "total number of SME unit level 1 data cache refills.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// With 200 refills, 50 of them from this cache, the share is 25 percent; level 3 has a metric of
// its own.
constinit const metric_descriptor_t cme_system_ll_cache_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_system_ll_cache_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of SME unit level 1 data cache refills served by the system last level cache "
    "to the total number of SME unit level 1 data cache refills.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is level 2 refills on the CPU side, while the SME metrics above use refills of their
// level 1.
constinit const metric_descriptor_t system_dram_mem_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(system_dram_mem_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of level 2 cache refills served by DRAM to the total number of level 2 cache "
    "refills.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Counts refills and not accesses, so it is not the level 3 hit ratio in the usual sense;
// l3_cache_miss_ratio_0 has accesses as its base.
constinit const metric_descriptor_t system_l3_cache_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(system_l3_cache_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of level 2 cache refills served by the level 3 cache to the total number of "
    "level 2 cache refills.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Kept apart from level 3, so a refill served here is one that level 3 did not serve.
constinit const metric_descriptor_t system_llc_cache_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(system_llc_cache_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of level 2 cache refills served by the system last level cache to the total "
    "number of level 2 cache refills.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Data that another cluster holds; high values can mean that threads in different clusters work on
// the same lines.
constinit const metric_descriptor_t system_peer_cluster_cache_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(system_peer_cluster_cache_hit_ratio, 0), metric_group_t::cache_hit_location,
    "This metric measures the ratio of level 2 cache refills served by the cache of a peer cluster to the total "
    "number of level 2 cache refills.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// metric_group_t::operation_mix
constinit const metric_descriptor_t crypto_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(crypto_percentage, 0), metric_group_t::operation_mix,
    "This metric measures crypto operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is all speculated operations, so the shares by precision show how much of the whole
// code each takes.
constinit const metric_descriptor_t fp16_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(fp16_percentage, 0), metric_group_t::operation_mix,
    "This metric measures half-precision floating point operations as a percentage of operations speculatively "
    "executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Single precision; half and double precision have the same base, so the three can be compared
// directly.
constinit const metric_descriptor_t fp32_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(fp32_percentage, 0), metric_group_t::operation_mix,
    "This metric measures single-precision floating point operations as a percentage of operations speculatively "
    "executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// By its text it counts operations and not lanes, so it does not show the width of the vectors;
// fp_ops_per_cycle_0 counts lanes.
constinit const metric_descriptor_t fp64_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(fp64_percentage, 0), metric_group_t::operation_mix,
    "This metric measures double-precision floating point operations as a percentage of operations speculatively "
    "executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Counts by lane: a fused multiply-add on 4 lanes is 8 operations, so 100 of them in 400 cycles
// give 2 per cycle.
constinit const metric_descriptor_t fp_ops_per_cycle_0{
    VANTOR_FORMULA_FUNCTIONS(fp_ops_per_cycle, 0), metric_group_t::operation_mix,
    "This metric measures floating point operations per cycle in any precision performed by any instruction. "
    "Operations are counted by computation and by vector lanes, fused computations such as multiply-add count as "
    "twice per vector lane for example.",
    unit::operations, metric_value_kind_t::number, reads_cycle_counter};

// Scalar integer work only; vector work falls under the SIMD and SVE metrics.
constinit const metric_descriptor_t integer_dp_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(integer_dp_percentage, 0), metric_group_t::operation_mix,
    text::integer_dp_percentage,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Same share as formula 0 by its text, computed through other functions; the number in the macro
// call decides which.
constinit const metric_descriptor_t integer_dp_percentage_1{
    VANTOR_FORMULA_FUNCTIONS(integer_dp_percentage, 1), metric_group_t::operation_mix,
    text::integer_dp_percentage,
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Together with sve_fp_ops_per_cycle_0 it splits the value of fp_ops_per_cycle_0 by instruction
// set, with the same counting by lanes.
constinit const metric_descriptor_t nonsve_fp_ops_per_cycle_0{
    VANTOR_FORMULA_FUNCTIONS(nonsve_fp_ops_per_cycle, 0), metric_group_t::operation_mix,
    "This metric measures floating point operations per cycle in any precision performed by an instruction that "
    "is not an SVE instruction. Operations are counted by computation and by vector lanes, fused computations "
    "such as multiply-add count as twice per vector lane for example.",
    unit::operations, metric_value_kind_t::number, reads_cycle_counter};

// Scalar only, so floating point work that is vectorised moves from here to the SIMD or SVE share.
constinit const metric_descriptor_t scalar_fp_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(scalar_fp_percentage, 0), metric_group_t::operation_mix,
    "This metric measures scalar floating point operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Advanced SIMD is the fixed-width vector extension; scalable vectors are in the sve metrics.
constinit const metric_descriptor_t simd_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(simd_percentage, 0), metric_group_t::operation_mix,
    "This metric measures advanced SIMD operations as a percentage of total operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Gives the weight of SME in the code; za_fp_op_percentage_0 and za_int_op_percentage_0 take SME
// operations as their base.
constinit const metric_descriptor_t sme_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(sme_percentage, 0), metric_group_t::operation_mix,
    "This metric measures SME operations as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is operations executed in streaming mode, not all operations: 60 of 200 are 30 percent.
constinit const metric_descriptor_t streaming_fp_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(streaming_fp_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures floating point operations in streaming mode as a percentage of operations executed in "
    "streaming mode.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Same base as the floating point share, so 30 percent there and 20 here are parts of one total.
constinit const metric_descriptor_t streaming_int_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(streaming_int_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures integer operations in streaming mode as a percentage of operations executed in "
    "streaming mode.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Loads in streaming mode; with the store share it should add up to about
// streaming_ls_op_percentage_0.
constinit const metric_descriptor_t streaming_ld_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(streaming_ld_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures load operations in streaming mode as a percentage of operations executed in streaming "
    "mode.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Loads and stores counted together, for when the split between them does not matter.
constinit const metric_descriptor_t streaming_ls_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(streaming_ls_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures load and store operations in streaming mode as a percentage of operations executed in "
    "streaming mode.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The odd one among the streaming metrics: its base is all speculated operations, so it tells how
// much of the code ran in streaming mode.
constinit const metric_descriptor_t streaming_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(streaming_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures operations in streaming mode as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Some instructions are slow in streaming mode; note that instructions are set against operations
// here.
constinit const metric_descriptor_t streaming_slow_inst_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(streaming_slow_inst_percentage, 0), metric_group_t::operation_mix,
    "This metric measures slow instructions in streaming mode as a percentage of operations executed in streaming "
    "mode.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Stores over operations in streaming mode, the same base as the load share: 10 of 200 are 5
// percent.
constinit const metric_descriptor_t streaming_st_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(streaming_st_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures store operations in streaming mode as a percentage of operations executed in streaming "
    "mode.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Includes loads and stores, so by the texts it is at least as large as sve_percentage_0, which
// excludes them.
constinit const metric_descriptor_t sve_all_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(sve_all_percentage, 0), metric_group_t::operation_mix,
    "This metric measures scalable vector operations, including loads and stores, as a percentage of operations "
    "speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// SVE vectors differ in width between CPUs, and counting by lanes makes the rate follow the width:
// a multiply-add on 8 lanes counts 16.
constinit const metric_descriptor_t sve_fp_ops_per_cycle_0{
    VANTOR_FORMULA_FUNCTIONS(sve_fp_ops_per_cycle, 0), metric_group_t::operation_mix,
    "This metric measures floating point operations per cycle in any precision performed by SVE instructions. "
    "Operations are counted by computation and by vector lanes, fused computations such as multiply-add count as "
    "twice per vector lane for example.",
    unit::operations, metric_value_kind_t::number, reads_cycle_counter};

// Leaves memory accesses out; the gap to sve_all_percentage_0 is the share of SVE loads and
// stores.
constinit const metric_descriptor_t sve_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(sve_percentage, 0), metric_group_t::operation_mix,
    "This metric measures scalable vector operations, excluding loads and stores, as a percentage of operations "
    "speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is predicated SVE operations: 5 of 100 without an active lane are 5 percent, work that
// has no element to act on.
constinit const metric_descriptor_t sve_predicate_empty_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(sve_predicate_empty_percentage, 0), metric_group_t::operation_mix,
    "This metric measures scalable vector operations with no active predicates as a percentage of SVE predicated "
    "operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Full predicates mean that whole vectors are used. Empty, full and partial are separate cases
// over the same base.
constinit const metric_descriptor_t sve_predicate_full_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(sve_predicate_full_percentage, 0), metric_group_t::operation_mix,
    "This metric measures scalable vector operations with all active predicates as a percentage of SVE predicated "
    "operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Typical of loop tails and of conditions inside loops, where some lanes are switched off.
constinit const metric_descriptor_t sve_predicate_partial_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(sve_predicate_partial_percentage, 0), metric_group_t::operation_mix,
    "This metric measures scalable vector operations with at least one active predicate and at least one inactive "
    "predicate as a percentage of SVE predicated operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is all speculated operations, unlike the three shares by predicate state, which divide
// by predicated operations.
constinit const metric_descriptor_t sve_predicate_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(sve_predicate_percentage, 0), metric_group_t::operation_mix,
    "This metric measures scalable vector operations with predicates as a percentage of operations speculatively "
    "executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is floating point SME operations, narrower than that of za_fp_op_percentage_0, so the
// two shares cannot be subtracted.
constinit const metric_descriptor_t za_fp_addsub_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_fp_addsub_percentage, 0), metric_group_t::operation_mix,
    "This metric measures floating point add and subtract operations on the ZA array as a percentage of floating "
    "point SME operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// A dot product adds up products of neighbouring elements; it is counted apart from outer products
// and multiply-adds.
constinit const metric_descriptor_t za_fp_dot_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_fp_dot_percentage, 0), metric_group_t::operation_mix,
    "This metric measures floating point dot product operations on the ZA array as a percentage of floating point "
    "SME operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// A fused multiply-add rounds once for both steps; those on the ZA array count here.
constinit const metric_descriptor_t za_fp_fma_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_fp_fma_percentage, 0), metric_group_t::operation_mix,
    "This metric measures floating point fused multiply-add operations on the ZA array as a percentage of "
    "floating point SME operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// An outer product updates a whole tile of the ZA array from two vectors, so few of them can do
// much work.
constinit const metric_descriptor_t za_fp_mopa_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_fp_mopa_percentage, 0), metric_group_t::operation_mix,
    "This metric measures floating point outer product operations on the ZA array as a percentage of floating "
    "point SME operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is SME operations: 30 of 120 are 25 percent. The finer floating point shares divide by
// floating point SME operations.
constinit const metric_descriptor_t za_fp_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_fp_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures floating point operations on the ZA array as a percentage of SME operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The remainder after add/subtract, dot product, multiply-add and outer product; a further named
// share would change its meaning.
constinit const metric_descriptor_t za_fp_other_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_fp_other_percentage, 0), metric_group_t::operation_mix,
    "This metric measures the other floating point operations on the ZA array as a percentage of floating point "
    "SME operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Integer counterpart of za_fp_dot_percentage_0, with integer SME operations as the base.
constinit const metric_descriptor_t za_int_dot_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_int_dot_percentage, 0), metric_group_t::operation_mix,
    "This metric measures integer dot product operations on the ZA array as a percentage of integer SME "
    "operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Integer outer products over integer SME operations: 45 of 60 are 75 percent.
constinit const metric_descriptor_t za_int_mopa_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_int_mopa_percentage, 0), metric_group_t::operation_mix,
    "This metric measures integer outer product operations on the ZA array as a percentage of integer SME "
    "operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Shares the base of za_fp_op_percentage_0, so the integer and floating point parts of SME work
// can be compared directly.
constinit const metric_descriptor_t za_int_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_int_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures integer operations on the ZA array as a percentage of SME operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Has fewer named neighbours than its floating point namesake: integer add/subtract and
// multiply-add have no descriptor of their own here.
constinit const metric_descriptor_t za_int_other_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_int_other_percentage, 0), metric_group_t::operation_mix,
    "This metric measures the other integer operations on the ZA array as a percentage of integer SME operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The widest of the za shares by operation, taken over all speculated operations, so it is small
// when SME code is a small part of the run.
constinit const metric_descriptor_t za_op_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(za_op_percentage, 0), metric_group_t::operation_mix,
    "This metric measures SME operations on the ZA array as a percentage of operations speculatively executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// metric_group_t::bus_access
constinit const metric_descriptor_t bus_access_average_count_0{
    VANTOR_FORMULA_FUNCTIONS(bus_access_average_count, 0), metric_group_t::bus_access,
    "This metric measures the average number of bus accesses per bus request.",
    unit::accesses, metric_value_kind_t::number, ignores_cycle_counter};

// metric_group_t::compare_and_swap
constinit const metric_descriptor_t cas_far_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cas_far_ratio, 0), metric_group_t::compare_and_swap,
    "This metric measures the ratio of compare-and-swap operations executed far, outside the CPU, to the total "
    "number of compare-and-swap operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Failure means that the compared value did not match; the base is near operations, so far ones do
// not dilute the ratio.
constinit const metric_descriptor_t cas_near_fail_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cas_near_fail_ratio, 0), metric_group_t::compare_and_swap,
    "This metric measures the ratio of compare-and-swap operations executed near, in the CPU, that failed to the "
    "total number of compare-and-swap operations executed near.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Complement of the fail ratio over near operations: 80 passed and 20 failed give 80 percent.
constinit const metric_descriptor_t cas_near_pass_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cas_near_pass_ratio, 0), metric_group_t::compare_and_swap,
    "This metric measures the ratio of compare-and-swap operations executed near, in the CPU, that passed to the "
    "total number of compare-and-swap operations executed near.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Near operations over all of them; cas_far_ratio_0 has the same base, so the two should add up to
// 100.
constinit const metric_descriptor_t cas_near_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cas_near_ratio, 0), metric_group_t::compare_and_swap,
    "This metric measures the ratio of compare-and-swap operations executed near, in the CPU, to the total number "
    "of compare-and-swap operations.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// metric_group_t::cme
constinit const metric_descriptor_t cme_alloc_cycles_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_alloc_cycles_ratio, 0), metric_group_t::cme,
    "This metric is the percentage of CPU cycles in which the SME unit was allocated to this CPU.",
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// Waiting before allocation, so it is counted apart from cme_alloc_cycles_ratio_0; both divide by
// CPU cycles.
constinit const metric_descriptor_t cme_arb_pending_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_arb_pending_ratio, 0), metric_group_t::cme,
    "This metric is the percentage of CPU cycles in which this CPU was waiting for the SME unit to be allocated "
    "to it.",
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// The base is cycles of the SME unit: 300 stalled of 1200 are 25 percent, whatever the CPU's own
// cycle count.
constinit const metric_descriptor_t cme_backend_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_backend_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles that were stalled due to resource constraints in the "
    "backend of the SME unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Core half of the SME backend stalls, beside cme_backend_mem_bound_0 for the memory half.
constinit const metric_descriptor_t cme_backend_core_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_backend_core_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles stalled in the backend of the SME unit due to core "
    "resource constraints.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Memory half; cache misses, pending stores and prefetches have narrower descriptors after it.
constinit const metric_descriptor_t cme_backend_mem_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_backend_mem_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles stalled in the backend of the SME unit due to memory "
    "access latency issues.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Gives the cost of cache misses in SME cycles; their number is in cme_l1d_cache_mpki_0 and
// cme_l3d_cache_mpki_0.
constinit const metric_descriptor_t cme_backend_mem_cache_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_backend_mem_cache_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles stalled in the backend of the SME unit due to cache "
    "misses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Write side of the SME memory stalls, like backend_mem_store_bound_0 for the CPU.
constinit const metric_descriptor_t cme_backend_mem_store_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_backend_mem_store_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles stalled in the backend of the SME unit due to pending "
    "stores.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Waiting for prefetches still under way, which late prefetches cause; see
// cme_l1_prefetcher_timeliness_0.
constinit const metric_descriptor_t cme_backend_prefetch_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_backend_prefetch_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles stalled in the backend of the SME unit while waiting for "
    "prefetches.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// An average and not a share: 400 accesses for 100 requests give 4.
constinit const metric_descriptor_t cme_bus_access_average_length_0{
    VANTOR_FORMULA_FUNCTIONS(cme_bus_access_average_length, 0), metric_group_t::cme,
    "This metric measures the average number of bus accesses of the SME unit per bus request of the SME unit.",
    unit::accesses, metric_value_kind_t::number, ignores_cycle_counter};

// Together with cme_backend_bound_0 it covers the stalled SME cycles; cme_retiring_0 is what is
// left.
constinit const metric_descriptor_t cme_frontend_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_frontend_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles that were stalled due to resource constraints in the "
    "frontend of the SME unit.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The SME unit gets its instructions from the CPU, so a slow supply shows up as a frontend stall
// of the unit.
constinit const metric_descriptor_t cme_frontend_cpu_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_frontend_cpu_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles stalled in the frontend of the SME unit as it waits for "
    "instructions from the CPU.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Caused by CPUs that share the unit, so work running elsewhere can change this value for the same
// program.
constinit const metric_descriptor_t cme_frontend_other_bound_0{
    VANTOR_FORMULA_FUNCTIONS(cme_frontend_other_bound, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles stalled in the frontend of the SME unit due to other CPUs "
    "that share it.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Its kind is number and not ipc, which ipc_0 alone uses, and its cycles are those of the SME
// unit: 500 instructions in 1000 cycles give 0.5.
constinit const metric_descriptor_t cme_ipc_0{
    VANTOR_FORMULA_FUNCTIONS(cme_ipc, 0), metric_group_t::cme,
    "This metric measures the number of SME instructions retired per SME cycles.",
    unit::instructions, metric_value_kind_t::number, ignores_cycle_counter};

// The base is SME backend stall cycles; the two data-processing queues and the load queue share
// it.
constinit const metric_descriptor_t cme_iq_dp0_stall_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(cme_iq_dp0_stall_percentage, 0), metric_group_t::cme,
    "This metric is the percentage of SME backend stall cycles in which dispatch stalled because the first SME "
    "data-processing issue queue was full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Second queue of the pair; a large gap between the two values means that the queues fill
// unevenly.
constinit const metric_descriptor_t cme_iq_dp1_stall_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(cme_iq_dp1_stall_percentage, 0), metric_group_t::cme,
    "This metric is the percentage of SME backend stall cycles in which dispatch stalled because the second SME "
    "data-processing issue queue was full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Loads wait in a queue of their own, so a full one points to memory accesses rather than to
// computation.
constinit const metric_descriptor_t cme_iq_load_stall_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(cme_iq_load_stall_percentage, 0), metric_group_t::cme,
    "This metric is the percentage of SME backend stall cycles in which dispatch stalled because the SME load "
    "issue queue was full.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// For example, 40 misses in 800 accesses are 5 percent; cme_l1d_cache_hit_ratio_0 gives the hits,
// in the cache_hit_location group.
constinit const metric_descriptor_t cme_l1d_cache_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l1d_cache_miss_ratio, 0), metric_group_t::cme,
    "This metric measures the ratio of SME unit level 1 data cache accesses missed to the total number of SME "
    "unit level 1 data cache accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is SME instructions retired, not all instructions of the CPU, so it is not comparable
// with l1d_cache_mpki_0.
constinit const metric_descriptor_t cme_l1d_cache_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l1d_cache_mpki, 0), metric_group_t::cme,
    "This metric measures the number of SME unit level 1 data cache accesses missed per thousand SME instructions "
    "retired.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Covers the accesses made by the SME unit; cme_l3d_cache_hit_ratio_0 has the same total and gives
// the hits.
constinit const metric_descriptor_t cme_l3d_cache_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l3d_cache_miss_ratio, 0), metric_group_t::cme,
    "This metric measures the ratio of SME unit level 3 cache accesses missed to the total number of SME unit "
    "level 3 cache accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Per thousand retired SME instructions: 6 misses in 2000 give 3.
constinit const metric_descriptor_t cme_l3d_cache_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(cme_l3d_cache_mpki, 0), metric_group_t::cme,
    "This metric measures the number of SME unit level 3 cache accesses missed per thousand SME instructions "
    "retired.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Has the same form as ll_cache_read_hit_ratio_0 but counts reads of the SME unit; writes are left
// out in both.
constinit const metric_descriptor_t cme_ll_cache_read_hit_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_ll_cache_read_hit_ratio, 0), metric_group_t::cme,
    "This metric measures the ratio of SME unit last level cache read accesses hit in the cache to the total "
    "number of SME unit last level cache read accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Same total as the hit ratio above, so the two describe one split: 90 percent hit leaves 10
// percent missed.
constinit const metric_descriptor_t cme_ll_cache_read_miss_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(cme_ll_cache_read_miss_ratio, 0), metric_group_t::cme,
    "This metric measures the ratio of SME unit last level cache read accesses missed to the total number of SME "
    "unit last level cache read accesses.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Sets read misses against SME instructions, so it stays low when last level reads are few, even
// if the miss ratio is high.
constinit const metric_descriptor_t cme_ll_cache_read_mpki_0{
    VANTOR_FORMULA_FUNCTIONS(cme_ll_cache_read_mpki, 0), metric_group_t::cme,
    "This metric measures the number of SME unit last level cache read accesses missed per thousand SME "
    "instructions retired.",
    unit::misses, metric_value_kind_t::mpki, ignores_cycle_counter};

// Operations are divided by instructions here, so the value need not be a share of one total.
constinit const metric_descriptor_t cme_load_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(cme_load_percentage, 0), metric_group_t::cme,
    "This metric measures SME unit load operations as a percentage of SME instructions retired.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The remainder after stalls, unlike the CPU's retiring formulas, which also use operation counts:
// 30 percent frontend and 50 percent backend stalls leave 20, if no cycle is both.
constinit const metric_descriptor_t cme_retiring_0{
    VANTOR_FORMULA_FUNCTIONS(cme_retiring, 0), metric_group_t::cme,
    "This metric is the percentage of total SME cycles that were stalled neither in the frontend nor in the "
    "backend of the SME unit, which indicates SME cycles that were utilized efficiently.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// Divides by SME instructions retired, like the load share, so the two can be compared.
constinit const metric_descriptor_t cme_store_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(cme_store_percentage, 0), metric_group_t::cme,
    "This metric measures SME unit store operations as a percentage of SME instructions retired.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

// The base is CPU cycles and not SME cycles, so the last field is set, as for the allocation and
// arbitration ratios.
constinit const metric_descriptor_t za_active_cycles_ratio_0{
    VANTOR_FORMULA_FUNCTIONS(za_active_cycles_ratio, 0), metric_group_t::cme,
    "This metric is the percentage of CPU cycles in which the ZA array was active.",
    unit::percent, metric_value_kind_t::percent, reads_cycle_counter};

// metric_group_t::barrier
constinit const metric_descriptor_t barrier_percentage_0{
    VANTOR_FORMULA_FUNCTIONS(barrier_percentage, 0), metric_group_t::barrier,
    "This metric measures instruction and data barrier operations as a percentage of operations speculatively "
    "executed.",
    unit::percent, metric_value_kind_t::percent, ignores_cycle_counter};

#undef VANTOR_FORMULA_FUNCTIONS

} // namespace vantor::analysis::metrics::descriptors
