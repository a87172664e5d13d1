// Backend-bound breakdown: the share of the backend's stall cycles that each
// cause takes (busy issue queues, core resources, memory, the SME unit and
// instruction interlocks), as a percentage of all backend stalls or of the
// parent stall category that contains the cause.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Busy issue queues and core resources.

class metric_backend_busy_bound_0_processor_t final
    : public formula_t<metric_backend_busy_bound_0_processor_t, pmu::STALL_BACKEND_BUSY, pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    // The operands arrive in the order of the events in the template argument list. Both have the
    // type nv_t, so changing the order in one place but not the other still compiles and silently
    // swaps part and whole.
    static nv_t formula(nv_t stall_backend_busy, nv_t stall_backend)
    {
        // With 250 busy stalls in 1000 backend stall cycles, 250 / 1000 gives 0.25, which is
        // scaled to 25. Nothing clamps the result, so a part counter larger than the whole gives
        // more than 100.
        return percent_of(stall_backend_busy, stall_backend);
    }
};

// The whole, STALL_BACKEND, is listed first here, so it is the first operand, and the formula
// turns the two around for percent_of. Read the event list before copying a formula body from one
// class to another.
class metric_backend_busy_ls_bound_0_processor_t final
    : public formula_t<metric_backend_busy_ls_bound_0_processor_t, pmu::STALL_BACKEND, pmu::IMP_STALL_BACKEND_BUSY_LS> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend, nv_t imp_stall_backend_busy_ls)
    {
        return percent_of(imp_stall_backend_busy_ls, stall_backend);
    }
};

// The inherited factory builds a processor when both events resolve to a column of the same
// counter group. If one is missing, the caller's pointer stays null and this metric has no value
// for that group.
class metric_backend_busy_vpu_arb_bound_0_processor_t final
    : public formula_t<metric_backend_busy_vpu_arb_bound_0_processor_t, pmu::IMP_STALL_BACKEND_BUSY_VPU_ARB,
                       pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t imp_stall_backend_busy_vpu_arb, nv_t stall_backend)
    {
        return percent_of(imp_stall_backend_busy_vpu_arb, stall_backend);
    }
};

// The part read here, STALL_BACKEND_CPUBOUND, is the whole of the backend_core_* formulas below,
// so their percentages nest under this one. If this gives 40 and the rename share gives 25, rename
// stalls are 10 percent of all backend stalls.
class metric_backend_core_bound_0_processor_t final
    : public formula_t<metric_backend_core_bound_0_processor_t, pmu::STALL_BACKEND, pmu::STALL_BACKEND_CPUBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend, nv_t stall_backend_cpubound)
    {
        return percent_of(stall_backend_cpubound, stall_backend);
    }
};

class metric_backend_core_other_bound_0_processor_t final
    : public formula_t<metric_backend_core_other_bound_0_processor_t, pmu::IMP_STALL_BACKEND_PCRF,
                       pmu::IMP_STALL_BACKEND_RSTACK, pmu::STALL_BACKEND_CPUBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t imp_stall_backend_pcrf, nv_t imp_stall_backend_rstack, nv_t stall_backend_cpubound)
    {
        // The counters are added before the division, so the sum is still an integer when it is
        // divided: 1 + 2 over 3 is exactly 1, giving 100. Adding the separate quotients 1/3 and
        // 2/3 would go through rounded fractions.
        return percent_of(imp_stall_backend_pcrf + imp_stall_backend_rstack, stall_backend_cpubound);
    }
};

// Takes the remaining core stalls from one event instead of the two that formula 0 adds up, so it
// can bind in a group that counts neither of those. The whole is the same, which keeps both
// results on one scale.
class metric_backend_core_other_bound_1_processor_t final
    : public formula_t<metric_backend_core_other_bound_1_processor_t, pmu::IMP_STALL_BACKEND_CPUBOUND_OTHER,
                       pmu::STALL_BACKEND_CPUBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t imp_stall_backend_cpubound_other, nv_t stall_backend_cpubound)
    {
        return percent_of(imp_stall_backend_cpubound_other, stall_backend_cpubound);
    }
};

class metric_backend_core_rename_bound_0_processor_t final
    : public formula_t<metric_backend_core_rename_bound_0_processor_t, pmu::STALL_BACKEND_CPUBOUND,
                       pmu::STALL_BACKEND_RENAME> {
public:
    using formula_t::formula_t;
    // The whole is the first operand again, since STALL_BACKEND_CPUBOUND leads the event list.
    static nv_t formula(nv_t stall_backend_cpubound, nv_t stall_backend_rename)
    {
        return percent_of(stall_backend_rename, stall_backend_cpubound);
    }
};

class metric_backend_core_spec_throttle_bound_0_processor_t final
    : public formula_t<metric_backend_core_spec_throttle_bound_0_processor_t, pmu::IMP_STALL_BACKEND_SPEC_THROT,
                       pmu::STALL_BACKEND_CPUBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t imp_stall_backend_spec_throt, nv_t stall_backend_cpubound)
    {
        // Divides by the core-bound stalls, not by all backend stalls: 30 throttle stalls with 120
        // core-bound ones give 25, however many other backend stalls there are.
        return percent_of(imp_stall_backend_spec_throt, stall_backend_cpubound);
    }
};

// Memory: cache levels, TLB and stores.

class metric_backend_mem_bound_1_processor_t final
    : public formula_t<metric_backend_mem_bound_1_processor_t, pmu::STALL_BACKEND, pmu::STALL_BACKEND_MEMBOUND> {
public:
    using formula_t::formula_t;
    // STALL_BACKEND_MEMBOUND is also the whole of the cache, store, TLB and CME memory shares
    // below, so those percentages nest under this formula's result.
    static nv_t formula(nv_t stall_backend, nv_t stall_backend_membound)
    {
        return percent_of(stall_backend_membound, stall_backend);
    }
};

// Measures memory stalls with STALL_BACKEND_MEM instead of the STALL_BACKEND_MEMBOUND of formula
// 1. The shares below that divide by STALL_BACKEND_MEMBOUND therefore can't be multiplied by this
// result to get a share of all backend stalls.
class metric_backend_mem_bound_0_processor_t final
    : public formula_t<metric_backend_mem_bound_0_processor_t, pmu::STALL_BACKEND_MEM, pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_mem, nv_t stall_backend)
    {
        return percent_of(stall_backend_mem, stall_backend);
    }
};

class metric_backend_cache_l1d_bound_0_processor_t final
    : public formula_t<metric_backend_cache_l1d_bound_0_processor_t, pmu::STALL_BACKEND_MEM, pmu::STALL_BACKEND_L1D> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_mem, nv_t stall_backend_l1d)
    {
        // The whole is the sum of the two counters, not a parent event, so this share and the L2D
        // one below split the same total. With 30 L1D stalls and 90 in STALL_BACKEND_MEM, the
        // whole is 120 and this gives 25.
        return percent_of(stall_backend_l1d, stall_backend_l1d + stall_backend_mem);
    }
};

class metric_backend_cache_l2d_bound_0_processor_t final
    : public formula_t<metric_backend_cache_l2d_bound_0_processor_t, pmu::STALL_BACKEND_MEM, pmu::STALL_BACKEND_L1D> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_mem, nv_t stall_backend_l1d)
    {
        // The counterpart of the L1D share: the same 30 and 90 give 90 / 120, or 75, and the two
        // add up to 100 apart from rounding. Both formulas must keep the same whole for that to
        // hold.
        return percent_of(stall_backend_mem, stall_backend_l1d + stall_backend_mem);
    }
};

class metric_backend_mem_cache_bound_0_processor_t final
    : public formula_t<metric_backend_mem_cache_bound_0_processor_t, pmu::STALL_BACKEND_MEM, pmu::STALL_BACKEND_L1D,
                       pmu::STALL_BACKEND_MEMBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_mem, nv_t stall_backend_l1d, nv_t stall_backend_membound)
    {
        // The part is the sum that the L1D and L2D shares use as their whole, which links them to
        // the memory-bound stalls. With a sum of 120 in 480 memory-bound stalls this gives 25, so
        // an L1D share of 25 is 6.25 percent of the memory-bound stalls.
        return percent_of(stall_backend_l1d + stall_backend_mem, stall_backend_membound);
    }
};

// Takes both its event list and its arithmetic from formula 0, so an edit there changes this
// metric too. If the two must differ, this class needs its own formula_t base. Formula 0 has to be
// defined first, because its event_numbers are expanded in the base class here.
class metric_backend_mem_cache_bound_1_processor_t final
    : public same_formula_as_t<metric_backend_mem_cache_bound_1_processor_t,
                               metric_backend_mem_cache_bound_0_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

class metric_backend_mem_store_bound_0_processor_t final
    : public formula_t<metric_backend_mem_store_bound_0_processor_t, pmu::STALL_BACKEND_ST,
                       pmu::STALL_BACKEND_MEMBOUND> {
public:
    using formula_t::formula_t;
    // The part comes first in this list, so the operands go to percent_of in the order they
    // arrive.
    static nv_t formula(nv_t stall_backend_st, nv_t stall_backend_membound)
    {
        return percent_of(stall_backend_st, stall_backend_membound);
    }
};

// Calls the static formula of formula 0, so no object of that class is created. The inherited
// constructor is still required, because the factory makes this class from its own bound columns.
class metric_backend_mem_store_bound_1_processor_t final
    : public same_formula_as_t<metric_backend_mem_store_bound_1_processor_t,
                               metric_backend_mem_store_bound_0_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

class metric_backend_mem_tlb_bound_0_processor_t final
    : public formula_t<metric_backend_mem_tlb_bound_0_processor_t, pmu::STALL_BACKEND_MEMBOUND,
                       pmu::STALL_BACKEND_TLB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_membound, nv_t stall_backend_tlb)
    {
        // A share of the memory-bound stalls: 60 TLB stalls in 480 give 12.5. The store share has
        // the same whole, so the two can be compared directly.
        return percent_of(stall_backend_tlb, stall_backend_membound);
    }
};

// Its factory looks up the events in formula 0's order, whole first, and the forwarded operands
// keep that order, so the shared formula sees each value in its expected place.
class metric_backend_mem_tlb_bound_1_processor_t final
    : public same_formula_as_t<metric_backend_mem_tlb_bound_1_processor_t, metric_backend_mem_tlb_bound_0_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

// The SME unit (CME).

class metric_backend_cme_busy_bound_0_processor_t final
    : public formula_t<metric_backend_cme_busy_bound_0_processor_t, pmu::STALL_BACKEND_BUSY_CME,
                       pmu::STALL_BACKEND_BUSY> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_busy_cme, nv_t stall_backend_busy)
    {
        // The whole is the busy stalls, which are themselves the part in backend_busy_bound.
        // Multiplying the two shares gives the CME share of all backend stalls, the figure that
        // formula 1 computes directly.
        return percent_of(stall_backend_busy_cme, stall_backend_busy);
    }
};

// The CME busy stalls as a share of all backend stall cycles, the measure that
// the other busy causes (load/store, vector arbitration) use; formula 0 takes
// them as a share of the busy stalls instead.
class metric_backend_cme_busy_bound_1_processor_t final
    : public formula_t<metric_backend_cme_busy_bound_1_processor_t, pmu::STALL_BACKEND_BUSY_CME, pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_busy_cme, nv_t stall_backend)
    {
        // With 50 CME busy stalls, 200 busy stalls and 1000 backend stalls, this gives 5 where
        // formula 0 gives 25. The two results are on different scales and must not be compared or
        // averaged.
        return percent_of(stall_backend_busy_cme, stall_backend);
    }
};

class metric_backend_cme_backpressure_bound_0_processor_t final
    : public formula_t<metric_backend_cme_backpressure_bound_0_processor_t, pmu::STALL_BACKEND_BUSY_CME,
                       pmu::STALL_BACKEND_BUSY_CMEBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_busy_cme, nv_t stall_backend_busy_cmebound)
    {
        // The event names differ just by their ending: STALL_BACKEND_BUSY_CMEBOUND is the part and
        // STALL_BACKEND_BUSY_CME the whole, although the whole is listed first.
        return percent_of(stall_backend_busy_cmebound, stall_backend_busy_cme);
    }
};

// Shares its whole, STALL_BACKEND_BUSY_CME, with the backpressure formula above and the CPU-bound
// one below, so the three can be compared. Each is computed on its own, and nothing scales them to
// add up to 100.
class metric_backend_cme_busy_arb_bound_0_processor_t final
    : public formula_t<metric_backend_cme_busy_arb_bound_0_processor_t, pmu::STALL_BACKEND_BUSY_CME,
                       pmu::STALL_BACKEND_BUSY_CME_ARB> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_busy_cme, nv_t stall_backend_busy_cme_arb)
    {
        return percent_of(stall_backend_busy_cme_arb, stall_backend_busy_cme);
    }
};

// Unlike its two siblings above, this class lists the part first, so their formula body would give
// the inverse ratio here.
class metric_backend_cme_cpu_bound_0_processor_t final
    : public formula_t<metric_backend_cme_cpu_bound_0_processor_t, pmu::STALL_BACKEND_BUSY_CME_CPUBOUND,
                       pmu::STALL_BACKEND_BUSY_CME> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_busy_cme_cpubound, nv_t stall_backend_busy_cme)
    {
        return percent_of(stall_backend_busy_cme_cpubound, stall_backend_busy_cme);
    }
};

class metric_backend_core_cme_bound_0_processor_t final
    : public formula_t<metric_backend_core_cme_bound_0_processor_t, pmu::STALL_BACKEND_BUSY_CME,
                       pmu::STALL_BACKEND_CPUBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_busy_cme, nv_t stall_backend_cpubound)
    {
        // The counter that is the whole in the three formulas above is the part here, set against
        // the core-bound stalls. A value of 20 here and 50 in one of those three means that cause
        // takes 10 percent of the core-bound stalls.
        return percent_of(stall_backend_busy_cme, stall_backend_cpubound);
    }
};

// Parent of the four mem_cme and mem_cpu formulas that follow: its part, STALL_BACKEND_MEM_CME, is
// their whole. Multiplying one of their shares by this one gives that cause's share of all
// memory-bound stalls.
class metric_backend_mem_cme_bound_0_processor_t final
    : public formula_t<metric_backend_mem_cme_bound_0_processor_t, pmu::STALL_BACKEND_MEM_CME,
                       pmu::STALL_BACKEND_MEMBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_mem_cme, nv_t stall_backend_membound)
    {
        return percent_of(stall_backend_mem_cme, stall_backend_membound);
    }
};

class metric_backend_mem_cme_barrier_bound_0_processor_t final
    : public formula_t<metric_backend_mem_cme_barrier_bound_0_processor_t, pmu::STALL_BACKEND_MEM_CME,
                       pmu::STALL_BACKEND_MEM_CME_BARRIER> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_mem_cme, nv_t stall_backend_mem_cme_barrier)
    {
        // With 200 CME memory stalls, 50 of them in the barrier counter, this gives 25. The whole
        // is the first operand, as in the next three formulas.
        return percent_of(stall_backend_mem_cme_barrier, stall_backend_mem_cme);
    }
};

// Easily confused with backend_mem_cpu_hazard_cme_bound below: this one reads the CME_HZ_ON_CPU
// event, that one CPU_HZ_ON_CME. The bodies have the same shape, so an exchanged event would show
// up neither at compile time nor as an odd-looking value.
class metric_backend_mem_cme_hazard_cpu_bound_0_processor_t final
    : public formula_t<metric_backend_mem_cme_hazard_cpu_bound_0_processor_t, pmu::STALL_BACKEND_MEM_CME,
                       pmu::STALL_BACKEND_MEM_CME_HZ_ON_CPU> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_mem_cme, nv_t stall_backend_mem_cme_hz_on_cpu)
    {
        return percent_of(stall_backend_mem_cme_hz_on_cpu, stall_backend_mem_cme);
    }
};

class metric_backend_mem_cme_lsrt_full_bound_0_processor_t final
    : public formula_t<metric_backend_mem_cme_lsrt_full_bound_0_processor_t, pmu::STALL_BACKEND_MEM_CME,
                       pmu::STALL_BACKEND_MEM_CME_LSRT_FULL> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_mem_cme, nv_t stall_backend_mem_cme_lsrt_full)
    {
        // Binds independently of the barrier and hazard formulas, so a group that counts just this
        // event and STALL_BACKEND_MEM_CME still gets this share.
        return percent_of(stall_backend_mem_cme_lsrt_full, stall_backend_mem_cme);
    }
};

class metric_backend_mem_cpu_hazard_cme_bound_0_processor_t final
    : public formula_t<metric_backend_mem_cpu_hazard_cme_bound_0_processor_t, pmu::STALL_BACKEND_MEM_CME,
                       pmu::STALL_BACKEND_MEM_CPU_HZ_ON_CME> {
public:
    using formula_t::formula_t;
    // The reverse direction of the hazard formula above, over the same whole, so the two results
    // can be set side by side.
    static nv_t formula(nv_t stall_backend_mem_cme, nv_t stall_backend_mem_cpu_hz_on_cme)
    {
        return percent_of(stall_backend_mem_cpu_hz_on_cme, stall_backend_mem_cme);
    }
};

// Instruction interlocks. The two formulas of backend_stall_interlock_bound
// read two different events that share the name STALL_BACKEND_ILOCK.

class metric_backend_stall_interlock_bound_1_processor_t final
    : public formula_t<metric_backend_stall_interlock_bound_1_processor_t, pmu::STALL_BACKEND_ILOCK_816C,
                       pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    // The operand name leaves out the event number, so the template list alone tells this formula
    // from formula 0. Events are bound by number, and a group that counts just the other interlock
    // event gives this class no processor.
    static nv_t formula(nv_t stall_backend_ilock, nv_t stall_backend)
    {
        return percent_of(stall_backend_ilock, stall_backend);
    }
};

// Same arithmetic as formula 1 on event 00E4 instead of 816C. Since event_name gives the same text
// for both, a displayed event name doesn't show which formula produced a value; the number does.
class metric_backend_stall_interlock_bound_0_processor_t final
    : public formula_t<metric_backend_stall_interlock_bound_0_processor_t, pmu::STALL_BACKEND_ILOCK_00E4,
                       pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_ilock, nv_t stall_backend)
    {
        return percent_of(stall_backend_ilock, stall_backend);
    }
};

// Divides by all backend stalls, not by the interlock stalls, so the load/store, pointer-chase and
// VPU figures are directly comparable. With 80 such stalls in 1000 backend stalls this gives 8,
// whatever the interlock total is.
class metric_backend_stall_interlock_ls_bound_0_processor_t final
    : public formula_t<metric_backend_stall_interlock_ls_bound_0_processor_t, pmu::IMP_STALL_BACKEND_ILOCK_LS,
                       pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t imp_stall_backend_ilock_ls, nv_t stall_backend)
    {
        return percent_of(imp_stall_backend_ilock_ls, stall_backend);
    }
};

class metric_backend_stall_interlock_ptr_chase_bound_0_processor_t final
    : public formula_t<metric_backend_stall_interlock_ptr_chase_bound_0_processor_t, pmu::STALL_BACKEND,
                       pmu::IMP_STALL_BACKEND_ILOCK_LS_INTO_AGU> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend, nv_t imp_stall_backend_ilock_ls_into_agu)
    {
        // The part is the second operand here, whereas the load/store and VPU interlock formulas
        // on either side receive it first.
        return percent_of(imp_stall_backend_ilock_ls_into_agu, stall_backend);
    }
};

class metric_backend_stall_interlock_vpu_bound_0_processor_t final
    : public formula_t<metric_backend_stall_interlock_vpu_bound_0_processor_t, pmu::IMP_STALL_BACKEND_ILOCK_VPU,
                       pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t imp_stall_backend_ilock_vpu, nv_t stall_backend)
    {
        return percent_of(imp_stall_backend_ilock_vpu, stall_backend);
    }
};

} // namespace

// The classes above are in an unnamed namespace and can't be named from another source file, so
// these lines stand outside it. Each pairs a metric name with a formula number, matching a class
// called metric_, the name, the number and _processor_t. A new formula class needs its own line
// here, and renaming a class means changing its line too.
VANTOR_EXPORT_METRIC_FORMULA(backend_busy_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_busy_ls_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_busy_vpu_arb_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_core_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_core_other_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_core_other_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(backend_core_rename_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_core_spec_throttle_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_cache_l1d_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_cache_l2d_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_cache_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_cache_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_store_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_store_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_tlb_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_tlb_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(backend_cme_busy_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_cme_busy_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(backend_cme_backpressure_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_cme_busy_arb_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_cme_cpu_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_core_cme_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_cme_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_cme_barrier_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_cme_hazard_cpu_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_cme_lsrt_full_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_mem_cpu_hazard_cme_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_stall_interlock_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(backend_stall_interlock_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_stall_interlock_ls_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_stall_interlock_ptr_chase_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_stall_interlock_vpu_bound, 0)

} // namespace vantor::analysis::metrics
