#pragma once

// The Tolbrin job-scheduling events of the user-space (cinstr) and kernel
// (kvirn) drivers, one object per message, and the records the processor
// tracks them with. "ptr" values name an object while it lives, "nr" values
// are its number.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vantor::ds::zolp {
class tolbrin_processor_t;
class i_tolbrin_event_consumer_t;
} // namespace vantor::ds::zolp

namespace vantor::ds::zolp::detail {

struct cinstr_ctx_t {
    std::optional<std::uint64_t> nr; // the kernel context number, once told
};
struct cinstr_atom_t {
    std::shared_ptr<cinstr_ctx_t> ctx; // the retaining context, if any
    std::uint64_t nr = 0;
};
struct kvirn_ctx_t {
    std::uint64_t nr = 0;
};
struct kvirn_atom_t {
    std::shared_ptr<kvirn_ctx_t> ctx; // the retaining context, if any
    std::uint64_t nr = 0;
};
struct kvirn_lpu_t {
    std::uint64_t nr = 0; // the job slot number
};

class i_tolbrin_event_t {
public:
    explicit i_tolbrin_event_t(std::uint64_t timestamp) noexcept : timestamp(timestamp) {}
    virtual ~i_tolbrin_event_t() = default;
    virtual void apply(tolbrin_processor_t& processor, i_tolbrin_event_consumer_t& consumer) const = 0;

    std::uint64_t timestamp;
};

// One event: its message's timestamp and the fields it keeps. Its apply is
// the processor's handling of those fields.
template <typename fields_t>
class tolbrin_event_t final : public i_tolbrin_event_t {
public:
    template <typename... values_t>
    explicit tolbrin_event_t(std::uint64_t timestamp, values_t&&... values)
        : i_tolbrin_event_t(timestamp), fields{std::forward<values_t>(values)...}
    {}
    void apply(tolbrin_processor_t& processor, i_tolbrin_event_consumer_t& consumer) const override;

    fields_t fields;
};

struct cinstr_new_ctx_fields_t {
    std::uint64_t ctx;
};
struct cinstr_del_ctx_fields_t {
    std::uint64_t ctx;
};
struct cinstr_ctx_add_nr_fields_t {
    std::uint64_t ctx;
    std::uint64_t ctx_nr;
};
struct cinstr_new_atom_fields_t {
    std::uint64_t atom;
    std::uint64_t atom_nr;
};
struct cinstr_del_atom_fields_t {
    std::uint64_t atom;
};
struct cinstr_ret_atom_ctx_fields_t {
    std::uint64_t atom;
    std::uint64_t ctx;
};
struct cinstr_nret_atom_ctx_fields_t {
    std::uint64_t atom;
    std::uint64_t ctx;
};
struct kvirn_new_ctx_fields_t {
    std::uint64_t ctx;
    std::uint64_t ctx_nr;
};
struct kvirn_del_ctx_fields_t {
    std::uint64_t ctx;
};
struct kvirn_new_atom_fields_t {
    std::uint64_t atom;
    std::uint64_t atom_nr;
};
struct kvirn_del_atom_fields_t {
    std::uint64_t atom;
};
struct kvirn_new_lpu_fields_t {
    std::uint64_t lpu;
    std::uint64_t lpu_nr;
};
struct kvirn_ret_atom_ctx_fields_t {
    std::uint64_t atom;
    std::uint64_t ctx;
};
struct kvirn_nret_atom_ctx_fields_t {
    std::uint64_t atom;
    std::uint64_t ctx;
};
// An atom enters a job slot; the match list names the attributes that tie it
// to the user-space driver's atom.
struct kvirn_ret_atom_lpu_fields_t {
    std::uint64_t atom;
    std::uint64_t lpu;
    std::string attrib_match_list;
};
struct kvirn_nret_atom_lpu_fields_t {
    std::uint64_t atom;
    std::uint64_t lpu;
};

using cinstr_new_ctx_t = tolbrin_event_t<cinstr_new_ctx_fields_t>;
using cinstr_del_ctx_t = tolbrin_event_t<cinstr_del_ctx_fields_t>;
using cinstr_ctx_add_nr_t = tolbrin_event_t<cinstr_ctx_add_nr_fields_t>;
using cinstr_new_atom_t = tolbrin_event_t<cinstr_new_atom_fields_t>;
using cinstr_del_atom_t = tolbrin_event_t<cinstr_del_atom_fields_t>;
using cinstr_ret_atom_ctx_t = tolbrin_event_t<cinstr_ret_atom_ctx_fields_t>;
using cinstr_nret_atom_ctx_t = tolbrin_event_t<cinstr_nret_atom_ctx_fields_t>;
using kvirn_new_ctx_t = tolbrin_event_t<kvirn_new_ctx_fields_t>;
using kvirn_del_ctx_t = tolbrin_event_t<kvirn_del_ctx_fields_t>;
using kvirn_new_atom_t = tolbrin_event_t<kvirn_new_atom_fields_t>;
using kvirn_del_atom_t = tolbrin_event_t<kvirn_del_atom_fields_t>;
using kvirn_new_lpu_t = tolbrin_event_t<kvirn_new_lpu_fields_t>;
using kvirn_ret_atom_ctx_t = tolbrin_event_t<kvirn_ret_atom_ctx_fields_t>;
using kvirn_nret_atom_ctx_t = tolbrin_event_t<kvirn_nret_atom_ctx_fields_t>;
using kvirn_ret_atom_lpu_t = tolbrin_event_t<kvirn_ret_atom_lpu_fields_t>;
using kvirn_nret_atom_lpu_t = tolbrin_event_t<kvirn_nret_atom_lpu_fields_t>;

} // namespace vantor::ds::zolp::detail
