#include "analysis/profile/global_symbol_tracker.hpp"

#include "analysis/kallsyms_entry.hpp"
#include "analysis/images/image_metadata.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::analysis::profile {
namespace {

global_symbol_uid_t take_next_uid(global_symbol_tracker_t::shared_state_t& shared) noexcept
{
    return static_cast<global_symbol_uid_t>(shared.next_uid++);
}

// The cache's copy of a uid the shared state has just given; a key the cache
// held already would have been served from it.
template <class cache_t, class key_t>
global_symbol_uid_t remember(cache_t& cache, const key_t& key, global_symbol_uid_t uid)
{
    const bool inserted = cache.try_emplace(key, uid).second;
    VANTOR_ASSERT(inserted);
    return uid;
}

} // namespace

global_symbol_tracker_t::global_symbol_tracker_t(shared_state_t& shared) : shared_(&shared)
{
    copy_from_shared();
}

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
    const kernel_symbol_key_t key{vm, symbol.start_address};
    if (const auto found = kernel_cache_.find(key); found != kernel_cache_.end()) {
        return found->second;
    }
    global_symbol_uid_t uid;
    {
        std::lock_guard lock(shared_->mutex);
        const auto [it, inserted] = shared_->kernel_symbols.try_emplace(key);
        if (inserted) {
            it->second = take_next_uid(*shared_);
        }
        uid = it->second;
    }
    return remember(kernel_cache_, key, uid);
}

global_symbol_uid_t global_symbol_tracker_t::get_inlined_symbol_uid(images::image_instance_uid_t image,
                                                                    images::symbol_uid_t symbol,
                                                                    images::inlined_subroutine_uid_t inlined)
{
    const image_symbol_key_t key{image, symbol, inlined};
    if (const auto found = image_cache_.find(key); found != image_cache_.end()) {
        return found->second;
    }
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
    return remember(image_cache_, key, uid);
}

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
