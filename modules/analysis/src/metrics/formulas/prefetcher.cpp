// Hardware data prefetchers of the level 1 data cache and the level 2 cache:
// accuracy (prefetched lines that were used), coverage (would-be misses that
// prefetched lines served) and timeliness (hits that found the prefetched
// line already filled rather than still in the line fill buffer). All are
// bare quotients, neither scaled nor clamped: a prefetcher whose every line
// was used scores 1, and a denominator that subtracts more refills than the
// rest holds goes negative.
//
// The level 2 metrics come in two families: "exclusive" leaves requests of
// the level 1 hardware prefetcher out and counts hits on prefetched lines
// with the RW_FHWPRF events; "inclusive" treats them like demand requests and
// counts with the IMP_ events, an in-flight prefetch hit being a late prefetch.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Level 1 data cache.

class metric_l1_prefetcher_accuracy_0_processor_t final
    : public formula_t<metric_l1_prefetcher_accuracy_0_processor_t, pmu::L1D_CACHE_HIT_RW_FHWPRF,
                       pmu::L1D_CACHE_REFILL_HWPRF, pmu::L1D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cache_hit, nv_t refill_hwprf, nv_t lfb_hit)
    {
        return ratio(cache_hit + lfb_hit, refill_hwprf + lfb_hit);
    }
};

class metric_l1_prefetcher_accuracy_1_processor_t final
    : public formula_t<metric_l1_prefetcher_accuracy_1_processor_t, pmu::L1D_CACHE_HIT_RW_FHWPRF,
                       pmu::L1D_CACHE_REFILL_HWPRF, pmu::L1D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cache_hit, nv_t refill_hwprf, nv_t lfb_hit)
    {
        return ratio(cache_hit + lfb_hit, refill_hwprf);
    }
};

class metric_l1_prefetcher_coverage_0_processor_t final
    : public formula_t<metric_l1_prefetcher_coverage_0_processor_t, pmu::L1D_CACHE_HIT_RW_FHWPRF,
                       pmu::L1D_CACHE_REFILL_RD, pmu::L1D_CACHE_REFILL_WR, pmu::L1D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cache_hit, nv_t refill_rd, nv_t refill_wr, nv_t lfb_hit)
    {
        return ratio(cache_hit + lfb_hit, ((cache_hit + lfb_hit) + refill_rd) + refill_wr);
    }
};

class metric_l1_prefetcher_timeliness_0_processor_t final
    : public formula_t<metric_l1_prefetcher_timeliness_0_processor_t, pmu::L1D_CACHE_HIT_RW_FHWPRF,
                       pmu::L1D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cache_hit, nv_t lfb_hit) { return ratio(cache_hit, cache_hit + lfb_hit); }
};

// Level 2, requests of the level 1 hardware prefetcher left out.

class metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_processor_t final
    : public formula_t<metric_l2_prefetcher_accuracy_l1hwprf_exclusive_1_processor_t, pmu::L2D_CACHE_HIT_RW_FHWPRF,
                       pmu::L2D_CACHE_REFILL_HWPRF, pmu::L2D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cache_hit, nv_t refill_hwprf, nv_t lfb_hit)
    {
        return ratio(cache_hit + lfb_hit, refill_hwprf);
    }
};

class metric_l2_prefetcher_accuracy_l1hwprf_exclusive_0_processor_t final
    : public formula_t<metric_l2_prefetcher_accuracy_l1hwprf_exclusive_0_processor_t, pmu::L2D_CACHE_HIT_RW_FHWPRF,
                       pmu::L2D_CACHE_REFILL_HWPRF, pmu::L2D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cache_hit, nv_t refill_hwprf, nv_t lfb_hit)
    {
        return ratio(cache_hit + lfb_hit, lfb_hit + refill_hwprf);
    }
};

// Demand refills counted by reads and writes.
class metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_processor_t final
    : public formula_t<metric_l2_prefetcher_coverage_l1hwprf_exclusive_1_processor_t, pmu::L2D_CACHE_REFILL_RD,
                       pmu::L2D_CACHE_HIT_RW_FHWPRF, pmu::L2D_CACHE_REFILL_WR, pmu::L2D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t refill_rd, nv_t cache_hit, nv_t refill_wr, nv_t lfb_hit)
    {
        return ratio(cache_hit + lfb_hit, ((cache_hit + lfb_hit) + refill_rd) + refill_wr);
    }
};

// Demand refills as all refills less those of both hardware prefetchers.
class metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_processor_t final
    : public formula_t<metric_l2_prefetcher_coverage_l1hwprf_exclusive_0_processor_t, pmu::L2D_CACHE_REFILL,
                       pmu::IMP_L2D_CACHE_REFILL_L1HWPRF, pmu::L2D_CACHE_HIT_RW_FHWPRF, pmu::L2D_CACHE_REFILL_HWPRF,
                       pmu::L2D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t refill, nv_t refill_l1hwprf, nv_t cache_hit, nv_t refill_hwprf, nv_t lfb_hit)
    {
        return ratio(cache_hit + lfb_hit, (((cache_hit + lfb_hit) + refill) - refill_hwprf) - refill_l1hwprf);
    }
};

class metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_processor_t final
    : public formula_t<metric_l2_prefetcher_timeliness_l1hwprf_exclusive_0_processor_t, pmu::L2D_CACHE_HIT_RW_FHWPRF,
                       pmu::L2D_LFB_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cache_hit, nv_t lfb_hit) { return ratio(cache_hit, cache_hit + lfb_hit); }
};

// Level 2, requests of the level 1 hardware prefetcher counted like demand.

class metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_processor_t final
    : public formula_t<metric_l2_prefetcher_accuracy_l1hwprf_inclusive_0_processor_t, pmu::IMP_L2_CACHE_HIT_LINE_PF,
                       pmu::IMP_L2_PREFETCH_LATE, pmu::L2D_CACHE_REFILL_HWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t hit_line_pf, nv_t prefetch_late, nv_t refill_hwprf)
    {
        return ratio(hit_line_pf + prefetch_late, prefetch_late + refill_hwprf);
    }
};

class metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_processor_t final
    : public formula_t<metric_l2_prefetcher_accuracy_l1hwprf_inclusive_1_processor_t, pmu::IMP_L2_CACHE_HIT_LINE_PF,
                       pmu::IMP_L2_PREFETCH_LATE, pmu::L2D_CACHE_REFILL_HWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t hit_line_pf, nv_t prefetch_late, nv_t refill_hwprf)
    {
        return ratio(hit_line_pf + prefetch_late, refill_hwprf);
    }
};

// Demand refills as all refills less those of the level 2 prefetcher.
class metric_l2_prefetcher_coverage_l1hwprf_inclusive_0_processor_t final
    : public formula_t<metric_l2_prefetcher_coverage_l1hwprf_inclusive_0_processor_t, pmu::L2D_CACHE_REFILL,
                       pmu::IMP_L2_CACHE_HIT_LINE_PF, pmu::IMP_L2_PREFETCH_LATE, pmu::L2D_CACHE_REFILL_HWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t refill, nv_t hit_line_pf, nv_t prefetch_late, nv_t refill_hwprf)
    {
        return ratio(hit_line_pf + prefetch_late, ((hit_line_pf + prefetch_late) + refill) - refill_hwprf);
    }
};

class metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_processor_t final
    : public formula_t<metric_l2_prefetcher_timeliness_l1hwprf_inclusive_0_processor_t, pmu::IMP_L2_CACHE_HIT_LINE_PF,
                       pmu::IMP_L2_PREFETCH_LATE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t hit_line_pf, nv_t prefetch_late)
    {
        return ratio(hit_line_pf, hit_line_pf + prefetch_late);
    }
};

} // namespace

VANTOR_EXPORT_METRIC_FORMULA(l1_prefetcher_accuracy, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1_prefetcher_accuracy, 1)
VANTOR_EXPORT_METRIC_FORMULA(l1_prefetcher_coverage, 0)
VANTOR_EXPORT_METRIC_FORMULA(l1_prefetcher_timeliness, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_accuracy_l1hwprf_exclusive, 1)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_accuracy_l1hwprf_exclusive, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_coverage_l1hwprf_exclusive, 1)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_coverage_l1hwprf_exclusive, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_timeliness_l1hwprf_exclusive, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_accuracy_l1hwprf_inclusive, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_accuracy_l1hwprf_inclusive, 1)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_coverage_l1hwprf_inclusive, 0)
VANTOR_EXPORT_METRIC_FORMULA(l2_prefetcher_timeliness_l1hwprf_inclusive, 0)

} // namespace vantor::analysis::metrics
