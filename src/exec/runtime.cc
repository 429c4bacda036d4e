#include "exec/runtime.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vesk::exec {

namespace {
// One thread per core the process may run on: a process limited to a few
// cores (taskset, a container's cpuset) gains nothing from more threads,
// which only cost their start, their stacks and the scheduler's time.
std::size_t poolSize(unsigned requested) {
  if (requested != 0) return requested;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  const unsigned cores = usable > 0 ? static_cast<unsigned>(usable) : std::thread::hardware_concurrency();
  return std::max(2u, cores);
}
}  // namespace

Runtime::Runtime(unsigned poolThreads) : pool_(poolSize(poolThreads)) {}

Runtime::~Runtime() { pool_.join(); }

}  // namespace vesk::exec
