#include "exec/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vesk::exec {

int niceness(Priority priority) {
  switch (priority) {
    case Priority::userInteractive:
      return -5;
    case Priority::defaultPriority:
      return 0;
    case Priority::utility:
      return 5;
  }
  return 0;
}

void applyToCurrentThread(Priority priority) {
  // On Linux a niceness set with the thread id applies to that thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, niceness(priority));
}

}  // namespace vesk::exec
