#include "exec/runtime.h"

#include <algorithm>
#include <thread>

namespace vesk::exec {

namespace {
std::size_t poolSize(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(unsigned poolThreads) : pool_(poolSize(poolThreads)) {}

Runtime::~Runtime() { pool_.join(); }

}  // namespace vesk::exec
