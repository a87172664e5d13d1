/*
 * Draws a random seed and multiplier, and hashes bytes with XXH3 under the seed from
 * input_hash_keys(). Randomness comes from getrandom, else from /dev/urandom, else from a mix of
 * clock and addresses. Hash values therefore should not be stored or compared across runs.
 */
#include "core/types/input_hash.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vantor::detail {
namespace {

bool read_random(void* buffer, std::size_t size) noexcept
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // May deliver fewer bytes than asked, so the loop goes on from done; a call interrupted by
        // a signal is simply repeated.
        const ssize_t got = ::getrandom(bytes + done, size - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (done == size) {
        return true;
    }
    // A kernel without getrandom (ENOSYS) still has the device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return done == size;
}

} // namespace

input_hash_keys_t draw_input_hash_keys() noexcept
{
    std::uint64_t drawn[2]{};
    if (!read_random(drawn, sizeof drawn)) {
        // No random source at all: the clock and where this process's code
        // and stack were laid out still differ from run to run.
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        drawn[0] = XXH3_64bits_withSeed(&now, sizeof now, reinterpret_cast<std::uintptr_t>(&drawn));
        drawn[1] = XXH3_64bits_withSeed(&drawn[0], sizeof drawn[0], reinterpret_cast<std::uintptr_t>(&read_random));
    }
    // Setting the lowest bit makes the multiplier odd, so multiplying modulo 2^64 maps no two
    // values to the same product.
    return {.seed = drawn[0], .multiplier = drawn[1] | 1u};
}

std::uint64_t input_hash_bytes(const void* data, std::size_t size) noexcept
{
    return XXH3_64bits_withSeed(data, size, input_hash_keys().seed);
}

} // namespace vantor::detail
