/* The bundled capture's workload: single-threaded, its time spent in three
 * functions of its own in roughly known shares. Built with -g -O1
 * -fno-inline so that each function keeps its own code and line table. */
#include <stdint.h>
#include <stdio.h>

static uint64_t sum_of_squares(uint64_t count)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
        sum += i * i;
    }
    return sum;
}

static uint64_t collatz_steps(uint64_t limit)
{
    uint64_t steps = 0;
    for (uint64_t start = 1; start < limit; ++start) {
        uint64_t n = start;
        while (n != 1) {
            n = (n & 1) != 0 ? 3 * n + 1 : n / 2;
            ++steps;
        }
    }
    return steps;
}

static uint64_t hash_bytes(uint64_t rounds)
{
    uint64_t hash = 1469598103934665603ULL;
    for (uint64_t round = 0; round < rounds; ++round) {
        for (uint64_t byte = 0; byte < 64; ++byte) {
            hash = (hash ^ ((round + byte) & 0xFF)) * 1099511628211ULL;
        }
    }
    return hash;
}

int main(void)
{
    /* A volatile sink keeps the results, and so the work, alive. */
    volatile uint64_t sink = 0;
    for (int pass = 0; pass < 4; ++pass) {
        sink += sum_of_squares(400000000);
        sink += collatz_steps(220000);
        sink += hash_bytes(500000);
    }
    printf("%llu\n", (unsigned long long)sink);
    return 0;
}
