/*
 * Gathers the values of one record and writes them to the output slot when emit() is called.
 * Setters mark the builder as having content, and emit() copies the gathered state out only if
 * that mark is set, then resets everything for the next record. The emitted count grows only with
 * a real record, so a caller can compare it before and after to detect one.
 */
#include "data-source/spe/spe_record_builder.hpp"

#include <utility>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::ds::spe {
namespace {

// Accepts 0 to 2, 6, 7 and 16 to 31; for example 5 and 32 are refused.
constexpr bool is_kept_counter_index(std::uint8_t index) noexcept
{
    return index <= 2 || index == 6 || index == 7 || (index >= 16 && index <= 31);
}

} // namespace

void spe_record_builder_t::set_context(context_idr_source_t source, std::uint32_t value)
{
    switch (source) {
    case context_idr_source_t::none:
        return;
    case context_idr_source_t::el1:
        // An el2 value outranks el1 whichever comes first: a later el1 is dropped here, while a
        // later el2 overwrites. The dropped value still marks the record as having content.
        if (context_source_ == context_idr_source_t::el2) {
            break;
        }
        [[fallthrough]];
    case context_idr_source_t::el2:
        context_source_ = source;
        context_value_ = value;
        break;
    default:
        VANTOR_FAIL("invlaid context_idr_source_t"); // the stored spelling
    }
    has_content_ = true;
}

void spe_record_builder_t::add_counter(std::uint8_t index, std::uint16_t value)
{
    if (!is_kept_counter_index(index)) {
        throw codec_exception_t(codec_error_t::reserved_spe_value, "unexpected counter packet");
    }
    const bool inserted = counters_.emplace(index, value).second;
    // A second value for the same index within one record fails here, since emplace keeps the
    // first.
    VANTOR_ASSERT(inserted);
    has_content_ = true;
}

void spe_record_builder_t::emit()
{
    if (has_content_) {
        if (!output_->has_value()) {
            output_->emplace();
        }
        spe_record_t& record = **output_;
        // The old record's counter storage, emptied, serves the next record.
        std::swap(record.counters, counters_);
        counters_.clear();
        record.context =
            context_source_ == context_idr_source_t::none ? std::nullopt : std::optional<std::uint32_t>(context_value_);
        record.events = events_;
        record.data_source = data_source_;
        record.operation_class = operation_class_;
        record.operation_subclass = operation_subclass_;
        record.operation_field_bits = operation_field_bits_;
        record.pc = pc_;
        record.timestamp = timestamp_;
        record.address_field_bits = address_field_bits_;
        ++emitted_count_;
    }
    clear();
}

void spe_record_builder_t::clear() noexcept
{
    counters_.clear();
    events_ = 0;
    data_source_ = 0;
    operation_class_ = 0;
    operation_subclass_ = 0;
    operation_field_bits_ = 0;
    pc_ = 0;
    timestamp_ = 0;
    address_field_bits_ = 0;
    context_source_ = context_idr_source_t::none;
    context_value_ = 0;
    has_content_ = false;
}

} // namespace vantor::ds::spe
