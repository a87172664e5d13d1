// Branch metrics: the kinds of retired branches among all retired branches,
// the misprediction ratio and rate, and branches among speculatively executed
// instructions. CPUs choose between the branch_mpki and branch_percentage
// variants by the events they count.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Kinds of retired branches, and the mispredicted ones, among all retired.

class metric_branch_direct_ratio_0_processor_t final
    : public formula_t<metric_branch_direct_ratio_0_processor_t, pmu::BR_RETIRED, pmu::BR_IMMED_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t br_retired, nv_t br_immed_retired) { return percent_of(br_immed_retired, br_retired); }
};

class metric_branch_indirect_ratio_0_processor_t final
    : public formula_t<metric_branch_indirect_ratio_0_processor_t, pmu::BR_RETIRED, pmu::BR_IND_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t br_retired, nv_t br_ind_retired) { return percent_of(br_ind_retired, br_retired); }
};

class metric_branch_return_ratio_0_processor_t final
    : public formula_t<metric_branch_return_ratio_0_processor_t, pmu::BR_RETIRED, pmu::BR_RETURN_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t br_retired, nv_t br_return_retired) { return percent_of(br_return_retired, br_retired); }
};

class metric_branch_misprediction_ratio_0_processor_t final
    : public formula_t<metric_branch_misprediction_ratio_0_processor_t, pmu::BR_RETIRED, pmu::BR_MIS_PRED_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t br_retired, nv_t br_mis_pred_retired)
    {
        return percent_of(br_mis_pred_retired, br_retired);
    }
};

// Mispredictions per thousand instructions: retired mispredicted branches,
// or, for CPUs that count only those, all mispredicted branches.

class metric_branch_mpki_1_processor_t final
    : public formula_t<metric_branch_mpki_1_processor_t, pmu::BR_MIS_PRED_RETIRED, pmu::INST_RETIRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t br_mis_pred_retired, nv_t inst_retired)
    {
        return per_thousand_of(br_mis_pred_retired, inst_retired);
    }
};

class metric_branch_mpki_0_processor_t final
    : public formula_t<metric_branch_mpki_0_processor_t, pmu::INST_RETIRED, pmu::BR_MIS_PRED> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t inst_retired, nv_t br_mis_pred) { return per_thousand_of(br_mis_pred, inst_retired); }
};

// Branches among speculatively executed instructions: direct plus indirect
// branches, or the writes to the PC less the instruction barriers (not
// clamped: more barriers than PC writes give a negative share), or all
// writes to the PC.

class metric_branch_percentage_0_processor_t final
    : public formula_t<metric_branch_percentage_0_processor_t, pmu::BR_IMMED_SPEC, pmu::BR_INDIRECT_SPEC,
                       pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t br_immed_spec, nv_t br_indirect_spec, nv_t inst_spec)
    {
        return percent_of(br_immed_spec + br_indirect_spec, inst_spec);
    }
};

class metric_branch_percentage_1_processor_t final
    : public formula_t<metric_branch_percentage_1_processor_t, pmu::PC_WRITE_SPEC, pmu::INST_SPEC, pmu::ISB_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t pc_write_spec, nv_t inst_spec, nv_t isb_spec)
    {
        return percent_of(pc_write_spec - isb_spec, inst_spec);
    }
};

class metric_branch_percentage_2_processor_t final
    : public formula_t<metric_branch_percentage_2_processor_t, pmu::PC_WRITE_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t pc_write_spec, nv_t inst_spec) { return percent_of(pc_write_spec, inst_spec); }
};

} // namespace

VANTOR_EXPORT_METRIC_FORMULA(branch_direct_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(branch_indirect_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(branch_return_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(branch_misprediction_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(branch_mpki, 1)
VANTOR_EXPORT_METRIC_FORMULA(branch_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(branch_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(branch_percentage, 1)
VANTOR_EXPORT_METRIC_FORMULA(branch_percentage, 2)

} // namespace vantor::analysis::metrics
