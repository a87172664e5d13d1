#pragma once

namespace vantor {

// How many CPUs this process may run on (its affinity); 1 when that cannot
// be learnt. Work split across threads asks this rather than the machine's
// count: a process confined to one CPU gains nothing from a second thread.
unsigned usable_cpu_count() noexcept;

} // namespace vantor
