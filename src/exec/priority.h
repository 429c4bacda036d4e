#pragma once

namespace vesk::exec {

// Priority classes of queues and jobs. They map onto thread niceness; where
// the system refuses a niceness (raising priority needs privilege), the thread
// carries on at the niceness it has.
enum class Priority {
  userInteractive,  // capture output queues
  defaultPriority,  // the stop wait
  utility,          // the standard-input watcher
};

// Applies the priority to the calling thread, silently where refused.
void applyToCurrentThread(Priority priority);

// The niceness a priority maps to (0 is the process default).
int niceness(Priority priority);

}  // namespace vesk::exec
