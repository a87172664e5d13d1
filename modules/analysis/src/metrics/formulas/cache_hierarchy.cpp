// Cache hierarchy: miss ratios, hit ratios and misses per thousand
// instructions of the L1, L2, L3 and last-level caches.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Turns raw counts of cache accesses, refills and retired instructions into percentages and
// per-thousand rates. A class here either lists its events as template arguments and computes in a
// static formula, whose parameters stand in the same order as those events, or takes over another
// class's formula through same_formula_as_t. Numbered variants of one metric give the same kind of
// figure from different events. The classes are local to this source file, so the export lines at
// the end, placed after the unnamed namespace closes, tie the metric names to them.
class metric_l1d_cache_miss_ratio_0_processor_t final
    : public formula_t<metric_l1d_cache_miss_ratio_0_processor_t, pmu::L1D_CACHE_REFILL_RD, pmu::L1D_CACHE_RW,
                       pmu::L1D_CACHE_REFILL_WR> {
public:
    using formula_t::formula_t;
    // The parameters follow the event list of the base class, not the order of the arithmetic.
    // They all have the type nv_t, so a swapped pair would still compile and only the result would
    // be wrong.
    static nv_t formula(nv_t l1d_cache_refill_rd, nv_t l1d_cache_rw, nv_t l1d_cache_refill_wr)
    {
        // Read and write refills are added because the denominator covers both kinds of access: 30
        // read and 10 write refills in 1000 accesses give 4 percent.
        return percent_of(l1d_cache_refill_rd + l1d_cache_refill_wr, l1d_cache_rw);
    }
};

// Variant 1 needs two events instead of three, since a single event already holds the total of the
// refills.
class metric_l1d_cache_miss_ratio_1_processor_t final
    : public formula_t<metric_l1d_cache_miss_ratio_1_processor_t, pmu::L1D_CACHE_REFILL, pmu::L1D_CACHE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l1d_cache_refill, nv_t l1d_cache) { return percent_of(l1d_cache_refill, l1d_cache); }
};

// Uses the same two refill events as miss ratio variant 0 but divides by instructions, so it also
// reflects how often the program touches memory, not only how well the cache serves it.
class metric_l1d_cache_mpki_0_processor_t final
    : public formula_t<metric_l1d_cache_mpki_0_processor_t, pmu::L1D_CACHE_REFILL_RD, pmu::INST_RETIRED,
                       pmu::L1D_CACHE_REFILL_WR> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l1d_cache_refill_rd, nv_t inst_retired, nv_t l1d_cache_refill_wr)
    {
        // 30 read and 10 write refills over 20000 instructions give 2 misses per thousand.
        return per_thousand_of(l1d_cache_refill_rd + l1d_cache_refill_wr, inst_retired);
    }
};

// The counterpart of miss ratio variant 1: the refill total comes from one event, so nothing is
// summed.
class metric_l1d_cache_mpki_1_processor_t final
    : public formula_t<metric_l1d_cache_mpki_1_processor_t, pmu::INST_RETIRED, pmu::L1D_CACHE_REFILL> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t inst_retired, nv_t l1d_cache_refill)
    {
        return per_thousand_of(l1d_cache_refill, inst_retired);
    }
};

// Demand misses are counted by the same read and write refills.
class metric_l1d_cache_demand_mpki_0_processor_t final
    : public same_formula_as_t<metric_l1d_cache_demand_mpki_0_processor_t, metric_l1d_cache_mpki_0_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

// Instruction fetches have no write side, so one refill event and one access event are enough and
// there is a single variant.
class metric_l1i_cache_miss_ratio_0_processor_t final
    : public formula_t<metric_l1i_cache_miss_ratio_0_processor_t, pmu::L1I_CACHE_REFILL, pmu::L1I_CACHE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l1i_cache_refill, nv_t l1i_cache) { return percent_of(l1i_cache_refill, l1i_cache); }
};

// Shares its refill event with the L1I miss ratio; only the base changes, from cache accesses to
// retired instructions.
class metric_l1i_cache_mpki_0_processor_t final
    : public formula_t<metric_l1i_cache_mpki_0_processor_t, pmu::L1I_CACHE_REFILL, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l1i_cache_refill, nv_t inst_retired)
    {
        return per_thousand_of(l1i_cache_refill, inst_retired);
    }
};

// The L2 form of the L1D variant 0: the split refill events are summed to match an access event
// that covers reads and writes.
class metric_l2d_cache_miss_ratio_0_processor_t final
    : public formula_t<metric_l2d_cache_miss_ratio_0_processor_t, pmu::L2D_CACHE_REFILL_RD, pmu::L2D_CACHE_REFILL_WR,
                       pmu::L2D_CACHE_RW> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill_rd, nv_t l2d_cache_refill_wr, nv_t l2d_cache_rw)
    {
        return percent_of(l2d_cache_refill_rd + l2d_cache_refill_wr, l2d_cache_rw);
    }
};

class metric_l2d_cache_miss_ratio_1_processor_t final
    : public formula_t<metric_l2d_cache_miss_ratio_1_processor_t, pmu::L2D_CACHE_REFILL, pmu::L2D_CACHE_WR,
                       pmu::L2D_CACHE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill, nv_t l2d_cache_wr, nv_t l2d_cache)
    {
        // The base is the accesses left after the writes are taken out. With 50 refills, 1000
        // accesses and 200 writes the result is 50 of 800, or 6.25 percent, where variant 2 would
        // give 5 percent. The base is zero when all accesses are writes.
        return percent_of(l2d_cache_refill, l2d_cache - l2d_cache_wr);
    }
};

// Divides by all L2D accesses, writes included, which is the difference from variant 1.
class metric_l2d_cache_miss_ratio_2_processor_t final
    : public formula_t<metric_l2d_cache_miss_ratio_2_processor_t, pmu::L2D_CACHE_REFILL, pmu::L2D_CACHE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill, nv_t l2d_cache) { return percent_of(l2d_cache_refill, l2d_cache); }
};

// The unified L2 metric and the L2D demand metric both reuse this formula, so a change here
// changes all three.
class metric_l2d_cache_mpki_0_processor_t final
    : public formula_t<metric_l2d_cache_mpki_0_processor_t, pmu::L2D_CACHE_REFILL_RD, pmu::INST_RETIRED,
                       pmu::L2D_CACHE_REFILL_WR> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill_rd, nv_t inst_retired, nv_t l2d_cache_refill_wr)
    {
        return per_thousand_of(l2d_cache_refill_rd + l2d_cache_refill_wr, inst_retired);
    }
};

// Takes the refill total from one event; the unified L2 variant 1 follows this formula.
class metric_l2d_cache_mpki_1_processor_t final
    : public formula_t<metric_l2d_cache_mpki_1_processor_t, pmu::L2D_CACHE_REFILL, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill, nv_t inst_retired)
    {
        return per_thousand_of(l2d_cache_refill, inst_retired);
    }
};

// Bound to the variant that sums read and write refills. There is no demand metric built on the
// single refill event of variant 1.
class metric_l2d_cache_demand_mpki_0_processor_t final
    : public same_formula_as_t<metric_l2d_cache_demand_mpki_0_processor_t, metric_l2d_cache_mpki_0_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

// The unified level 2 metrics read the data-side events, so they are the
// data-side formulas under other names.

class metric_l2_cache_miss_ratio_0_processor_t final
    : public same_formula_as_t<metric_l2_cache_miss_ratio_0_processor_t, metric_l2d_cache_miss_ratio_0_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

// The variant numbers do not line up here: unified variant 1 takes L2D variant 2, the one with all
// accesses as its base. L2D variant 1, which leaves out writes, has no unified counterpart.
class metric_l2_cache_miss_ratio_1_processor_t final
    : public same_formula_as_t<metric_l2_cache_miss_ratio_1_processor_t, metric_l2d_cache_miss_ratio_2_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

// For this rate, unlike the miss ratio, the variant numbers are the same on both sides.
class metric_l2_cache_mpki_0_processor_t final
    : public same_formula_as_t<metric_l2_cache_mpki_0_processor_t, metric_l2d_cache_mpki_0_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

class metric_l2_cache_mpki_1_processor_t final
    : public same_formula_as_t<metric_l2_cache_mpki_1_processor_t, metric_l2d_cache_mpki_1_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

// Reads the instruction-side L2 events, so it is not a part of the unified L2 metrics above, which
// take only data-side counts.
class metric_l2i_cache_miss_ratio_0_processor_t final
    : public formula_t<metric_l2i_cache_miss_ratio_0_processor_t, pmu::L2I_CACHE_REFILL, pmu::L2I_CACHE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2i_cache_refill, nv_t l2i_cache) { return percent_of(l2i_cache_refill, l2i_cache); }
};

// Uses the same per-thousand base as the data-side L2 rates, so the figures can be set side by
// side.
class metric_l2i_cache_mpki_0_processor_t final
    : public formula_t<metric_l2i_cache_mpki_0_processor_t, pmu::L2I_CACHE_REFILL, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2i_cache_refill, nv_t inst_retired)
    {
        return per_thousand_of(l2i_cache_refill, inst_retired);
    }
};

// Restricts both refills and accesses to reads, so numerator and base stay on the same footing;
// write traffic does not affect it.
class metric_l3_cache_miss_ratio_1_processor_t final
    : public formula_t<metric_l3_cache_miss_ratio_1_processor_t, pmu::L3D_CACHE_REFILL_RD, pmu::L3D_CACHE_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l3d_cache_refill_rd, nv_t l3d_cache_rd)
    {
        return percent_of(l3d_cache_refill_rd, l3d_cache_rd);
    }
};

// Counts all L3 accesses and refills rather than reads alone, so its value can differ from variant
// 1 on the same workload.
class metric_l3_cache_miss_ratio_0_processor_t final
    : public formula_t<metric_l3_cache_miss_ratio_0_processor_t, pmu::L3D_CACHE_REFILL, pmu::L3D_CACHE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l3d_cache_refill, nv_t l3d_cache) { return percent_of(l3d_cache_refill, l3d_cache); }
};

// Read refills only, matching the numerator of miss ratio variant 1.
class metric_l3_cache_mpki_1_processor_t final
    : public formula_t<metric_l3_cache_mpki_1_processor_t, pmu::L3D_CACHE_REFILL_RD, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l3d_cache_refill_rd, nv_t inst_retired)
    {
        return per_thousand_of(l3d_cache_refill_rd, inst_retired);
    }
};

// Total refills, matching the numerator of miss ratio variant 0.
class metric_l3_cache_mpki_0_processor_t final
    : public formula_t<metric_l3_cache_mpki_0_processor_t, pmu::L3D_CACHE_REFILL, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l3d_cache_refill, nv_t inst_retired)
    {
        return per_thousand_of(l3d_cache_refill, inst_retired);
    }
};

class metric_ll_cache_read_hit_ratio_0_processor_t final
    : public formula_t<metric_ll_cache_read_hit_ratio_0_processor_t, pmu::LL_CACHE_RD, pmu::LL_CACHE_MISS_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ll_cache_rd, nv_t ll_cache_miss_rd)
    {
        // Hits are derived as reads less read misses: 200 reads with 50 misses give 150 hits, or
        // 75 percent. The miss ratio below uses the same two events, so the two add up to 100
        // whenever there are reads.
        return percent_of(ll_cache_rd - ll_cache_miss_rd, ll_cache_rd);
    }
};

// Kept as a metric of its own, with the same events in the same order as the hit ratio, and not
// computed from it.
class metric_ll_cache_read_miss_ratio_0_processor_t final
    : public formula_t<metric_ll_cache_read_miss_ratio_0_processor_t, pmu::LL_CACHE_RD, pmu::LL_CACHE_MISS_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ll_cache_rd, nv_t ll_cache_miss_rd) { return percent_of(ll_cache_miss_rd, ll_cache_rd); }
};

// Counts last-level read misses only, so write misses do not appear in this rate.
class metric_ll_cache_read_mpki_0_processor_t final
    : public formula_t<metric_ll_cache_read_mpki_0_processor_t, pmu::INST_RETIRED, pmu::LL_CACHE_MISS_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t inst_retired, nv_t ll_cache_miss_rd)
    {
        return per_thousand_of(ll_cache_miss_rd, inst_retired);
    }
};

} // namespace

// The arguments are the metric name and the variant number, and together they match a class name
// above: (l1d_cache_mpki, 1) belongs to metric_l1d_cache_mpki_1_processor_t. A new variant needs
// both the class and its line here.
VANTOR_EXPORT_METRIC_FORMULA(l1d_cache_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1d_cache_miss_ratio, 1)
VANTOR_EXPORT_METRIC_FORMULA(l1d_cache_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1d_cache_mpki, 1)
VANTOR_EXPORT_METRIC_FORMULA(l1d_cache_demand_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1i_cache_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1i_cache_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_cache_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_cache_miss_ratio, 1)
VANTOR_EXPORT_METRIC_FORMULA(l2_cache_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_cache_mpki, 1)
VANTOR_EXPORT_METRIC_FORMULA(l2d_cache_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2d_cache_miss_ratio, 1)
VANTOR_EXPORT_METRIC_FORMULA(l2d_cache_miss_ratio, 2)
VANTOR_EXPORT_METRIC_FORMULA(l2d_cache_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2d_cache_mpki, 1)
VANTOR_EXPORT_METRIC_FORMULA(l2d_cache_demand_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2i_cache_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2i_cache_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(l3_cache_miss_ratio, 1)
VANTOR_EXPORT_METRIC_FORMULA(l3_cache_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(l3_cache_mpki, 1)
VANTOR_EXPORT_METRIC_FORMULA(l3_cache_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(ll_cache_read_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(ll_cache_read_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(ll_cache_read_mpki, 0)

} // namespace vantor::analysis::metrics
