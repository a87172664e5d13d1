// The SME unit (CME): its own top-down breakdown and instruction rate, issue
// queue stalls and port utilisation, caches and prefetcher, and the CPU cycles
// spent with the unit allocated or waiting for it.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Relates event counts of the SME unit to a base that fits the question: CPU cycles for allocation
// and waiting, the unit's own cycles for its top level and ports, a parent stall count for the
// finer stall levels, and accesses, refills or retired instructions for the caches. Each class
// names its events in the base class list and receives them in that order in its static formula.
// Shares go through percent_of, miss rates through per_thousand_of, and ports, prefetcher figures
// and average lengths through ratio, which leaves the quotient unscaled. The lines at the end
// export the classes by name and variant.
class metric_cme_alloc_cycles_ratio_0_processor_t final
    : public formula_t<metric_cme_alloc_cycles_ratio_0_processor_t, pmu::CPU_CYCLES, pmu::CYCLES_CME_ALLOC> {
public:
    using formula_t::formula_t;
    // The base is CPU cycles, not CME_CYCLES, because the question is how much of the CPU's time
    // the unit was allocated: 250 of 1000 cycles give 25 percent.
    static nv_t formula(nv_t cpu_cycles, nv_t cycles_cme_alloc) { return percent_of(cycles_cme_alloc, cpu_cycles); }
};

// The port metrics are operations issued per CME cycle, not percentages: 600 operations in 1000
// cycles read as 0.6.
class metric_cme_alu_port_utilization_0_processor_t final
    : public formula_t<metric_cme_alu_port_utilization_0_processor_t, pmu::CME_CYCLES, pmu::CME_OP_ALU_ISSUE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_cycles, nv_t cme_op_alu_issue) { return ratio(cme_op_alu_issue, cme_cycles); }
};

// Also measured against CPU cycles, so it can be read beside the allocation share; this one counts
// the cycles in which arbitration for the unit was pending.
class metric_cme_arb_pending_ratio_0_processor_t final
    : public formula_t<metric_cme_arb_pending_ratio_0_processor_t, pmu::CPU_CYCLES, pmu::CYCLES_ARB_PENDING_CME> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t cycles_arb_pending_cme)
    {
        return percent_of(cycles_arb_pending_cme, cpu_cycles);
    }
};

// One of the three top-level shares of CME cycles, with frontend_bound and retiring. The finer
// backend metrics below divide by this stall count instead of by cycles.
class metric_cme_backend_bound_0_processor_t final
    : public formula_t<metric_cme_backend_bound_0_processor_t, pmu::CME_STALL_BACKEND, pmu::CME_CYCLES> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_backend, nv_t cme_cycles) { return percent_of(cme_stall_backend, cme_cycles); }
};

// A share of backend stalls, not of cycles. If backend stalls are 400 of 1000 cycles and core
// stalls 100, this gives 25 percent, although core stalls take only 10 percent of the time.
class metric_cme_backend_core_bound_0_processor_t final
    : public formula_t<metric_cme_backend_core_bound_0_processor_t, pmu::CME_STALL_BACKEND,
                       pmu::CME_STALL_BACKEND_CORE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_backend, nv_t cme_stall_backend_core)
    {
        return percent_of(cme_stall_backend_core, cme_stall_backend);
    }
};

// The memory part of the same backend stalls that core_bound splits. Its numerator becomes the
// base of the cache and store metrics below.
class metric_cme_backend_mem_bound_0_processor_t final
    : public formula_t<metric_cme_backend_mem_bound_0_processor_t, pmu::CME_STALL_BACKEND_MEM, pmu::CME_STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_backend_mem, nv_t cme_stall_backend)
    {
        return percent_of(cme_stall_backend_mem, cme_stall_backend);
    }
};

// One level deeper: the base is now the memory stalls, so the result says which part of mem_bound
// comes from the cache. To get a share of cycles, multiply it by mem_bound and backend_bound as
// fractions.
class metric_cme_backend_mem_cache_bound_0_processor_t final
    : public formula_t<metric_cme_backend_mem_cache_bound_0_processor_t, pmu::CME_STALL_BACKEND_MEM,
                       pmu::CME_STALL_BACKEND_MEM_CACHE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_backend_mem, nv_t cme_stall_backend_mem_cache)
    {
        return percent_of(cme_stall_backend_mem_cache, cme_stall_backend_mem);
    }
};

// Shares its base with mem_cache_bound, so the cache and store parts can be compared directly.
class metric_cme_backend_mem_store_bound_0_processor_t final
    : public formula_t<metric_cme_backend_mem_store_bound_0_processor_t, pmu::CME_STALL_BACKEND_MEM,
                       pmu::CME_STALL_BACKEND_MEM_STORE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_backend_mem, nv_t cme_stall_backend_mem_store)
    {
        return percent_of(cme_stall_backend_mem_store, cme_stall_backend_mem);
    }
};

// The base is all backend stalls, as for core_bound and mem_bound, not the memory stalls used by
// the two metrics just above.
class metric_cme_backend_prefetch_bound_0_processor_t final
    : public formula_t<metric_cme_backend_prefetch_bound_0_processor_t, pmu::CME_STALL_BACKEND,
                       pmu::CME_STALL_BACKEND_PF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_backend, nv_t cme_stall_backend_pf)
    {
        return percent_of(cme_stall_backend_pf, cme_stall_backend);
    }
};

// Bus accesses per bus request, a plain average: 400 accesses for 100 requests give a length of 4.
class metric_cme_bus_access_average_length_0_processor_t final
    : public formula_t<metric_cme_bus_access_average_length_0_processor_t, pmu::CME_BUS_REQ, pmu::CME_BUS_ACCESS> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_bus_req, nv_t cme_bus_access) { return ratio(cme_bus_access, cme_bus_req); }
};

// The frontend share of CME cycles, at the same level as backend_bound; its stall count is the
// base of the two metrics that follow.
class metric_cme_frontend_bound_0_processor_t final
    : public formula_t<metric_cme_frontend_bound_0_processor_t, pmu::CME_CYCLES, pmu::CME_STALL_FRONTEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_cycles, nv_t cme_stall_frontend) { return percent_of(cme_stall_frontend, cme_cycles); }
};

// The part of the frontend stalls attributed to the CPU, so it stays meaningful even when frontend
// stalls are a small part of the cycles.
class metric_cme_frontend_cpu_bound_0_processor_t final
    : public formula_t<metric_cme_frontend_cpu_bound_0_processor_t, pmu::CME_STALL_FRONTEND,
                       pmu::CME_STALL_FRONTEND_CPU> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_frontend, nv_t cme_stall_frontend_cpu)
    {
        return percent_of(cme_stall_frontend_cpu, cme_stall_frontend);
    }
};

// Divides by the same frontend stall count as cpu_bound but takes the event for the other CPU, so
// the two results are shares of one whole.
class metric_cme_frontend_other_bound_0_processor_t final
    : public formula_t<metric_cme_frontend_other_bound_0_processor_t, pmu::CME_STALL_FRONTEND,
                       pmu::CME_STALL_FRONTEND_OTHER_CPU> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_frontend, nv_t cme_stall_frontend_other_cpu)
    {
        return percent_of(cme_stall_frontend_other_cpu, cme_stall_frontend);
    }
};

// Instructions per CME cycle, a plain ratio like the CPU's own ipc: scaling it
// by 100 would show an IPC of 1.5 as 150.
class metric_cme_ipc_0_processor_t final
    : public formula_t<metric_cme_ipc_0_processor_t, pmu::CME_INST_RETIRED, pmu::CME_CYCLES> {
public:
    using formula_t::formula_t;
    // The count of retired instructions is the unit's own, like the cycles, so CPU instructions
    // that do not count as CME ones leave this figure unchanged.
    static nv_t formula(nv_t cme_inst_retired, nv_t cme_cycles) { return ratio(cme_inst_retired, cme_cycles); }
};

// Issue queue stalls are set against backend stall cycles, so the result explains backend_bound
// and is not itself a share of run time.
class metric_cme_iq_dp0_stall_percentage_0_processor_t final
    : public formula_t<metric_cme_iq_dp0_stall_percentage_0_processor_t, pmu::CME_DISPATCH_STALL_IQ_DP0,
                       pmu::CME_STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_dispatch_stall_iq_dp0, nv_t cme_stall_backend)
    {
        return percent_of(cme_dispatch_stall_iq_dp0, cme_stall_backend);
    }
};

// The DP1 counterpart of the metric above. Its event list puts the base first, so the parameters
// are in the opposite order although the division is the same.
class metric_cme_iq_dp1_stall_percentage_0_processor_t final
    : public formula_t<metric_cme_iq_dp1_stall_percentage_0_processor_t, pmu::CME_STALL_BACKEND,
                       pmu::CME_DISPATCH_STALL_IQ_DP1> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_backend, nv_t cme_dispatch_stall_iq_dp1)
    {
        return percent_of(cme_dispatch_stall_iq_dp1, cme_stall_backend);
    }
};

// The load queue's stalls over the same base as DP0 and DP1, which lets the three queues be ranked
// against each other.
class metric_cme_iq_load_stall_percentage_0_processor_t final
    : public formula_t<metric_cme_iq_load_stall_percentage_0_processor_t, pmu::CME_DISPATCH_STALL_IQ_LD,
                       pmu::CME_STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_dispatch_stall_iq_ld, nv_t cme_stall_backend)
    {
        return percent_of(cme_dispatch_stall_iq_ld, cme_stall_backend);
    }
};

// The useful part of what the prefetcher brought in. Both hit events count first accesses to
// prefetched lines, either still in a line fill buffer or already in the cache.
class metric_cme_l1_prefetcher_accuracy_0_processor_t final
    : public formula_t<metric_cme_l1_prefetcher_accuracy_0_processor_t, pmu::CME_L1D_CACHE_REFILL_HWPRF,
                       pmu::CME_L1D_LFB_HIT_RW_FHWPRF, pmu::CME_L1D_CACHE_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_cache_refill_hwprf, nv_t cme_l1d_lfb_hit_rw_fhwprf,
                        nv_t cme_l1d_cache_hit_rw_fhwprf)
    {
        // With 100 prefetch refills, 20 buffer hits and 50 cache hits the accuracy is 0.7. This is
        // a fraction, not a percentage, because ratio does not scale.
        return ratio(cme_l1d_lfb_hit_rw_fhwprf + cme_l1d_cache_hit_rw_fhwprf, cme_l1d_cache_refill_hwprf);
    }
};

// How much of the demand for lines the prefetcher met, where accuracy asks how many of its own
// refills were used. The prefetch refill count therefore plays no part here.
class metric_cme_l1_prefetcher_coverage_0_processor_t final
    : public formula_t<metric_cme_l1_prefetcher_coverage_0_processor_t, pmu::CME_L1D_CACHE_REFILL_WR,
                       pmu::CME_L1D_LFB_HIT_RW_FHWPRF, pmu::CME_L1D_CACHE_HIT_RW_FHWPRF, pmu::CME_L1D_CACHE_REFILL_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_cache_refill_wr, nv_t cme_l1d_lfb_hit_rw_fhwprf, nv_t cme_l1d_cache_hit_rw_fhwprf,
                        nv_t cme_l1d_cache_refill_rd)
    {
        // The useful prefetches stand in the numerator and again in the base, next to the read and
        // write refills that were still needed. With 20 buffer hits, 50 cache hits, 20 read
        // refills and 10 write refills this is 70 of 100, or 0.7. As long as some count is above
        // zero, the result lies between 0 and 1.
        return ratio(cme_l1d_lfb_hit_rw_fhwprf + cme_l1d_cache_hit_rw_fhwprf,
                     ((cme_l1d_lfb_hit_rw_fhwprf + cme_l1d_cache_hit_rw_fhwprf) + cme_l1d_cache_refill_rd) +
                         cme_l1d_cache_refill_wr);
    }
};

// Of the useful prefetches, the part that had arrived in the cache by the time it was needed. A
// hit in the line fill buffer means that the line was still on its way.
class metric_cme_l1_prefetcher_timeliness_0_processor_t final
    : public formula_t<metric_cme_l1_prefetcher_timeliness_0_processor_t, pmu::CME_L1D_LFB_HIT_RW_FHWPRF,
                       pmu::CME_L1D_CACHE_HIT_RW_FHWPRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_lfb_hit_rw_fhwprf, nv_t cme_l1d_cache_hit_rw_fhwprf)
    {
        // 20 buffer hits and 50 cache hits give 50 of 70, about 0.71. The base is zero when no
        // prefetched line was hit.
        return ratio(cme_l1d_cache_hit_rw_fhwprf, cme_l1d_lfb_hit_rw_fhwprf + cme_l1d_cache_hit_rw_fhwprf);
    }
};

// Hits come from an event of their own and are not derived as accesses less refills, so this ratio
// and the miss ratio are separate measurements and need not add up to exactly 100.
class metric_cme_l1d_cache_hit_ratio_0_processor_t final
    : public formula_t<metric_cme_l1d_cache_hit_ratio_0_processor_t, pmu::CME_L1D_CACHE, pmu::CME_L1D_CACHE_HIT> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_cache, nv_t cme_l1d_cache_hit)
    {
        return percent_of(cme_l1d_cache_hit, cme_l1d_cache);
    }
};

// The refill event used here is also the base of the system hit ratios at the end of the classes.
class metric_cme_l1d_cache_miss_ratio_0_processor_t final
    : public formula_t<metric_cme_l1d_cache_miss_ratio_0_processor_t, pmu::CME_L1D_CACHE, pmu::CME_L1D_CACHE_REFILL> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_cache, nv_t cme_l1d_cache_refill)
    {
        return percent_of(cme_l1d_cache_refill, cme_l1d_cache);
    }
};

// The base is the unit's own retired instructions, so the figure is not on the same scale as a CPU
// cache rate, which divides by INST_RETIRED.
class metric_cme_l1d_cache_mpki_0_processor_t final
    : public formula_t<metric_cme_l1d_cache_mpki_0_processor_t, pmu::CME_L1D_CACHE_REFILL, pmu::CME_INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_cache_refill, nv_t cme_inst_retired)
    {
        return per_thousand_of(cme_l1d_cache_refill, cme_inst_retired);
    }
};

// A local ratio: hits among the accesses that reached L3. The system L3 ratio further down has the
// same numerator but divides by L1D refills.
class metric_cme_l3d_cache_hit_ratio_0_processor_t final
    : public formula_t<metric_cme_l3d_cache_hit_ratio_0_processor_t, pmu::CME_L3D_CACHE, pmu::CME_L3D_CACHE_HIT> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l3d_cache, nv_t cme_l3d_cache_hit)
    {
        return percent_of(cme_l3d_cache_hit, cme_l3d_cache);
    }
};

// Divides by the same L3 accesses as the hit ratio but reads the refill event, so neither ratio is
// computed from the other.
class metric_cme_l3d_cache_miss_ratio_0_processor_t final
    : public formula_t<metric_cme_l3d_cache_miss_ratio_0_processor_t, pmu::CME_L3D_CACHE, pmu::CME_L3D_CACHE_REFILL> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l3d_cache, nv_t cme_l3d_cache_refill)
    {
        return percent_of(cme_l3d_cache_refill, cme_l3d_cache);
    }
};

// L3 refills per thousand CME instructions, on the same base as the L1D rate, so the two show how
// many misses are left from one level to the other.
class metric_cme_l3d_cache_mpki_0_processor_t final
    : public formula_t<metric_cme_l3d_cache_mpki_0_processor_t, pmu::CME_INST_RETIRED, pmu::CME_L3D_CACHE_REFILL> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_inst_retired, nv_t cme_l3d_cache_refill)
    {
        return per_thousand_of(cme_l3d_cache_refill, cme_inst_retired);
    }
};

class metric_cme_ll_cache_read_hit_ratio_0_processor_t final
    : public formula_t<metric_cme_ll_cache_read_hit_ratio_0_processor_t, pmu::CME_LL_CACHE_MISS_RD,
                       pmu::CME_LL_CACHE_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_ll_cache_miss_rd, nv_t cme_ll_cache_rd)
    {
        // There is no hit event in the list, so hits are the reads less the misses: 80 reads with
        // 20 misses give 60 hits, or 75 percent. Unlike the L1D and L3D pairs, this ratio and the
        // miss ratio add up to 100 whenever there are reads.
        return percent_of(cme_ll_cache_rd - cme_ll_cache_miss_rd, cme_ll_cache_rd);
    }
};

// Takes the miss count directly, from the same two events as the hit ratio.
class metric_cme_ll_cache_read_miss_ratio_0_processor_t final
    : public formula_t<metric_cme_ll_cache_read_miss_ratio_0_processor_t, pmu::CME_LL_CACHE_MISS_RD,
                       pmu::CME_LL_CACHE_RD> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_ll_cache_miss_rd, nv_t cme_ll_cache_rd)
    {
        return percent_of(cme_ll_cache_miss_rd, cme_ll_cache_rd);
    }
};

// Covers reads only, so a workload dominated by stores can show a low value here and still move
// much data.
class metric_cme_ll_cache_read_mpki_0_processor_t final
    : public formula_t<metric_cme_ll_cache_read_mpki_0_processor_t, pmu::CME_LL_CACHE_MISS_RD, pmu::CME_INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_ll_cache_miss_rd, nv_t cme_inst_retired)
    {
        return per_thousand_of(cme_ll_cache_miss_rd, cme_inst_retired);
    }
};

// The numerator counts speculatively executed loads while the base counts retired instructions, so
// the two do not cover the same set and the result is not capped at 100.
class metric_cme_load_percentage_0_processor_t final
    : public formula_t<metric_cme_load_percentage_0_processor_t, pmu::CME_LD_SPEC, pmu::CME_INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_ld_spec, nv_t cme_inst_retired) { return percent_of(cme_ld_spec, cme_inst_retired); }
};

// Issued MAC operations per CME cycle, in the same unscaled form as the ALU port metric.
class metric_cme_mac_port_utilization_0_processor_t final
    : public formula_t<metric_cme_mac_port_utilization_0_processor_t, pmu::CME_OP_MAC_ISSUE, pmu::CME_CYCLES> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_op_mac_issue, nv_t cme_cycles) { return ratio(cme_op_mac_issue, cme_cycles); }
};

// Same division as the other ports; the cycles come first in the event list, so they are also the
// first parameter.
class metric_cme_mmdp_port_utilization_0_processor_t final
    : public formula_t<metric_cme_mmdp_port_utilization_0_processor_t, pmu::CME_CYCLES, pmu::CME_OP_MMDP_ISSUE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_cycles, nv_t cme_op_mmdp_issue) { return ratio(cme_op_mmdp_issue, cme_cycles); }
};

// Per CME cycle like the MMDP metric, but with the operation count as the first event and first
// parameter.
class metric_cme_mmmv_port_utilization_0_processor_t final
    : public formula_t<metric_cme_mmmv_port_utilization_0_processor_t, pmu::CME_OP_MMMV_ISSUE, pmu::CME_CYCLES> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_op_mmmv_issue, nv_t cme_cycles) { return ratio(cme_op_mmmv_issue, cme_cycles); }
};

// Shares the cycle base of the other port metrics, so the values can be compared from port to
// port.
class metric_cme_perm_port_utilization_0_processor_t final
    : public formula_t<metric_cme_perm_port_utilization_0_processor_t, pmu::CME_OP_PERM_ISSUE, pmu::CME_CYCLES> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_op_perm_issue, nv_t cme_cycles) { return ratio(cme_op_perm_issue, cme_cycles); }
};

// What remains of the CME cycles after both kinds of stall, so it is derived by subtraction and
// not from a count of retired work.
class metric_cme_retiring_0_processor_t final
    : public formula_t<metric_cme_retiring_0_processor_t, pmu::CME_STALL_BACKEND, pmu::CME_CYCLES,
                       pmu::CME_STALL_FRONTEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_stall_backend, nv_t cme_cycles, nv_t cme_stall_frontend)
    {
        // With 1000 cycles, 200 frontend and 300 backend stalls, 500 cycles remain, or 50 percent;
        // frontend_bound and backend_bound give 20 and 30, and the three add up to 100. Nothing is
        // clamped here, so stall counts that together exceed the cycles lead to a negative share.
        return percent_of((cme_cycles - cme_stall_frontend) - cme_stall_backend, cme_cycles);
    }
};

// Counts store operations issued per cycle, a measure of port load; store_percentage below relates
// stores to instructions instead.
class metric_cme_st_port_utilization_0_processor_t final
    : public formula_t<metric_cme_st_port_utilization_0_processor_t, pmu::CME_OP_ST_ISSUE, pmu::CME_CYCLES> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_op_st_issue, nv_t cme_cycles) { return ratio(cme_op_st_issue, cme_cycles); }
};

// Built like load_percentage, with speculative stores over retired instructions, so the two can be
// compared with each other.
class metric_cme_store_percentage_0_processor_t final
    : public formula_t<metric_cme_store_percentage_0_processor_t, pmu::CME_ST_SPEC, pmu::CME_INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_st_spec, nv_t cme_inst_retired) { return percent_of(cme_st_spec, cme_inst_retired); }
};

// The system ratios take L1D refills as their base and so tell where the lines missing from L1D
// were found. This one gives the part that went to DRAM: 10 DRAM accesses for 200 refills are 5
// percent.
class metric_cme_system_dram_mem_hit_ratio_0_processor_t final
    : public formula_t<metric_cme_system_dram_mem_hit_ratio_0_processor_t, pmu::CME_L1D_CACHE_REFILL,
                       pmu::CME_DRAM_ACCESS> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_cache_refill, nv_t cme_dram_access)
    {
        return percent_of(cme_dram_access, cme_l1d_cache_refill);
    }
};

// Depends on L1D refills and not on L3 accesses: 120 L3 hits for 200 refills give 60 percent, even
// if L3 saw only 150 accesses and its local hit ratio is 80 percent.
class metric_cme_system_l3d_cache_hit_ratio_0_processor_t final
    : public formula_t<metric_cme_system_l3d_cache_hit_ratio_0_processor_t, pmu::CME_L1D_CACHE_REFILL,
                       pmu::CME_L3D_CACHE_HIT> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_cache_refill, nv_t cme_l3d_cache_hit)
    {
        return percent_of(cme_l3d_cache_hit, cme_l1d_cache_refill);
    }
};

// Completes the set on the same base of L1D refills, with the last-level hit event. The read hit
// ratio above is the local view, which divides by last-level reads.
class metric_cme_system_ll_cache_hit_ratio_0_processor_t final
    : public formula_t<metric_cme_system_ll_cache_hit_ratio_0_processor_t, pmu::CME_L1D_CACHE_REFILL,
                       pmu::CME_LL_CACHE_HIT> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cme_l1d_cache_refill, nv_t cme_ll_cache_hit)
    {
        return percent_of(cme_ll_cache_hit, cme_l1d_cache_refill);
    }
};

} // namespace

// The name and the number must match a class above, as in metric_cme_ipc_0_processor_t for
// (cme_ipc, 0). All CME metrics have a single variant, so the number is 0 throughout.
VANTOR_EXPORT_METRIC_FORMULA(cme_alloc_cycles_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_alu_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_arb_pending_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_backend_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_backend_core_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_backend_mem_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_backend_mem_cache_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_backend_mem_store_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_backend_prefetch_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_bus_access_average_length, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_frontend_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_frontend_cpu_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_frontend_other_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_ipc, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_iq_dp0_stall_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_iq_dp1_stall_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_iq_load_stall_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l1_prefetcher_accuracy, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l1_prefetcher_coverage, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l1_prefetcher_timeliness, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l1d_cache_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l1d_cache_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l1d_cache_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l3d_cache_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l3d_cache_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_l3d_cache_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_ll_cache_read_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_ll_cache_read_miss_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_ll_cache_read_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_load_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_mac_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_mmdp_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_mmmv_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_perm_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_retiring, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_st_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_store_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_system_dram_mem_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_system_l3d_cache_hit_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(cme_system_ll_cache_hit_ratio, 0)

} // namespace vantor::analysis::metrics
