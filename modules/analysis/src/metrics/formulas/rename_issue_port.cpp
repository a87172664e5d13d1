// Core-specific backend metrics: which kind of rename register the rename
// stalls waited for, which issue queue was full in busy backend stalls, how
// often the commit queue was, and how many operations each kind of execution
// port issued per cycle. Only CPU metric sets that count these events use them.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Rename stalls by the kind of register they waited for (flags, general,
// vector, predicate), each kind against the sum of the four. One missing kind
// empties every share, also those whose own kind is present.

constexpr nv_t rename_share(const nv_t& kind, const nv_t& vrf, const nv_t& frf, const nv_t& grf, const nv_t& pdrf)
{
    return percent_of(kind, ((vrf + frf) + grf) + pdrf);
}

class metric_rename_stall_flags_ratio_0_processor_t final
    : public formula_t<metric_rename_stall_flags_ratio_0_processor_t, pmu::IMP_STALL_BACKEND_RENAME_PDRF_0399,
                       pmu::IMP_STALL_BACKEND_RENAME_GRF, pmu::IMP_STALL_BACKEND_RENAME_FRF,
                       pmu::IMP_STALL_BACKEND_RENAME_VRF> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t pdrf, nv_t grf, nv_t frf, nv_t vrf) { return rename_share(frf, vrf, frf, grf, pdrf); }
};

// The integer, predicate and vector shares list their events in one order.
template <typename derived_t>
using rename_kinds_formula_t =
    formula_t<derived_t, pmu::IMP_STALL_BACKEND_RENAME_PDRF_0399, pmu::IMP_STALL_BACKEND_RENAME_GRF,
              pmu::IMP_STALL_BACKEND_RENAME_VRF, pmu::IMP_STALL_BACKEND_RENAME_FRF>;

class metric_rename_stall_int_ratio_0_processor_t final
    : public rename_kinds_formula_t<metric_rename_stall_int_ratio_0_processor_t> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t pdrf, nv_t grf, nv_t vrf, nv_t frf) { return rename_share(grf, vrf, frf, grf, pdrf); }
};

class metric_rename_stall_pred_ratio_0_processor_t final
    : public rename_kinds_formula_t<metric_rename_stall_pred_ratio_0_processor_t> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t pdrf, nv_t grf, nv_t vrf, nv_t frf) { return rename_share(pdrf, vrf, frf, grf, pdrf); }
};

class metric_rename_stall_vec_ratio_0_processor_t final
    : public rename_kinds_formula_t<metric_rename_stall_vec_ratio_0_processor_t> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t pdrf, nv_t grf, nv_t vrf, nv_t frf) { return rename_share(vrf, vrf, frf, grf, pdrf); }
};

// The variants that divide by the count of all rename stalls. Their
// predicate-register event is 0x0170, where the sums above read 0x0399.

class metric_rename_stall_flags_ratio_1_processor_t final
    : public formula_t<metric_rename_stall_flags_ratio_1_processor_t, pmu::IMP_STALL_BACKEND_RENAME_FRF,
                       pmu::STALL_BACKEND_RENAME> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t frf, nv_t stall_backend_rename) { return percent_of(frf, stall_backend_rename); }
};

class metric_rename_stall_int_ratio_1_processor_t final
    : public formula_t<metric_rename_stall_int_ratio_1_processor_t, pmu::IMP_STALL_BACKEND_RENAME_GRF,
                       pmu::STALL_BACKEND_RENAME> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t grf, nv_t stall_backend_rename) { return percent_of(grf, stall_backend_rename); }
};

class metric_rename_stall_pred_ratio_1_processor_t final
    : public formula_t<metric_rename_stall_pred_ratio_1_processor_t, pmu::IMP_STALL_BACKEND_RENAME_PDRF_0170,
                       pmu::STALL_BACKEND_RENAME> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t pdrf, nv_t stall_backend_rename) { return percent_of(pdrf, stall_backend_rename); }
};

class metric_rename_stall_vec_ratio_1_processor_t final
    : public formula_t<metric_rename_stall_vec_ratio_1_processor_t, pmu::IMP_STALL_BACKEND_RENAME_VRF,
                       pmu::STALL_BACKEND_RENAME> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t vrf, nv_t stall_backend_rename) { return percent_of(vrf, stall_backend_rename); }
};

// Full issue queues among busy backend stalls, and a full commit queue among
// CPU-bound backend stalls.

class metric_iq_stall_lsu_percentage_0_processor_t final
    : public formula_t<metric_iq_stall_lsu_percentage_0_processor_t, pmu::IMP_STALL_BACKEND_IQ_LS,
                       pmu::STALL_BACKEND_BUSY> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t iq_ls, nv_t stall_backend_busy) { return percent_of(iq_ls, stall_backend_busy); }
};

class metric_iq_stall_mx_percentage_0_processor_t final
    : public formula_t<metric_iq_stall_mx_percentage_0_processor_t, pmu::IMP_STALL_BACKEND_IQ_MX,
                       pmu::STALL_BACKEND_BUSY> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t iq_mx, nv_t stall_backend_busy) { return percent_of(iq_mx, stall_backend_busy); }
};

class metric_iq_stall_sx_percentage_0_processor_t final
    : public formula_t<metric_iq_stall_sx_percentage_0_processor_t, pmu::STALL_BACKEND_BUSY,
                       pmu::IMP_STALL_BACKEND_IQ_SX> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_busy, nv_t iq_sx) { return percent_of(iq_sx, stall_backend_busy); }
};

class metric_iq_stall_vpu_percentage_0_processor_t final
    : public formula_t<metric_iq_stall_vpu_percentage_0_processor_t, pmu::STALL_BACKEND_BUSY,
                       pmu::IMP_STALL_BACKEND_IQ_VX> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t stall_backend_busy, nv_t iq_vx) { return percent_of(iq_vx, stall_backend_busy); }
};

class metric_mcq_stall_percentage_0_processor_t final
    : public formula_t<metric_mcq_stall_percentage_0_processor_t, pmu::IMP_STALL_BACKEND_MCQ,
                       pmu::STALL_BACKEND_CPUBOUND> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t mcq, nv_t stall_backend_cpubound) { return percent_of(mcq, stall_backend_cpubound); }
};

// Operations issued per cycle on each kind of port; the cycles are the
// counter group's cycle counter.

class metric_branch_port_utilization_0_processor_t final
    : public formula_t<metric_branch_port_utilization_0_processor_t, pmu::CPU_CYCLES, pmu::IMP_OP_BRU_ISSUE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t bru_issue) { return ratio(bru_issue, cpu_cycles); }
};

class metric_int_port_utilization_0_processor_t final
    : public formula_t<metric_int_port_utilization_0_processor_t, pmu::CPU_CYCLES, pmu::IMP_OP_DPU_ISSUE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t dpu_issue) { return ratio(dpu_issue, cpu_cycles); }
};

class metric_lsu_port_utilization_0_processor_t final
    : public formula_t<metric_lsu_port_utilization_0_processor_t, pmu::CPU_CYCLES, pmu::IMP_OP_LSU_ISSUE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t lsu_issue) { return ratio(lsu_issue, cpu_cycles); }
};

class metric_std_port_utilization_0_processor_t final
    : public formula_t<metric_std_port_utilization_0_processor_t, pmu::CPU_CYCLES, pmu::IMP_OP_STD_ISSUE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t std_issue) { return ratio(std_issue, cpu_cycles); }
};

class metric_vpu_port_utilization_0_processor_t final
    : public formula_t<metric_vpu_port_utilization_0_processor_t, pmu::CPU_CYCLES, pmu::IMP_OP_VPU_ISSUE> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t vpu_issue) { return ratio(vpu_issue, cpu_cycles); }
};

} // namespace

VANTOR_EXPORT_METRIC_FORMULA(rename_stall_flags_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(rename_stall_int_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(rename_stall_pred_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(rename_stall_vec_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(rename_stall_flags_ratio, 1)
VANTOR_EXPORT_METRIC_FORMULA(rename_stall_int_ratio, 1)
VANTOR_EXPORT_METRIC_FORMULA(rename_stall_pred_ratio, 1)
VANTOR_EXPORT_METRIC_FORMULA(rename_stall_vec_ratio, 1)
VANTOR_EXPORT_METRIC_FORMULA(iq_stall_lsu_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(iq_stall_mx_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(iq_stall_sx_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(iq_stall_vpu_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(mcq_stall_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(branch_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(int_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(lsu_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(std_port_utilization, 0)
VANTOR_EXPORT_METRIC_FORMULA(vpu_port_utilization, 0)

} // namespace vantor::analysis::metrics
