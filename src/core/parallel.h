// Spreading independent pieces of work over the machine's cores.
#pragma once

#include <cstddef>
#include <functional>

namespace korvel {

// The cores this process may run on (taskset and cpusets count).
std::size_t usable_cores();

// Calls work(i) for every i in [0, count), handing the indices out in
// ascending order to the calling thread and to helper threads: one thread per
// usable core, at most 8, and none that would get fewer than `min_per_thread`
// pieces. Returns when every call has returned. The first exception thrown by
// a call stops the handing out and is rethrown here.
void parallel_for(std::size_t count, std::size_t min_per_thread, const std::function<void(std::size_t)>& work);

}  // namespace korvel
