// Frontend-bound breakdown: the share of the frontend's stall cycles that each
// cause takes (instruction caches and TLB, the frontend core, flushes and
// throttling), as a percentage of its parent stall category.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Among the instruction-cache stalls, the part STALL_FRONTEND_L1I accounts for. The counters named
// in the template list reach formula() as parameters in that same order, here and in each class
// below. All of them are nv_t, so reordering one list without the other still compiles and
// silently swaps the counts.
class metric_frontend_cache_l1i_bound_0_processor_t final
    : public formula_t<metric_frontend_cache_l1i_bound_0_processor_t, pmu::STALL_FRONTEND_L1I,
                       pmu::STALL_FRONTEND_MEM> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_l1i, nv_t stall_frontend_mem)
    {
        // The whole is the sum of the two cache counters and not STALL_FRONTEND_MEMBOUND, which
        // keeps TLB stalls out of it. With 30 L1I and 10 MEM stalls the result is 30 / 40, or 75
        // percent.
        return percent_of(stall_frontend_l1i, stall_frontend_l1i + stall_frontend_mem);
    }
};

// Counterpart of the L1I share: the same two counters over the same sum, so the two results add up
// to 100 whenever that sum is not zero.
class metric_frontend_cache_l2i_bound_0_processor_t final
    : public formula_t<metric_frontend_cache_l2i_bound_0_processor_t, pmu::STALL_FRONTEND_L1I,
                       pmu::STALL_FRONTEND_MEM> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_l1i, nv_t stall_frontend_mem)
    {
        // The part is the second parameter this time; the same 30 and 10 give 25 percent.
        return percent_of(stall_frontend_mem, stall_frontend_l1i + stall_frontend_mem);
    }
};

// Core side of the first split of frontend stalls. STALL_FRONTEND_CPUBOUND, the part here, is the
// whole of the flow, flush and throttle shares, so a share of all frontend stalls is the product
// along the path: 40 percent core-bound, with flushes 50 percent of that, makes 20 percent.
class metric_frontend_core_bound_0_processor_t final
    : public formula_t<metric_frontend_core_bound_0_processor_t, pmu::STALL_FRONTEND_CPUBOUND, pmu::STALL_FRONTEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_cpubound, nv_t stall_frontend)
    {
        return percent_of(stall_frontend_cpubound, stall_frontend);
    }
};

// Relative to the core-bound stalls, so it can read high while few cycles are lost: 9 flow stalls
// out of 10 core-bound ones give 90 percent even if the frontend stalled for 1000 cycles.
class metric_frontend_core_flow_bound_0_processor_t final
    : public formula_t<metric_frontend_core_flow_bound_0_processor_t, pmu::STALL_FRONTEND_FLOW,
                       pmu::STALL_FRONTEND_CPUBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_flow, nv_t stall_frontend_cpubound)
    {
        return percent_of(stall_frontend_flow, stall_frontend_cpubound);
    }
};

class metric_frontend_core_flush_bound_0_processor_t final
    : public formula_t<metric_frontend_core_flush_bound_0_processor_t, pmu::STALL_FRONTEND_CPUBOUND,
                       pmu::STALL_FRONTEND_FLUSH> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_cpubound, nv_t stall_frontend_flush)
    {
        // The whole comes first in this parameter list, so the arguments here run in the opposite
        // order to the parameters.
        return percent_of(stall_frontend_flush, stall_frontend_cpubound);
    }
};

// Memory side of the first split. It has its own counter and is not computed as 100 minus the core
// share, so nothing here forces the two to add up to 100.
class metric_frontend_mem_bound_0_processor_t final
    : public formula_t<metric_frontend_mem_bound_0_processor_t, pmu::STALL_FRONTEND_MEMBOUND, pmu::STALL_FRONTEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_membound, nv_t stall_frontend)
    {
        return percent_of(stall_frontend_membound, stall_frontend);
    }
};

class metric_frontend_mem_cache_bound_0_processor_t final
    : public formula_t<metric_frontend_mem_cache_bound_0_processor_t, pmu::STALL_FRONTEND_MEMBOUND,
                       pmu::STALL_FRONTEND_L1I, pmu::STALL_FRONTEND_MEM> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_membound, nv_t stall_frontend_l1i, nv_t stall_frontend_mem)
    {
        // This sum is also the whole of the L1I and L2I shares, which ties them to this level: 30
        // + 10 out of 50 memory-bound stalls is 80 percent.
        return percent_of(stall_frontend_l1i + stall_frontend_mem, stall_frontend_membound);
    }
};

// Shares its whole with the cache share above: 10 TLB stalls out of 50 memory-bound ones give 20
// percent.
class metric_frontend_mem_tlb_bound_0_processor_t final
    : public formula_t<metric_frontend_mem_tlb_bound_0_processor_t, pmu::STALL_FRONTEND_TLB,
                       pmu::STALL_FRONTEND_MEMBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_tlb, nv_t stall_frontend_membound)
    {
        return percent_of(stall_frontend_tlb, stall_frontend_membound);
    }
};

// One level below the flush share: STALL_FRONTEND_FLUSH is the part there, and the whole here and
// in the resteer share.
class metric_frontend_core_flush_machine_clear_bound_0_processor_t final
    : public formula_t<metric_frontend_core_flush_machine_clear_bound_0_processor_t, pmu::STALL_FRONTEND_FLUSH,
                       pmu::IMP_STALL_FRONTEND_FLUSH_CLEAR> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_frontend_flush, nv_t imp_stall_frontend_flush_clear)
    {
        return percent_of(imp_stall_frontend_flush_clear, stall_frontend_flush);
    }
};

// The second flush cause, from a counter of its own. With 20 flush stalls, 5 clears and 15
// resteers read as 25 and 75 percent.
class metric_frontend_core_flush_resteer_bound_0_processor_t final
    : public formula_t<metric_frontend_core_flush_resteer_bound_0_processor_t, pmu::IMP_STALL_FRONTEND_FLUSH_RESTEER,
                       pmu::STALL_FRONTEND_FLUSH> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t imp_stall_frontend_flush_resteer, nv_t stall_frontend_flush)
    {
        return percent_of(imp_stall_frontend_flush_resteer, stall_frontend_flush);
    }
};

// Stands beside the flow and flush shares, not under flush: its whole is the core-bound stalls.
class metric_frontend_core_spec_throttle_bound_0_processor_t final
    : public formula_t<metric_frontend_core_spec_throttle_bound_0_processor_t, pmu::IMP_STALL_FRONTEND_SPEC_THROT,
                       pmu::STALL_FRONTEND_CPUBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t imp_stall_frontend_spec_throt, nv_t stall_frontend_cpubound)
    {
        return percent_of(imp_stall_frontend_spec_throt, stall_frontend_cpubound);
    }
};

} // namespace

// The arguments repeat the class name: frontend_cache_l1i_bound and 0 belong to
// metric_frontend_cache_l1i_bound_0_processor_t. The classes sit in an unnamed namespace, which no
// other source file can reach, so the line for a new class has to stand in this one.
VANTOR_EXPORT_METRIC_FORMULA(frontend_cache_l1i_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_cache_l2i_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_core_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_core_flow_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_core_flush_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_mem_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_mem_cache_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_mem_tlb_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_core_flush_machine_clear_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_core_flush_resteer_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_core_spec_throttle_bound, 0)

} // namespace vantor::analysis::metrics
