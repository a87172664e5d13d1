// TLB metrics: miss ratios and misses per thousand instructions of the level 1
// data and instruction TLBs and the level 2 TLB, the table-walk ratios, and
// the average depth and latency of a walk. The walk-type ratios divide by all
// accesses of their side's level 1 TLB, not by the walks; nothing is clamped.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Level 1 data, level 1 instruction and level 2 TLB.

class metric_l1d_tlb_miss_ratio_0_processor_t final
    : public formula_t<metric_l1d_tlb_miss_ratio_0_processor_t, pmu::L1D_TLB_REFILL, pmu::L1D_TLB> {
public:
    using formula_t::formula_t;
    // The parameters follow the event list position by position and share one type, so a
    // reordering must be made in both places. 20 refills in 1000 accesses give 2.
    static nv_t formula(nv_t l1d_tlb_refill, nv_t l1d_tlb) { return percent_of(l1d_tlb_refill, l1d_tlb); }
};

// The same refills as in the miss ratio, set against retired instructions. The two can move apart:
// code that touches memory rarely may have a high miss ratio and still a low figure here.
class metric_l1d_tlb_mpki_0_processor_t final
    : public formula_t<metric_l1d_tlb_mpki_0_processor_t, pmu::L1D_TLB_REFILL, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l1d_tlb_refill, nv_t inst_retired)
    {
        // 30 refills over 6000 retired instructions give 5. The scale is a thousand, not a
        // hundred, so the result is no percentage.
        return per_thousand_of(l1d_tlb_refill, inst_retired);
    }
};

// The instruction side repeats the data-side pair with its own refill and access events; its ratio
// says nothing about data accesses.
class metric_l1i_tlb_miss_ratio_0_processor_t final
    : public formula_t<metric_l1i_tlb_miss_ratio_0_processor_t, pmu::L1I_TLB_REFILL, pmu::L1I_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l1i_tlb_refill, nv_t l1i_tlb) { return percent_of(l1i_tlb_refill, l1i_tlb); }
};

// Both level 1 figures per thousand instructions share the INST_RETIRED base, so they can be
// compared directly, which their miss ratios, with different access counts, do not allow.
class metric_l1i_tlb_mpki_0_processor_t final
    : public formula_t<metric_l1i_tlb_mpki_0_processor_t, pmu::L1I_TLB_REFILL, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l1i_tlb_refill, nv_t inst_retired)
    {
        return per_thousand_of(l1i_tlb_refill, inst_retired);
    }
};

// The events are the L2D ones, although the metric name drops the D. The base is accesses to the
// level 2 TLB, not to level 1: if 40 lookups reach level 2 and 10 of them refill, the result is
// 25, however many accesses level 1 had already served.
class metric_l2_tlb_miss_ratio_0_processor_t final
    : public formula_t<metric_l2_tlb_miss_ratio_0_processor_t, pmu::L2D_TLB_REFILL, pmu::L2D_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_tlb_refill, nv_t l2d_tlb) { return percent_of(l2d_tlb_refill, l2d_tlb); }
};

// Unlike the ratio above, this does not depend on how many lookups reached level 2, so it can be
// set beside the level 1 figures.
class metric_l2_tlb_mpki_0_processor_t final
    : public formula_t<metric_l2_tlb_mpki_0_processor_t, pmu::L2D_TLB_REFILL, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_tlb_refill, nv_t inst_retired)
    {
        return per_thousand_of(l2d_tlb_refill, inst_retired);
    }
};

// Data-side table walks.

class metric_dtlb_mpki_0_processor_t final
    : public formula_t<metric_dtlb_mpki_0_processor_t, pmu::INST_RETIRED, pmu::DTLB_WALK> {
public:
    using formula_t::formula_t;
    // This counts table walks, where l1d_tlb_mpki counts level 1 refills. A refill served by the
    // level 2 TLB needs no walk and raises only the other metric. 12 walks over 6000 instructions
    // give 2.
    static nv_t formula(nv_t inst_retired, nv_t dtlb_walk) { return per_thousand_of(dtlb_walk, inst_retired); }
};

class metric_dtlb_walk_ratio_0_processor_t final
    : public formula_t<metric_dtlb_walk_ratio_0_processor_t, pmu::L1D_TLB, pmu::DTLB_WALK> {
public:
    using formula_t::formula_t;
    // Accesses that hit in the level 1 TLB are part of the base, so the value is usually small: 10
    // walks in 1000 accesses give 1.
    static nv_t formula(nv_t l1d_tlb, nv_t dtlb_walk) { return percent_of(dtlb_walk, l1d_tlb); }
};

// With 10 walks in 1000 accesses, 4 of them counted as block walks, this gives 0.4 and not 40. To
// get the share among walks, divide by dtlb_walk_ratio: 0.4 over 1 is 40 percent.
class metric_dtlb_walk_block_ratio_0_processor_t final
    : public formula_t<metric_dtlb_walk_block_ratio_0_processor_t, pmu::DTLB_WALK_BLOCK, pmu::L1D_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t dtlb_walk_block, nv_t l1d_tlb) { return percent_of(dtlb_walk_block, l1d_tlb); }
};

// Block and page form one split of the walks. In Arm translation tables a block entry ends a walk
// above the last level and a page entry ends it at the last level.
class metric_dtlb_walk_page_ratio_0_processor_t final
    : public formula_t<metric_dtlb_walk_page_ratio_0_processor_t, pmu::DTLB_WALK_PAGE, pmu::L1D_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t dtlb_walk_page, nv_t l1d_tlb) { return percent_of(dtlb_walk_page, l1d_tlb); }
};

// Large and small form a second split, by size, over the same base. It describes the same walks
// again, so its ratios must not be added to the block and page ones.
class metric_dtlb_walk_large_ratio_0_processor_t final
    : public formula_t<metric_dtlb_walk_large_ratio_0_processor_t, pmu::DTLB_WALK_LARGE, pmu::L1D_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t dtlb_walk_large, nv_t l1d_tlb) { return percent_of(dtlb_walk_large, l1d_tlb); }
};

class metric_dtlb_walk_small_ratio_0_processor_t final
    : public formula_t<metric_dtlb_walk_small_ratio_0_processor_t, pmu::DTLB_WALK_SMALL, pmu::L1D_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t dtlb_walk_small, nv_t l1d_tlb) { return percent_of(dtlb_walk_small, l1d_tlb); }
};

// Translation-table levels read per walk.
class metric_dtlb_walk_average_depth_0_processor_t final
    : public formula_t<metric_dtlb_walk_average_depth_0_processor_t, pmu::DTLB_STEP, pmu::DTLB_WALK> {
public:
    using formula_t::formula_t;
    // A bare quotient, not a percentage: 30 steps over 10 walks give a depth of 3.
    static nv_t formula(nv_t dtlb_step, nv_t dtlb_walk) { return ratio(dtlb_step, dtlb_walk); }
};

// The walk-cycle count divided by the walks: CPU cycles per walk.
class metric_dtlb_walk_average_latency_0_processor_t final
    : public formula_t<metric_dtlb_walk_average_latency_0_processor_t, pmu::DTLB_WALK_PERCYC, pmu::DTLB_WALK> {
public:
    using formula_t::formula_t;
    // The cycle event adds the number of walks in progress in each cycle, so overlapping walks
    // each count in full: two walks running together for 20 cycles add 40, and 40 over 2 gives 20
    // per walk.
    static nv_t formula(nv_t dtlb_walk_percyc, nv_t dtlb_walk) { return ratio(dtlb_walk_percyc, dtlb_walk); }
};

// Instruction-side table walks.

class metric_itlb_mpki_0_processor_t final
    : public formula_t<metric_itlb_mpki_0_processor_t, pmu::ITLB_WALK, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    // Walks, not level 1 refills, as in dtlb_mpki, so l1i_tlb_mpki may be higher when the level 2
    // TLB serves the misses.
    static nv_t formula(nv_t itlb_walk, nv_t inst_retired) { return per_thousand_of(itlb_walk, inst_retired); }
};

// The base changes to L1I_TLB for this and the four walk-type ratios after it; comparing them with
// the data side compares rates per access, not numbers of walks.
class metric_itlb_walk_ratio_0_processor_t final
    : public formula_t<metric_itlb_walk_ratio_0_processor_t, pmu::ITLB_WALK, pmu::L1I_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t itlb_walk, nv_t l1i_tlb) { return percent_of(itlb_walk, l1i_tlb); }
};

// The total is listed first here, the reverse of dtlb_walk_block_ratio, so copying the data-side
// formula without its event list would turn the fraction over.
class metric_itlb_walk_block_ratio_0_processor_t final
    : public formula_t<metric_itlb_walk_block_ratio_0_processor_t, pmu::L1I_TLB, pmu::ITLB_WALK_BLOCK> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l1i_tlb, nv_t itlb_walk_block) { return percent_of(itlb_walk_block, l1i_tlb); }
};

class metric_itlb_walk_page_ratio_0_processor_t final
    : public formula_t<metric_itlb_walk_page_ratio_0_processor_t, pmu::ITLB_WALK_PAGE, pmu::L1I_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t itlb_walk_page, nv_t l1i_tlb) { return percent_of(itlb_walk_page, l1i_tlb); }
};

class metric_itlb_walk_large_ratio_0_processor_t final
    : public formula_t<metric_itlb_walk_large_ratio_0_processor_t, pmu::ITLB_WALK_LARGE, pmu::L1I_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t itlb_walk_large, nv_t l1i_tlb) { return percent_of(itlb_walk_large, l1i_tlb); }
};

class metric_itlb_walk_small_ratio_0_processor_t final
    : public formula_t<metric_itlb_walk_small_ratio_0_processor_t, pmu::ITLB_WALK_SMALL, pmu::L1I_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t itlb_walk_small, nv_t l1i_tlb) { return percent_of(itlb_walk_small, l1i_tlb); }
};

// The walks come before the steps in the list, opposite to the data side, but the division is the
// same: 40 steps over 10 walks give 4.
class metric_itlb_walk_average_depth_0_processor_t final
    : public formula_t<metric_itlb_walk_average_depth_0_processor_t, pmu::ITLB_WALK, pmu::ITLB_STEP> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t itlb_walk, nv_t itlb_step) { return ratio(itlb_step, itlb_walk); }
};

// Here too the divisor is listed first. 300 walk cycles over 10 walks give 30 cycles per walk.
class metric_itlb_walk_average_latency_0_processor_t final
    : public formula_t<metric_itlb_walk_average_latency_0_processor_t, pmu::ITLB_WALK, pmu::ITLB_WALK_PERCYC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t itlb_walk, nv_t itlb_walk_percyc) { return ratio(itlb_walk_percyc, itlb_walk); }
};

} // namespace

// Each class above has one line here, matched by metric name and variant number, so
// l1d_tlb_miss_ratio with 0 stands for metric_l1d_tlb_miss_ratio_0_processor_t. A class without a
// line would be unreachable from outside, because the unnamed namespace hides it.
VANTOR_EXPORT_METRIC_FORMULA(l1d_tlb_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1d_tlb_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1i_tlb_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1i_tlb_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_tlb_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_tlb_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(dtlb_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(dtlb_walk_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(dtlb_walk_block_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(dtlb_walk_page_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(dtlb_walk_large_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(dtlb_walk_small_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(dtlb_walk_average_depth, 0)
VANTOR_EXPORT_METRIC_FORMULA(dtlb_walk_average_latency, 0)
VANTOR_EXPORT_METRIC_FORMULA(itlb_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(itlb_walk_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(itlb_walk_block_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(itlb_walk_page_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(itlb_walk_large_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(itlb_walk_small_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(itlb_walk_average_depth, 0)
VANTOR_EXPORT_METRIC_FORMULA(itlb_walk_average_latency, 0)

} // namespace vantor::analysis::metrics
