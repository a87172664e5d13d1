// SME work: the share of speculatively executed instructions that are SME or
// streaming-mode instructions, the mix of streaming instructions, the mix of
// the SME floating-point and integer instructions that use the ZA array, and
// the share of cycles with ZA enabled. All are percentages of two counts;
// nothing is clamped, so a count that outruns its total reads above 100.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// INST_SPEC counts speculatively executed instructions, so work on a mispredicted path enters both
// sides of the percentage. za_op_percentage takes its formula from this class through
// same_formula_as_t, so a change to the events or the division here changes both metrics.
class metric_sme_percentage_0_processor_t final
    : public formula_t<metric_sme_percentage_0_processor_t, pmu::INST_SPEC, pmu::SME_INST_SPEC> {
public:
    using formula_t::formula_t;
    // The parameters stand in the order of the event list, here the total before the part. Both
    // have type nv_t, so swapping them in only one of the two places still compiles and turns the
    // fraction over: 50 SME instructions among 1000 give 5, the swapped form 2000.
    static nv_t formula(nv_t inst_spec, nv_t sme_inst_spec) { return percent_of(sme_inst_spec, inst_spec); }
};

// The same value as sme_percentage, under the name of the ZA metrics.
class metric_za_op_percentage_0_processor_t final
    : public same_formula_as_t<metric_za_op_percentage_0_processor_t, metric_sme_percentage_0_processor_t> {
public:
    using same_formula_as_t::same_formula_as_t;
};

// Streaming-mode instructions among all, then each kind among them.

class metric_streaming_op_percentage_0_processor_t final
    : public formula_t<metric_streaming_op_percentage_0_processor_t, pmu::SSVE_INST_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    // The part comes first here, unlike in sme_percentage. 300 streaming instructions among 1200
    // give 25.
    static nv_t formula(nv_t ssve_inst_spec, nv_t inst_spec) { return percent_of(ssve_inst_spec, inst_spec); }
};

// The total is now the streaming instructions, no longer INST_SPEC, so a program with very little
// streaming work can still show a high share. To get the share of all instructions, multiply by
// streaming_op_percentage: 40 percent of 25 percent is 10 percent.
class metric_streaming_fp_op_percentage_0_processor_t final
    : public formula_t<metric_streaming_fp_op_percentage_0_processor_t, pmu::SSVE_FP_SPEC, pmu::SSVE_INST_SPEC> {
public:
    using formula_t::formula_t;
    // 120 floating-point instructions among 300 streaming ones give 40, however many instructions
    // ran outside streaming mode.
    static nv_t formula(nv_t ssve_fp_spec, nv_t ssve_inst_spec) { return percent_of(ssve_fp_spec, ssve_inst_spec); }
};

// The integer share reads its own event and is not what the floating-point share leaves over; the
// two need not add up to 100, as loads and stores, for example, are counted by other events.
class metric_streaming_int_op_percentage_0_processor_t final
    : public formula_t<metric_streaming_int_op_percentage_0_processor_t, pmu::SSVE_INT_SPEC, pmu::SSVE_INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ssve_int_spec, nv_t ssve_inst_spec) { return percent_of(ssve_int_spec, ssve_inst_spec); }
};

// The load, store and combined shares divide by the same SSVE_INST_SPEC count, so they can be
// compared with each other directly.
class metric_streaming_ld_op_percentage_0_processor_t final
    : public formula_t<metric_streaming_ld_op_percentage_0_processor_t, pmu::SSVE_LD_SPEC, pmu::SSVE_INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ssve_ld_spec, nv_t ssve_inst_spec) { return percent_of(ssve_ld_spec, ssve_inst_spec); }
};

// With 300 streaming instructions, 30 stores give 10 here.
class metric_streaming_st_op_percentage_0_processor_t final
    : public formula_t<metric_streaming_st_op_percentage_0_processor_t, pmu::SSVE_ST_SPEC, pmu::SSVE_INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ssve_st_spec, nv_t ssve_inst_spec) { return percent_of(ssve_st_spec, ssve_inst_spec); }
};

// The combined share reads SSVE_LDST_SPEC instead of adding the load and store events, so it needs
// two counts rather than three, and nothing here forces it to equal the sum of the two separate
// shares.
class metric_streaming_ls_op_percentage_0_processor_t final
    : public formula_t<metric_streaming_ls_op_percentage_0_processor_t, pmu::SSVE_LDST_SPEC, pmu::SSVE_INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ssve_ldst_spec, nv_t ssve_inst_spec) { return percent_of(ssve_ldst_spec, ssve_inst_spec); }
};

// The event list starts with the total here, the reverse of the other shares of streaming
// instructions; the parameters below follow that order.
class metric_streaming_slow_inst_percentage_0_processor_t final
    : public formula_t<metric_streaming_slow_inst_percentage_0_processor_t, pmu::SSVE_INST_SPEC, pmu::SSVE_SLOW_INSTR> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ssve_inst_spec, nv_t ssve_slow_instr)
    {
        // The part goes first in the call whatever the parameter order: 6 slow instructions among
        // 300 give 2.
        return percent_of(ssve_slow_instr, ssve_inst_spec);
    }
};

// Cycles with ZA enabled among all cycles; the cycles are the counter
// group's cycle counter.
class metric_za_active_cycles_ratio_0_processor_t final
    : public formula_t<metric_za_active_cycles_ratio_0_processor_t, pmu::CPU_CYCLES, pmu::ZA_ACTIVE_CYCLES> {
public:
    using formula_t::formula_t;
    // This is a share of time, not of instructions, so it cannot be set against the op
    // percentages: 250 cycles with ZA enabled among 1000 give 25, even if few SME instructions ran
    // in them.
    static nv_t formula(nv_t cpu_cycles, nv_t za_active_cycles) { return percent_of(za_active_cycles, cpu_cycles); }
};

// SME floating-point instructions among SME instructions, then each kind
// among them.

class metric_za_fp_op_percentage_0_processor_t final
    : public formula_t<metric_za_fp_op_percentage_0_processor_t, pmu::SME_FP_SPEC, pmu::SME_INST_SPEC> {
public:
    using formula_t::formula_t;
    // SME_FP_SPEC is the part here and the total of the five shares that follow. 80 among 200 SME
    // instructions give 40.
    static nv_t formula(nv_t sme_fp_spec, nv_t sme_inst_spec) { return percent_of(sme_fp_spec, sme_inst_spec); }
};

// Dividing by SME_FP_SPEC keeps integer work out of the figure: 20 additions and subtractions
// among 80 floating-point instructions give 25, though they are only 10 percent of 200 SME
// instructions.
class metric_za_fp_addsub_percentage_0_processor_t final
    : public formula_t<metric_za_fp_addsub_percentage_0_processor_t, pmu::SME_FP_ADDSUB_SPEC, pmu::SME_FP_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sme_fp_addsub_spec, nv_t sme_fp_spec)
    {
        return percent_of(sme_fp_addsub_spec, sme_fp_spec);
    }
};

// From here to the outer-product share the total is listed first, where the add/subtract share
// lists it last.
class metric_za_fp_dot_percentage_0_processor_t final
    : public formula_t<metric_za_fp_dot_percentage_0_processor_t, pmu::SME_FP_SPEC, pmu::SME_FP_DOT_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sme_fp_spec, nv_t sme_fp_dot_spec) { return percent_of(sme_fp_dot_spec, sme_fp_spec); }
};

class metric_za_fp_fma_percentage_0_processor_t final
    : public formula_t<metric_za_fp_fma_percentage_0_processor_t, pmu::SME_FP_SPEC, pmu::SME_FP_FMA_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sme_fp_spec, nv_t sme_fp_fma_spec) { return percent_of(sme_fp_fma_spec, sme_fp_spec); }
};

// 60 outer-product instructions among 80 floating-point ones give 75.
class metric_za_fp_mopa_percentage_0_processor_t final
    : public formula_t<metric_za_fp_mopa_percentage_0_processor_t, pmu::SME_FP_SPEC, pmu::SME_FP_MOPA_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sme_fp_spec, nv_t sme_fp_mopa_spec) { return percent_of(sme_fp_mopa_spec, sme_fp_spec); }
};

// The remaining kinds have an event of their own and are not computed as 100 less the other four
// shares, so separately measured counts may leave the five slightly off 100.
class metric_za_fp_other_percentage_0_processor_t final
    : public formula_t<metric_za_fp_other_percentage_0_processor_t, pmu::SME_FP_OTHER_SPEC, pmu::SME_FP_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sme_fp_other_spec, nv_t sme_fp_spec) { return percent_of(sme_fp_other_spec, sme_fp_spec); }
};

// SME integer instructions among SME instructions, then each kind among them.

class metric_za_int_op_percentage_0_processor_t final
    : public formula_t<metric_za_int_op_percentage_0_processor_t, pmu::SME_INT_SPEC, pmu::SME_INST_SPEC> {
public:
    using formula_t::formula_t;
    // The integer counterpart of za_fp_op_percentage, over the same SME_INST_SPEC total;
    // SME_INT_SPEC then becomes the total of the three integer shares below.
    static nv_t formula(nv_t sme_int_spec, nv_t sme_inst_spec) { return percent_of(sme_int_spec, sme_inst_spec); }
};

class metric_za_int_dot_percentage_0_processor_t final
    : public formula_t<metric_za_int_dot_percentage_0_processor_t, pmu::SME_INT_SPEC, pmu::SME_INT_DOT_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sme_int_spec, nv_t sme_int_dot_spec) { return percent_of(sme_int_dot_spec, sme_int_spec); }
};

// The total is SME_INT_SPEC, so this share and za_fp_mopa_percentage have different bases and must
// not be added together.
class metric_za_int_mopa_percentage_0_processor_t final
    : public formula_t<metric_za_int_mopa_percentage_0_processor_t, pmu::SME_INT_SPEC, pmu::SME_INT_MOPA_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sme_int_spec, nv_t sme_int_mopa_spec)
    {
        // 45 integer outer products among 60 integer instructions give 75.
        return percent_of(sme_int_mopa_spec, sme_int_spec);
    }
};

// As on the floating-point side, the rest is read from a separate event, not derived from the
// dot-product and outer-product counts.
class metric_za_int_other_percentage_0_processor_t final
    : public formula_t<metric_za_int_other_percentage_0_processor_t, pmu::SME_INT_SPEC, pmu::SME_INT_OTHER_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sme_int_spec, nv_t sme_int_other_spec)
    {
        return percent_of(sme_int_other_spec, sme_int_spec);
    }
};

} // namespace

// The name and number in each line match a class above: sme_percentage with 0 belongs to
// metric_sme_percentage_0_processor_t. Those classes sit in an unnamed namespace and are invisible
// to other source files, so these lines must stay in this one, and a new or renamed class needs
// its line changed too.
VANTOR_EXPORT_METRIC_FORMULA(sme_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(streaming_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(streaming_fp_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(streaming_int_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(streaming_ld_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(streaming_st_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(streaming_ls_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(streaming_slow_inst_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_active_cycles_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_fp_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_fp_addsub_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_fp_dot_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_fp_fma_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_fp_mopa_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_fp_other_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_int_op_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_int_dot_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_int_mopa_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(za_int_other_percentage, 0)

} // namespace vantor::analysis::metrics
