#pragma once

// The global symbol uids of one report generation: every frame of a report
// names its symbol by one number, whatever the frame resolved to (a symbol or
// inlined subroutine of an image, the rest of an image, a kernel symbol of a
// VM, a jitted function). Equal keys get equal uids, uids are dense from 1,
// and 0 is never handed out.
//
// The uids live in one shared state per generation, under its mutex; each
// post-processing task looks them up through a tracker of its own, which
// caches what the task has seen and locks only on a miss. The shared mutex is
// held for one table operation at a time and never together with another
// lock.

#include <cstdint>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/images/image_instance_uid.hpp"
#include "analysis/profile/profile_ids.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::ds::lnx {
struct kallsyms_entry_t;
} // namespace vantor::ds::lnx

namespace vantor::analysis::images {
// Numbers of an image's symbols and inlined subroutines; 0 is none.
enum class symbol_uid_t : std::uint64_t;
enum class inlined_subroutine_uid_t : std::uint64_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::profile {

struct kernel_symbol_key_t {
    vm_uid_t vm{};
    std::uint64_t address = 0;

    friend bool operator==(const kernel_symbol_key_t&, const kernel_symbol_key_t&) = default;
};

struct image_symbol_key_t {
    images::image_instance_uid_t image{};
    // 0: the part of the image outside its known symbols.
    images::symbol_uid_t symbol{};
    // 0: not in an inlined subroutine.
    images::inlined_subroutine_uid_t inlined{};

    friend bool operator==(const image_symbol_key_t&, const image_symbol_key_t&) = default;
};

// A jitted function: the jitted code entry it was made from and its symbol
// uid in the image of jitted code. Only the symbol uid is the key.
struct jitted_symbol_key_t {
    std::uint64_t entry_uid = 0;
    std::uint64_t symbol_uid = 0;
};

// The parts the tables hash with the process's seed: a capture chooses them.
inline std::pair<vm_uid_t, std::uint64_t> input_hash_parts(const kernel_symbol_key_t& key) noexcept
{
    return {key.vm, key.address};
}
inline std::tuple<images::image_instance_uid_t, images::symbol_uid_t, images::inlined_subroutine_uid_t>
input_hash_parts(const image_symbol_key_t& key) noexcept
{
    return {key.image, key.symbol, key.inlined};
}

class global_symbol_tracker_t {
public:
    struct image_symbol_value_t {
        global_symbol_uid_t uid{};
        // The uid of the same image and symbol outside inlined code; unknown
        // when the key itself is not inlined.
        global_symbol_uid_t inlined_into{};
    };

    struct jitted_symbol_value_t {
        global_symbol_uid_t uid{};
        std::uint64_t entry_uid = 0;
    };

    // One per report generation. The tables may be read without the mutex
    // once every task has ended.
    struct shared_state_t {
        std::uint64_t next_uid = 1;
        input_map_t<kernel_symbol_key_t, global_symbol_uid_t> kernel_symbols;
        input_map_t<image_symbol_key_t, image_symbol_value_t> image_symbols;
        input_map_t<std::uint64_t, jitted_symbol_value_t> jitted_symbols;
        std::mutex mutex;
    };

    // Starts with everything the shared state knows.
    explicit global_symbol_tracker_t(shared_state_t& shared);

    // Copies every shared entry into the caches, under the shared mutex.
    void copy_from_shared();

    global_symbol_uid_t get_symbol_uid(vm_uid_t vm, const ds::lnx::kallsyms_entry_t& symbol);
    // The enclosing symbol {image, symbol, 0} of an inlined subroutine gets
    // its uid first.
    global_symbol_uid_t get_inlined_symbol_uid(images::image_instance_uid_t image, images::symbol_uid_t symbol,
                                               images::inlined_subroutine_uid_t inlined);
    global_symbol_uid_t get_key_uid(const jitted_symbol_key_t& key);

private:
    // One slot of the recent-key caches in front of the task's caches: a
    // key with its uid, or uid 0 for an empty slot (0 is never handed out).
    template <class key_t>
    struct recent_slot_t {
        key_t key{};
        global_symbol_uid_t uid{};
    };

    // Nearly every frame of a task names a symbol it has seen before: a
    // direct-mapped table, indexed by a multiplicative mix of the key's
    // fields, answers those without hashing the key for the task's cache.
    static constexpr unsigned recent_slot_bits = 10;

    static std::size_t recent_slot_of(const kernel_symbol_key_t& key) noexcept;
    static std::size_t recent_slot_of(const image_symbol_key_t& key) noexcept;

    shared_state_t* shared_;
    std::vector<recent_slot_t<kernel_symbol_key_t>> recent_kernel_;
    std::vector<recent_slot_t<image_symbol_key_t>> recent_image_;
    input_map_t<kernel_symbol_key_t, global_symbol_uid_t> kernel_cache_;
    input_map_t<image_symbol_key_t, global_symbol_uid_t> image_cache_;
    input_map_t<std::uint64_t, global_symbol_uid_t> jitted_cache_;
};

} // namespace vantor::analysis::profile
