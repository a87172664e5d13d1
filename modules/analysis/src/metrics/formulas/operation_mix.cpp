// Operation mix: the kinds of speculatively executed instructions (integer,
// floating point by precision, SIMD, SVE, crypto, loads, stores, barriers,
// exclusives, acquire/release and LSE atomics), the SVE predicate mix and the
// floating-point operations per cycle. Nothing is clamped: a count that
// outruns its total reads above 100.

#include "metrics/formula_shapes.hpp"
#include "metrics/metric_formulas.hpp"

namespace vantor::analysis::metrics {
namespace {

// Kinds of computation among speculatively executed instructions. Every
// share of all work divides by INST_SPEC, also where the metric speaks of
// operations.

class metric_integer_dp_percentage_1_processor_t final
    : public formula_t<metric_integer_dp_percentage_1_processor_t, pmu::DP_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    // Takes DP_SPEC as counted: 40 in 200 instructions is 20 percent. The class below has the same
    // metric name, and the number alone tells the two apart.
    static nv_t formula(nv_t dp_spec, nv_t inst_spec) { return percent_of(dp_spec, inst_spec); }
};

// The variant that takes the data synchronization barriers out of DP_SPEC;
// more barriers than data-processing instructions give a negative share.
class metric_integer_dp_percentage_0_processor_t final
    : public formula_t<metric_integer_dp_percentage_0_processor_t, pmu::DSB_SPEC, pmu::DP_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t dsb_spec, nv_t dp_spec, nv_t inst_spec)
    {
        // The barriers leave the part but stay in the whole: with 40 DP_SPEC, 4 DSB_SPEC and 200
        // instructions this is 36 / 200, or 18 percent, against 20 for variant 1.
        return percent_of(dp_spec - dsb_spec, inst_spec);
    }
};

// Rests on VFP_SPEC alone. Vector work is left to the SIMD and SVE shares, so this is not the
// share of all floating-point work.
class metric_scalar_fp_percentage_0_processor_t final
    : public formula_t<metric_scalar_fp_percentage_0_processor_t, pmu::VFP_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t vfp_spec, nv_t inst_spec) { return percent_of(vfp_spec, inst_spec); }
};

// This and the next two shares sort by precision, not by scalar or vector form. They cut across
// the scalar, SIMD and SVE shares, so adding the two groups together could count the same work
// twice.
class metric_fp16_percentage_0_processor_t final
    : public formula_t<metric_fp16_percentage_0_processor_t, pmu::FP_HP_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t fp_hp_spec, nv_t inst_spec) { return percent_of(fp_hp_spec, inst_spec); }
};

class metric_fp32_percentage_0_processor_t final
    : public formula_t<metric_fp32_percentage_0_processor_t, pmu::FP_SP_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    // The three precision shares have the same whole and compare directly: 30 single and 10 double
    // precision in 200 instructions read as 15 and 5 percent.
    static nv_t formula(nv_t fp_sp_spec, nv_t inst_spec) { return percent_of(fp_sp_spec, inst_spec); }
};

// INST_SPEC is listed first here, the reverse of the other two precision classes, and the
// parameters of formula() are turned round to match.
class metric_fp64_percentage_0_processor_t final
    : public formula_t<metric_fp64_percentage_0_processor_t, pmu::INST_SPEC, pmu::FP_DP_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t inst_spec, nv_t fp_dp_spec) { return percent_of(fp_dp_spec, inst_spec); }
};

// Advanced SIMD comes from ASE_SPEC; SVE instructions have their own shares below and are not
// added in.
class metric_simd_percentage_0_processor_t final
    : public formula_t<metric_simd_percentage_0_processor_t, pmu::ASE_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ase_spec, nv_t inst_spec) { return percent_of(ase_spec, inst_spec); }
};

// Reads SVE_SPEC, while the sve_all share below reads SVE_INST_SPEC. These are separate counters,
// so the two results need not agree and one cannot replace the other.
class metric_sve_percentage_0_processor_t final
    : public formula_t<metric_sve_percentage_0_processor_t, pmu::SVE_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sve_spec, nv_t inst_spec) { return percent_of(sve_spec, inst_spec); }
};

class metric_sve_all_percentage_0_processor_t final
    : public formula_t<metric_sve_all_percentage_0_processor_t, pmu::INST_SPEC, pmu::SVE_INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t inst_spec, nv_t sve_inst_spec) { return percent_of(sve_inst_spec, inst_spec); }
};

class metric_crypto_percentage_0_processor_t final
    : public formula_t<metric_crypto_percentage_0_processor_t, pmu::INST_SPEC, pmu::CRYPTO_SPEC> {
public:
    using formula_t::formula_t;
    // The whole is the first parameter here, so the arguments swap places on the way into
    // percent_of.
    static nv_t formula(nv_t inst_spec, nv_t crypto_spec) { return percent_of(crypto_spec, inst_spec); }
};

// Memory instructions: loads and stores among all instructions and among
// memory instructions, barriers, exclusives and acquire/release accesses.

class metric_load_percentage_0_processor_t final
    : public formula_t<metric_load_percentage_0_processor_t, pmu::LD_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    // Loads among all instructions: 50 in 200 is 25 percent. More arithmetic around the same loads
    // lowers this figure but leaves the load_ls share below unchanged.
    static nv_t formula(nv_t ld_spec, nv_t inst_spec) { return percent_of(ld_spec, inst_spec); }
};

class metric_store_percentage_0_processor_t final
    : public formula_t<metric_store_percentage_0_processor_t, pmu::ST_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t st_spec, nv_t inst_spec) { return percent_of(st_spec, inst_spec); }
};

// Uses the combined LDST_SPEC counter and not LD_SPEC plus ST_SPEC, so the result need not equal
// the load and store shares added together.
class metric_load_store_percentage_0_processor_t final
    : public formula_t<metric_load_store_percentage_0_processor_t, pmu::INST_SPEC, pmu::LDST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t inst_spec, nv_t ldst_spec) { return percent_of(ldst_spec, inst_spec); }
};

// Divides by the memory instructions alone: 50 loads among 80 of them is 62.5 percent, while the
// same 50 among 200 instructions is 25.
class metric_load_ls_percentage_0_processor_t final
    : public formula_t<metric_load_ls_percentage_0_processor_t, pmu::LD_SPEC, pmu::LDST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ld_spec, nv_t ldst_spec) { return percent_of(ld_spec, ldst_spec); }
};

// Counted from ST_SPEC and not taken as the remainder of the load share: 30 stores among 80 memory
// instructions give 37.5 percent.
class metric_store_ls_percentage_0_processor_t final
    : public formula_t<metric_store_ls_percentage_0_processor_t, pmu::ST_SPEC, pmu::LDST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t st_spec, nv_t ldst_spec) { return percent_of(st_spec, ldst_spec); }
};

// Adds three barrier counters into one share. DSB_SPEC also enters integer_dp_percentage variant
// 0, where it is subtracted, so a change in that count moves both metrics.
class metric_barrier_percentage_0_processor_t final
    : public formula_t<metric_barrier_percentage_0_processor_t, pmu::DMB_SPEC, pmu::DSB_SPEC, pmu::INST_SPEC,
                       pmu::ISB_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t dmb_spec, nv_t dsb_spec, nv_t inst_spec, nv_t isb_spec)
    {
        // One ISB, two DSB and five DMB in 200 instructions make 8 / 200, or 4 percent.
        return percent_of((isb_spec + dsb_spec) + dmb_spec, inst_spec);
    }
};

// Exclusive loads and exclusive stores are both set against INST_SPEC, so this share and the next
// one can be compared directly.
class metric_ldrex_percentage_0_processor_t final
    : public formula_t<metric_ldrex_percentage_0_processor_t, pmu::LDREX_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t ldrex_spec, nv_t inst_spec) { return percent_of(ldrex_spec, inst_spec); }
};

class metric_strex_percentage_0_processor_t final
    : public formula_t<metric_strex_percentage_0_processor_t, pmu::STREX_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t strex_spec, nv_t inst_spec) { return percent_of(strex_spec, inst_spec); }
};

// The whole is the exclusive stores and not all instructions, which makes this the failure rate of
// an attempt: 5 failures in 20 is 25 percent.
class metric_strex_fail_percent_0_processor_t final
    : public formula_t<metric_strex_fail_percent_0_processor_t, pmu::STREX_SPEC, pmu::STREX_FAIL_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t strex_spec, nv_t strex_fail_spec) { return percent_of(strex_fail_spec, strex_spec); }
};

// The same failures set against the whole instruction stream. Where exclusives are rare, a high
// failure percentage can go with a very small value here.
class metric_strex_fail_mpki_0_processor_t final
    : public formula_t<metric_strex_fail_mpki_0_processor_t, pmu::INST_SPEC, pmu::STREX_FAIL_SPEC> {
public:
    using formula_t::formula_t;
    // Scaled to a thousand, not a hundred: 5 failures in 10000 instructions read as 0.5.
    static nv_t formula(nv_t inst_spec, nv_t strex_fail_spec) { return per_thousand_of(strex_fail_spec, inst_spec); }
};

// The whole is INST_SPEC and not LD_SPEC, so this tells how common acquire loads are in the
// running code, not which part of the loads they form.
class metric_rc_ld_percentage_0_processor_t final
    : public formula_t<metric_rc_ld_percentage_0_processor_t, pmu::RC_LD_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t rc_ld_spec, nv_t inst_spec) { return percent_of(rc_ld_spec, inst_spec); }
};

// The store side, for release stores, likewise against all instructions and not against ST_SPEC.
class metric_rc_st_percentage_0_processor_t final
    : public formula_t<metric_rc_st_percentage_0_processor_t, pmu::RC_ST_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t rc_st_spec, nv_t inst_spec) { return percent_of(rc_st_spec, inst_spec); }
};

// LSE atomics among memory instructions, and their loads and stores among them.

class metric_lse_atomics_ratio_0_processor_t final
    : public formula_t<metric_lse_atomics_ratio_0_processor_t, pmu::LSE_LDST_SPEC, pmu::LDST_SPEC> {
public:
    using formula_t::formula_t;
    // LSE_LDST_SPEC is the part here and the whole of the next two ratios: 10 atomics among 80
    // memory instructions give 12.5 percent.
    static nv_t formula(nv_t lse_ldst_spec, nv_t ldst_spec) { return percent_of(lse_ldst_spec, ldst_spec); }
};

class metric_lse_load_ratio_0_processor_t final
    : public formula_t<metric_lse_load_ratio_0_processor_t, pmu::LSE_LDST_SPEC, pmu::LSE_LD_SPEC> {
public:
    using formula_t::formula_t;
    // Measured among the atomics, not among the loads: 6 out of 10 is 60 percent.
    static nv_t formula(nv_t lse_ldst_spec, nv_t lse_ld_spec) { return percent_of(lse_ld_spec, lse_ldst_spec); }
};

// Has its own counter and is not the remainder of the load ratio, so nothing here makes the two
// add up to 100.
class metric_lse_store_ratio_0_processor_t final
    : public formula_t<metric_lse_store_ratio_0_processor_t, pmu::LSE_LDST_SPEC, pmu::LSE_ST_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t lse_ldst_spec, nv_t lse_st_spec) { return percent_of(lse_st_spec, lse_ldst_spec); }
};

// SVE predicates: predicated instructions among all, then each kind of
// predicate among them (the three kinds need not add up to 100).

class metric_sve_predicate_percentage_0_processor_t final
    : public formula_t<metric_sve_predicate_percentage_0_processor_t, pmu::SVE_PRED_SPEC, pmu::INST_SPEC> {
public:
    using formula_t::formula_t;
    // SVE_PRED_SPEC is the part here and the whole of the three shares below, so they multiply: 10
    // percent predicated, 30 percent of those partial, makes 3 percent of all instructions.
    static nv_t formula(nv_t sve_pred_spec, nv_t inst_spec) { return percent_of(sve_pred_spec, inst_spec); }
};

// Predicates with no active element: a high share means many predicated instructions that do no
// work on any lane.
class metric_sve_predicate_empty_percentage_0_processor_t final
    : public formula_t<metric_sve_predicate_empty_percentage_0_processor_t, pmu::SVE_PRED_EMPTY_SPEC,
                       pmu::SVE_PRED_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sve_pred_empty_spec, nv_t sve_pred_spec)
    {
        return percent_of(sve_pred_empty_spec, sve_pred_spec);
    }
};

// Predicates with all elements active, where the whole vector width is put to use.
class metric_sve_predicate_full_percentage_0_processor_t final
    : public formula_t<metric_sve_predicate_full_percentage_0_processor_t, pmu::SVE_PRED_FULL_SPEC,
                       pmu::SVE_PRED_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sve_pred_full_spec, nv_t sve_pred_spec)
    {
        return percent_of(sve_pred_full_spec, sve_pred_spec);
    }
};

// Predicates with some elements active and some not, as in the last pass of a vector loop: 10
// elements on 8 lanes leave a second pass with 2 active.
class metric_sve_predicate_partial_percentage_0_processor_t final
    : public formula_t<metric_sve_predicate_partial_percentage_0_processor_t, pmu::SVE_PRED_PARTIAL_SPEC,
                       pmu::SVE_PRED_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t sve_pred_partial_spec, nv_t sve_pred_spec)
    {
        return percent_of(sve_pred_partial_spec, sve_pred_spec);
    }
};

// Floating-point operations per cycle, of SVE instructions, of the others
// and of all; the cycles are the counter group's cycle counter.

class metric_fp_ops_per_cycle_0_processor_t final
    : public formula_t<metric_fp_ops_per_cycle_0_processor_t, pmu::CPU_CYCLES, pmu::FP_SCALE_OPS_SPEC,
                       pmu::FP_FIXED_OPS_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t fp_scale_ops_spec, nv_t fp_fixed_ops_spec)
    {
        // These counters hold operations and not instructions, so one vector instruction can add
        // several. 600 + 200 operations over 400 cycles make 2 per cycle.
        return ratio(fp_scale_ops_spec + fp_fixed_ops_spec, cpu_cycles);
    }
};

// Divides by the same cycle counter as the total above, so for the same counts this and the
// non-SVE rate add up to it: 600 over 400 is 1.5 of the 2.
class metric_sve_fp_ops_per_cycle_0_processor_t final
    : public formula_t<metric_sve_fp_ops_per_cycle_0_processor_t, pmu::CPU_CYCLES, pmu::FP_SCALE_OPS_SPEC> {
public:
    using formula_t::formula_t;
    static nv_t formula(nv_t cpu_cycles, nv_t fp_scale_ops_spec) { return ratio(fp_scale_ops_spec, cpu_cycles); }
};

class metric_nonsve_fp_ops_per_cycle_0_processor_t final
    : public formula_t<metric_nonsve_fp_ops_per_cycle_0_processor_t, pmu::CPU_CYCLES, pmu::FP_FIXED_OPS_SPEC> {
public:
    using formula_t::formula_t;
    // The remaining 200 operations over 400 cycles make 0.5 per cycle.
    static nv_t formula(nv_t cpu_cycles, nv_t fp_fixed_ops_spec) { return ratio(fp_fixed_ops_spec, cpu_cycles); }
};

} // namespace

// integer_dp_percentage is exported twice, and the number selects the class: 1 for DP_SPEC as
// counted, 0 for the variant less the barriers. Exchanging the two numbers would still name
// existing classes, so take care when editing these lines.
VANTOR_EXPORT_METRIC_FORMULA(integer_dp_percentage, 1)
VANTOR_EXPORT_METRIC_FORMULA(integer_dp_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(scalar_fp_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(fp16_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(fp32_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(fp64_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(simd_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(sve_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(sve_all_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(crypto_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(load_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(store_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(load_store_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(load_ls_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(store_ls_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(barrier_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(ldrex_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(strex_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(strex_fail_percent, 0)
VANTOR_EXPORT_METRIC_FORMULA(strex_fail_mpki, 0)
VANTOR_EXPORT_METRIC_FORMULA(rc_ld_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(rc_st_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(lse_atomics_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(lse_load_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(lse_store_ratio, 0)
VANTOR_EXPORT_METRIC_FORMULA(sve_predicate_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(sve_predicate_empty_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(sve_predicate_full_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(sve_predicate_partial_percentage, 0)
VANTOR_EXPORT_METRIC_FORMULA(fp_ops_per_cycle, 0)
VANTOR_EXPORT_METRIC_FORMULA(sve_fp_ops_per_cycle, 0)
VANTOR_EXPORT_METRIC_FORMULA(nonsve_fp_ops_per_cycle, 0)

} // namespace vantor::analysis::metrics
