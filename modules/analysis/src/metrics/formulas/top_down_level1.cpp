// The first level of the top-down breakdown of a CPU's pipeline slots
// (backend bound, bad speculation, frontend bound, retiring) and the cycle
// metrics beside it. Every formula is evaluated exactly as grouped here: a
// quotient stays an integer only when exact, so regrouping changes results.

#include "../formula_support.hpp"
#include "../metric_formulas.hpp"

namespace vantor::analysis::metrics {

namespace {

using nv_t = number_variant_t;

// Mispredict penalties of the CPU, in cycles per mispredicted branch; 0 means
// unknown and empties the formulas that need them.
nv_t frontend_penalty(const cpu_operands_t& cpu) noexcept
{
    return nonzero_property(cpu.properties.frontend_mispredict_factor);
}

// Kept apart from frontend_penalty because backend_bound_1 deducts this part alone, while bad
// speculation formulas 1 and 2 add both through penalty_sum.
nv_t backend_penalty(const cpu_operands_t& cpu) noexcept
{
    return nonzero_property(cpu.properties.backend_mispredict_factor);
}

// Summed in 32 bits like the properties themselves.
nv_t penalty_sum(const cpu_operands_t& cpu) noexcept
{
    // The zero test applies to the sum, not to each factor: 0 and 4 give 4, and a total of 0 gives
    // an empty value.
    return nonzero_property(static_cast<std::uint32_t>(cpu.properties.frontend_mispredict_factor +
                                                       cpu.properties.backend_mispredict_factor));
}

class metric_backend_bound_0_processor_t final
    : public slot_formula_t<metric_backend_bound_0_processor_t, pmu::CPU_CYCLES, pmu::STALL_SLOT_BACKEND> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t stall_slot_backend)
    {
        // Cycles times slots is the number of slots available: 1000 cycles of 5 slots give 5000,
        // so 2000 stalled slots are 40 percent.
        return percent(stall_slot_backend / (cpu_cycles * cpu.slots));
    }
};

// The only variant that corrects backend bound for mispredict penalty cycles.
class metric_backend_bound_1_processor_t final
    : public slot_formula_t<metric_backend_bound_1_processor_t, pmu::CPU_CYCLES, pmu::STALL_SLOT_BACKEND,
                            pmu::BR_MIS_PRED> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t stall_slot_backend, nv_t br_mis_pred)
    {
        // The penalty is in cycles, so it is divided by cycles and not by slots. With 5 slots,
        // 1000 cycles, 2000 stalled slots, 10 mispredicts and a penalty of 4, this is 0.4 - 0.04,
        // or 36 percent.
        return percent((stall_slot_backend / (cpu_cycles * cpu.slots)) -
                       ((br_mis_pred * backend_penalty(cpu)) / cpu_cycles));
    }
};

// Flush stalls are moved here from frontend bound. Unlike its variants this
// formula scales each term before adding them.
class metric_bad_speculation_0_processor_t final
    : public slot_formula_t<metric_bad_speculation_0_processor_t, pmu::CPU_CYCLES, pmu::OP_RETIRED, pmu::STALL_SLOT,
                            pmu::OP_SPEC, pmu::STALL_FRONTEND_FLUSH> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t op_retired, nv_t stall_slot, nv_t op_spec,
                        nv_t stall_frontend_flush)
    {
        // The first factor is the share of slots not stalled, the second the share of speculated
        // operations that did not retire. With 1000 cycles of 5 slots, 3000 stalled slots, 900 of
        // 1000 operations retired and 20 flush cycles, this is 4 + 2 = 6 percent.
        return percent((1 - (stall_slot / (cpu_cycles * cpu.slots))) * (1 - (op_retired / op_spec))) +
               percent(stall_frontend_flush / cpu_cycles);
    }
};

// Takes one slot per cycle off the stalled slots before dividing, as retiring_1 does; the two have
// to treat stalls alike to split the same slots.
class metric_bad_speculation_1_processor_t final
    : public slot_formula_t<metric_bad_speculation_1_processor_t, pmu::CPU_CYCLES, pmu::OP_RETIRED, pmu::STALL_SLOT,
                            pmu::OP_SPEC, pmu::BR_MIS_PRED> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t op_retired, nv_t stall_slot, nv_t op_spec,
                        nv_t br_mis_pred)
    {
        // With 1000 cycles of 5 slots, 3000 stalled slots become 2000, so 0.6 of the slots count
        // as used; a tenth of the operations lost and 10 mispredicts at 4 cycles give 0.06 + 0.04,
        // or 10 percent.
        return percent(((1 - (op_retired / op_spec)) * (1 - ((stall_slot - cpu_cycles) / (cpu_cycles * cpu.slots)))) +
                       ((br_mis_pred * penalty_sum(cpu)) / cpu_cycles));
    }
};

// Differs from bad_speculation_1 in dividing the stalled slots as counted; a total penalty of 0
// empties both.
class metric_bad_speculation_2_processor_t final
    : public slot_formula_t<metric_bad_speculation_2_processor_t, pmu::CPU_CYCLES, pmu::OP_RETIRED, pmu::STALL_SLOT,
                            pmu::OP_SPEC, pmu::BR_MIS_PRED> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t op_retired, nv_t stall_slot, nv_t op_spec,
                        nv_t br_mis_pred)
    {
        // The counts used for bad_speculation_1 give 0.1 * 0.4 + 0.04 here, or 8 percent rather
        // than 10.
        return percent(((1 - (op_retired / op_spec)) * (1 - (stall_slot / (cpu_cycles * cpu.slots)))) +
                       ((br_mis_pred * penalty_sum(cpu)) / cpu_cycles));
    }
};

// The flush cycles taken out here are the ones bad_speculation_0 adds, so changing one of the two
// terms alone would lose or double them.
class metric_frontend_bound_0_processor_t final
    : public slot_formula_t<metric_frontend_bound_0_processor_t, pmu::CPU_CYCLES, pmu::STALL_SLOT_FRONTEND,
                            pmu::STALL_FRONTEND_FLUSH> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t stall_slot_frontend, nv_t stall_frontend_flush)
    {
        // 1000 stalled slots of 5000 and 20 flush cycles of 1000 give 0.2 - 0.02, or 18 percent.
        return percent((stall_slot_frontend / (cpu_cycles * cpu.slots)) - (stall_frontend_flush / cpu_cycles));
    }
};

class metric_frontend_bound_1_processor_t final
    : public slot_formula_t<metric_frontend_bound_1_processor_t, pmu::CPU_CYCLES, pmu::STALL_SLOT_FRONTEND,
                            pmu::BR_MIS_PRED> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t stall_slot_frontend, nv_t br_mis_pred)
    {
        // One slot per cycle comes off first: 2000 stalled slots in 1000 cycles of 5 slots count
        // as 1000, or 0.2. Ten mispredicts at 3 cycles take off 0.03, leaving 17 percent.
        return percent(((stall_slot_frontend - cpu_cycles) / (cpu_cycles * cpu.slots)) -
                       ((br_mis_pred * frontend_penalty(cpu)) / cpu_cycles));
    }
};

class metric_frontend_bound_2_processor_t final
    : public slot_formula_t<metric_frontend_bound_2_processor_t, pmu::CPU_CYCLES, pmu::STALL_SLOT_FRONTEND,
                            pmu::BR_MIS_PRED> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t stall_slot_frontend, nv_t br_mis_pred)
    {
        return percent((stall_slot_frontend / (cpu_cycles * cpu.slots)) -
                       ((br_mis_pred * frontend_penalty(cpu)) / cpu_cycles));
    }
};

class metric_retiring_0_processor_t final : public slot_formula_t<metric_retiring_0_processor_t, pmu::CPU_CYCLES,
                                                                  pmu::OP_RETIRED, pmu::STALL_SLOT, pmu::OP_SPEC> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t op_retired, nv_t stall_slot, nv_t op_spec)
    {
        // With 3000 of 5000 slots stalled and 900 of 1000 operations retired, 0.4 * 0.9 gives 36
        // percent; the other 4 of the 40 are the first term of bad_speculation_0.
        return percent((1 - (stall_slot / (cpu_cycles * cpu.slots))) * (op_retired / op_spec));
    }
};

class metric_retiring_1_processor_t final : public slot_formula_t<metric_retiring_1_processor_t, pmu::CPU_CYCLES,
                                                                  pmu::OP_RETIRED, pmu::STALL_SLOT, pmu::OP_SPEC> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t op_retired, nv_t stall_slot, nv_t op_spec)
    {
        // The same deduction of one slot per cycle as in bad_speculation_1: 3000 stalled slots in
        // 1000 cycles count as 2000 of 5000, so this gives 0.9 * 0.6, or 54 percent.
        return percent((op_retired / op_spec) * (1 - ((stall_slot - cpu_cycles) / (cpu_cycles * cpu.slots))));
    }
};

class metric_retiring_2_processor_t final : public slot_formula_t<metric_retiring_2_processor_t, pmu::CPU_CYCLES,
                                                                  pmu::OP_RETIRED, pmu::STALL_SLOT, pmu::OP_SPEC> {
public:
    using slot_formula_t::slot_formula_t;
    static nv_t formula(const cpu_operands_t& cpu, nv_t cpu_cycles, nv_t op_retired, nv_t stall_slot, nv_t op_spec)
    {
        return percent((op_retired / op_spec) * (1 - (stall_slot / (cpu_cycles * cpu.slots))));
    }
};

// Takes no CPU operands, since neither slots nor penalties enter a plain quotient of two counters.
class metric_cpi_0_processor_t final : public formula_t<metric_cpi_0_processor_t, pmu::CPU_CYCLES, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t inst_retired) { return cpu_cycles / inst_retired; }
};

class metric_ipc_0_processor_t final : public formula_t<metric_ipc_0_processor_t, pmu::CPU_CYCLES, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    // The inverse of cpi_0: 3000 instructions in 1500 cycles give 2 here and 0.5 there.
    static nv_t formula(nv_t cpu_cycles, nv_t inst_retired) { return inst_retired / cpu_cycles; }
};

// Counts stalled cycles, not slots, so it can differ from backend_bound_0 for the same run.
class metric_backend_stalled_cycles_0_processor_t final
    : public formula_t<metric_backend_stalled_cycles_0_processor_t, pmu::CPU_CYCLES, pmu::STALL_BACKEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t stall_backend) { return percent(stall_backend / cpu_cycles); }
};

class metric_frontend_stalled_cycles_0_processor_t final
    : public formula_t<metric_frontend_stalled_cycles_0_processor_t, pmu::CPU_CYCLES, pmu::STALL_FRONTEND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t stall_frontend) { return percent(stall_frontend / cpu_cycles); }
};

// The quotient of retired and speculated operations is also a factor of the retiring formulas;
// here it stands alone, without the stall term.
class metric_retired_ops_percent_0_processor_t final
    : public formula_t<metric_retired_ops_percent_0_processor_t, pmu::OP_RETIRED, pmu::OP_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t op_retired, nv_t op_spec) { return percent(op_retired / op_spec); }
};

class metric_retired_insns_percent_0_processor_t final
    : public formula_t<metric_retired_insns_percent_0_processor_t, pmu::INST_RETIRED, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t inst_retired, nv_t inst_spec) { return percent(inst_retired / inst_spec); }
};

} // namespace

// The classes are private to the anonymous namespace; these lines name all 17 of them by metric
// and variant number, the same pairs that the descriptors use.
VANTOR_EXPORT_METRIC_FORMULA(backend_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(bad_speculation, 0)
VANTOR_EXPORT_METRIC_FORMULA(bad_speculation, 1)
VANTOR_EXPORT_METRIC_FORMULA(bad_speculation, 2)
VANTOR_EXPORT_METRIC_FORMULA(frontend_bound, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_bound, 1)
VANTOR_EXPORT_METRIC_FORMULA(frontend_bound, 2)
VANTOR_EXPORT_METRIC_FORMULA(retiring, 0)
VANTOR_EXPORT_METRIC_FORMULA(retiring, 1)
VANTOR_EXPORT_METRIC_FORMULA(retiring, 2)
VANTOR_EXPORT_METRIC_FORMULA(cpi, 0)
VANTOR_EXPORT_METRIC_FORMULA(ipc, 0)
VANTOR_EXPORT_METRIC_FORMULA(backend_stalled_cycles, 0)
VANTOR_EXPORT_METRIC_FORMULA(frontend_stalled_cycles, 0)
VANTOR_EXPORT_METRIC_FORMULA(retired_ops_percent, 0)
VANTOR_EXPORT_METRIC_FORMULA(retired_insns_percent, 0)

} // namespace vantor::analysis::metrics
