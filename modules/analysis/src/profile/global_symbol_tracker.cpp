/*
 * Gives kernel, image and jitted symbols uids that are unique across all three kinds and the same
 * for every tracker on one shared state. A tracker belongs to one user at a time: its caches are
 * read and written without a lock, and only the shared state has a mutex. A lookup goes from a
 * small table of recent keys, for kernel and image symbols, to the tracker's own map and last to
 * the shared state, which assigns a uid if the key is new. Each level that missed is then filled
 * in.
 */
#include "analysis/profile/global_symbol_tracker.hpp"

#include "analysis/kallsyms_entry.hpp"
#include "analysis/images/image_metadata.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::analysis::profile {
namespace {

// All three maps draw on this one counter, which is what keeps uids distinct across the kinds. The
// caller must hold the shared mutex.
global_symbol_uid_t take_next_uid(global_symbol_tracker_t::shared_state_t& shared) noexcept
{
    return static_cast<global_symbol_uid_t>(shared.next_uid++);
}

// The cache's copy of a uid the shared state has just given; a key the cache
// held already would have been served from it.
template <class cache_t, class key_t>
global_symbol_uid_t remember(cache_t& cache, const key_t& key, global_symbol_uid_t uid)
{
    // Must run only after a miss in the same cache; finding the key here would mean that the
    // lookup and the insertion disagree.
    const bool inserted = cache.try_emplace(key, uid).second;
    VANTOR_ASSERT(inserted);
    return uid;
}

// Odd 64-bit constants of good bit dispersion; the top bits of the mixed
// product choose the slot.
constexpr std::uint64_t mix_first = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t mix_second = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t mix_third = 0x165667b19e3779f9ull;

template <class... fields_t>
std::size_t mixed_slot(unsigned bits, fields_t... fields) noexcept
{
    // Each field has its own multiplier, so that equal non-zero values in two fields do not cancel
    // out in the xor and swapped values give different products.
    constexpr std::uint64_t multipliers[] = {mix_first, mix_second, mix_third};
    static_assert(sizeof...(fields_t) <= 3);
    const std::uint64_t values[] = {static_cast<std::uint64_t>(fields)...};
    std::uint64_t mixed = 0;
    for (std::size_t i = 0; i < sizeof...(fields_t); ++i) {
        mixed ^= values[i] * multipliers[i];
    }
    mixed *= mix_first;
    // With 10 bits the shift is 54 and leaves a slot from 0 to 1023. The number of bits must be at
    // least 1, since a shift by 64 is undefined.
    return static_cast<std::size_t>(mixed >> (64 - bits));
}

} // namespace

// Two keys may share a slot. The full key is compared on each lookup, so a collision costs a
// search in the map and cannot give a wrong uid.
std::size_t global_symbol_tracker_t::recent_slot_of(const kernel_symbol_key_t& key) noexcept
{
    return mixed_slot(recent_slot_bits, key.vm, key.address);
}

std::size_t global_symbol_tracker_t::recent_slot_of(const image_symbol_key_t& key) noexcept
{
    return mixed_slot(recent_slot_bits, key.image, key.symbol, key.inlined);
}

// The tables have two to the power of recent_slot_bits entries, exactly the range mixed_slot can
// return, so a slot needs no bounds check.
global_symbol_tracker_t::global_symbol_tracker_t(shared_state_t& shared)
    : shared_(&shared), recent_kernel_(std::size_t{1} << recent_slot_bits),
      recent_image_(std::size_t{1} << recent_slot_bits)
{
    copy_from_shared();
}

// Starts the tracker with all the uids given so far, for one lock instead of one for each symbol.
// Uids that others assign later are picked up one by one on a miss.
void global_symbol_tracker_t::copy_from_shared()
{
    std::lock_guard lock(shared_->mutex);
    kernel_cache_.reserve(shared_->kernel_symbols.size());
    image_cache_.reserve(shared_->image_symbols.size());
    jitted_cache_.reserve(shared_->jitted_symbols.size());
    for (const auto& [key, uid] : shared_->kernel_symbols) {
        kernel_cache_.insert_or_assign(key, uid);
    }
    for (const auto& [key, value] : shared_->image_symbols) {
        image_cache_.insert_or_assign(key, value.uid);
    }
    for (const auto& [key, value] : shared_->jitted_symbols) {
        jitted_cache_.insert_or_assign(key, value.uid);
    }
}

global_symbol_uid_t global_symbol_tracker_t::get_symbol_uid(vm_uid_t vm, const ds::lnx::kallsyms_entry_t& symbol)
{
    // The key is the symbol's start address, so all addresses inside one kernel symbol share a
    // uid, while the same address in another VM gets its own.
    const kernel_symbol_key_t key{vm, symbol.start_address};
    auto& recent = recent_kernel_[recent_slot_of(key)];
    // An unknown uid marks a slot not yet used. It has to be tested as well as the key, because an
    // empty slot's key could equal a real one.
    if (recent.uid != global_symbol_uid_t::unknown && recent.key == key) {
        return recent.uid;
    }
    if (const auto found = kernel_cache_.find(key); found != kernel_cache_.end()) {
        recent = {key, found->second};
        return found->second;
    }
    global_symbol_uid_t uid;
    {
        std::lock_guard lock(shared_->mutex);
        // The entry is made first and given a uid only if it is new, so a symbol that another
        // tracker has registered does not use up a number.
        const auto [it, inserted] = shared_->kernel_symbols.try_emplace(key);
        if (inserted) {
            it->second = take_next_uid(*shared_);
        }
        uid = it->second;
    }
    recent = {key, uid};
    return remember(kernel_cache_, key, uid);
}

global_symbol_uid_t global_symbol_tracker_t::get_inlined_symbol_uid(images::image_instance_uid_t image,
                                                                    images::symbol_uid_t symbol,
                                                                    images::inlined_subroutine_uid_t inlined)
{
    const image_symbol_key_t key{image, symbol, inlined};
    // The index is kept, and not a reference to the entry's contents, because the nested call
    // below may overwrite this slot.
    const std::size_t slot = recent_slot_of(key);
    if (const auto& recent = recent_image_[slot]; recent.uid != global_symbol_uid_t::unknown && recent.key == key) {
        return recent.uid;
    }
    if (const auto found = image_cache_.find(key); found != image_cache_.end()) {
        recent_image_[slot] = {key, found->second};
        return found->second;
    }
    // An inlined subroutine also records the uid of the symbol it was inlined into. The nested
    // call passes unknown_name, so it goes one level deep. The enclosing symbol is registered
    // first and therefore has the lower uid, which puts it ahead when records are sorted by uid.
    auto inlined_into_uid = global_symbol_uid_t::unknown;
    if (inlined != images::inlined_subroutine_uid_t::unknown_name) {
        // Takes the shared mutex on its own, before this call does.
        inlined_into_uid = get_inlined_symbol_uid(image, symbol, images::inlined_subroutine_uid_t::unknown_name);
    }
    VANTOR_ASSERT_MSG(
        ((key.inlined == images::inlined_subroutine_uid_t::unknown_name) &&
         (inlined_into_uid == global_symbol_uid_t::unknown)) ||
            ((key.inlined != images::inlined_subroutine_uid_t::unknown_name) &&
             (inlined_into_uid != global_symbol_uid_t::unknown)),
        "((key.inlined_uid == images::inlined_subroutine_uid_t::unknown_name) && (inlined_into_uid == "
        "global_symbol_uid_t::unknown)) || ((key.inlined_uid != images::inlined_subroutine_uid_t::unknown_name) && "
        "(inlined_into_uid != global_symbol_uid_t::unknown))");
    global_symbol_uid_t uid;
    {
        std::lock_guard lock(shared_->mutex);
        const auto [it, inserted] = shared_->image_symbols.try_emplace(key);
        if (inserted) {
            it->second = {take_next_uid(*shared_), inlined_into_uid};
        }
        uid = it->second.uid;
    }
    // Written last: the enclosing symbol's lookup above may have taken the
    // same slot.
    recent_image_[slot] = {key, uid};
    return remember(image_cache_, key, uid);
}

// Jitted symbols are told apart by symbol_uid alone; the entry_uid stored is that of the first key
// seen. This kind has no table of recent keys and begins at the map.
global_symbol_uid_t global_symbol_tracker_t::get_key_uid(const jitted_symbol_key_t& key)
{
    if (const auto found = jitted_cache_.find(key.symbol_uid); found != jitted_cache_.end()) {
        return found->second;
    }
    global_symbol_uid_t uid;
    {
        std::lock_guard lock(shared_->mutex);
        const auto [it, inserted] = shared_->jitted_symbols.try_emplace(key.symbol_uid);
        if (inserted) {
            it->second = {take_next_uid(*shared_), key.entry_uid};
        }
        uid = it->second.uid;
    }
    return remember(jitted_cache_, key.symbol_uid, uid);
}

} // namespace vantor::analysis::profile
