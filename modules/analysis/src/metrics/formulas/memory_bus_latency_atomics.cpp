// Beyond the core's caches: where level 2 misses were served, bus accesses
// per request, average latencies, and how compare-and-swap operations divide
// into near and far, passing and failing.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// This and the next three ratios share one whole, the data plus instruction refills of level 2, so
// they can be compared side by side. Each takes its part from different counters, so nothing makes
// them add up to 100.
class metric_system_l3_cache_hit_ratio_0_processor_t final
    : public formula_t<metric_system_l3_cache_hit_ratio_0_processor_t, pmu::L2D_CACHE_REFILL, pmu::L3D_CACHE_HIT,
                       pmu::L2I_CACHE_REFILL> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill, nv_t l3d_cache_hit, nv_t l2i_cache_refill)
    {
        // Both refill counts go into the whole: 60 hits against 80 data and 20 instruction refills
        // is 60 percent, where data refills alone would give 75.
        return percent_of(l3d_cache_hit, l2d_cache_refill + l2i_cache_refill);
    }
};

// Same calculation as the L3 ratio with LL_CACHE_HIT as the part. The counters are also listed in
// another order, so the parameter list cannot be carried over from that class.
class metric_system_llc_cache_hit_ratio_0_processor_t final
    : public formula_t<metric_system_llc_cache_hit_ratio_0_processor_t, pmu::L2D_CACHE_REFILL, pmu::L2I_CACHE_REFILL,
                       pmu::LL_CACHE_HIT> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill, nv_t l2i_cache_refill, nv_t ll_cache_hit)
    {
        return percent_of(ll_cache_hit, l2d_cache_refill + l2i_cache_refill);
    }
};

class metric_system_dram_mem_hit_ratio_0_processor_t final
    : public formula_t<metric_system_dram_mem_hit_ratio_0_processor_t, pmu::L2D_CACHE_REFILL, pmu::IMP_DRAM_ACCESS,
                       pmu::L2I_CACHE_REFILL> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill, nv_t imp_dram_access, nv_t l2i_cache_refill)
    {
        // The part is the middle parameter, between the two refill counts: 10 DRAM accesses
        // against 80 + 20 refills give 10 percent.
        return percent_of(imp_dram_access, l2d_cache_refill + l2i_cache_refill);
    }
};

class metric_system_peer_cluster_cache_hit_ratio_0_processor_t final
    : public formula_t<metric_system_peer_cluster_cache_hit_ratio_0_processor_t, pmu::L2D_CACHE_REFILL,
                       pmu::ISNP_HIT_RD, pmu::L2I_CACHE_REFILL, pmu::DSNP_HIT> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t l2d_cache_refill, nv_t isnp_hit_rd, nv_t l2i_cache_refill, nv_t dsnp_hit)
    {
        // Here the part is a sum as well, and both sums are formed before the division: 5 DSNP_HIT
        // and 3 ISNP_HIT_RD against 80 + 20 refills give 8 percent.
        return percent_of(dsnp_hit + isnp_hit_rd, l2d_cache_refill + l2i_cache_refill);
    }
};

class metric_bus_access_average_count_0_processor_t final
    : public formula_t<metric_bus_access_average_count_0_processor_t, pmu::BUS_ACCESS_WR, pmu::BUS_REQ,
                       pmu::BUS_ACCESS_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t bus_access_wr, nv_t bus_req, nv_t bus_access_rd)
    {
        // A plain quotient, not a percentage: 300 read and 100 write accesses over 100 requests
        // make 4 accesses per request.
        return ratio(bus_access_rd + bus_access_wr, bus_req);
    }
};

// Latency as occupancy over count: BUS_REQ_RD_PERCYC grows each cycle by the number of read
// requests in flight, so dividing by the requests gives cycles per request. Four reads of 100
// cycles each add 400 whether or not they overlap, and 400 / 4 is 100.
class metric_bus_read_requests_average_latency_0_processor_t final
    : public formula_t<metric_bus_read_requests_average_latency_0_processor_t, pmu::BUS_REQ_RD_PERCYC,
                       pmu::BUS_REQ_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t bus_req_rd_percyc, nv_t bus_req_rd) { return ratio(bus_req_rd_percyc, bus_req_rd); }
};

// The same occupancy over count for instruction fetches: 600 over 20 fetches is 30 cycles. Being a
// mean, it does not show a few very slow fetches among many fast ones.
class metric_instruction_fetch_average_latency_0_processor_t final
    : public formula_t<metric_instruction_fetch_average_latency_0_processor_t, pmu::INST_FETCH_PERCYC,
                       pmu::INST_FETCH> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t inst_fetch_percyc, nv_t inst_fetch) { return ratio(inst_fetch_percyc, inst_fetch); }
};

class metric_load_average_latency_0_processor_t final
    : public formula_t<metric_load_average_latency_0_processor_t, pmu::MEM_ACCESS, pmu::MEM_ACCESS_RD_PERCYC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t mem_access, nv_t mem_access_rd_percyc) { return ratio(mem_access_rd_percyc, mem_access); }
};

// CAS_NEAR_SPEC is the part here and the whole of the near pass and fail ratios, so those two say
// nothing about far operations.
class metric_cas_near_ratio_0_processor_t final
    : public formula_t<metric_cas_near_ratio_0_processor_t, pmu::CAS_SPEC, pmu::CAS_NEAR_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cas_spec, nv_t cas_near_spec) { return percent_of(cas_near_spec, cas_spec); }
};

// Reads the near share's two counters and no far count: whatever is not near is taken as far. A
// change in CAS_NEAR_SPEC therefore moves the near and far ratios by equal amounts in opposite
// directions.
class metric_cas_far_ratio_0_processor_t final
    : public formula_t<metric_cas_far_ratio_0_processor_t, pmu::CAS_SPEC, pmu::CAS_NEAR_SPEC> {
public:
    using formula_t::formula_t;
    // The near count goes in as the part and the helper takes the rest: 90 near out of 120 leaves
    // 25 percent far.
    static nv_t formula(nv_t cas_spec, nv_t cas_near_spec) { return complement_percent_of(cas_near_spec, cas_spec); }
};

// Passes are measured among near operations: 72 passes out of 90 near ones give 80 percent,
// however many far ones there were.
class metric_cas_near_pass_ratio_0_processor_t final
    : public formula_t<metric_cas_near_pass_ratio_0_processor_t, pmu::CAS_NEAR_SPEC, pmu::CAS_NEAR_PASS> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cas_near_spec, nv_t cas_near_pass) { return percent_of(cas_near_pass, cas_near_spec); }
};

class metric_cas_near_fail_ratio_0_processor_t final
    : public formula_t<metric_cas_near_fail_ratio_0_processor_t, pmu::CAS_NEAR_SPEC, pmu::CAS_NEAR_PASS> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cas_near_spec, nv_t cas_near_pass)
    {
        // Failures are what the passes leave over, so 72 passes out of 90 give 20 percent.
        return complement_percent_of(cas_near_pass, cas_near_spec);
    }
};

} // namespace

// Name and number together must match a class above, as system_l3_cache_hit_ratio and 0 match
// metric_system_l3_cache_hit_ratio_0_processor_t.
VANTOR_EXPORT_METRIC_FORMULA(system_l3_cache_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(system_llc_cache_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(system_dram_mem_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(system_peer_cluster_cache_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(bus_access_average_count, 0)
VANTOR_EXPORT_METRIC_FORMULA(bus_read_requests_average_latency, 0)
VANTOR_EXPORT_METRIC_FORMULA(instruction_fetch_average_latency, 0)
VANTOR_EXPORT_METRIC_FORMULA(load_average_latency, 0)
VANTOR_EXPORT_METRIC_FORMULA(cas_near_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cas_far_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cas_near_pass_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cas_near_fail_ratio, 0)

} // namespace vantor::analysis::metrics
