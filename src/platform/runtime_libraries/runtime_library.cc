/*
 * Loads shared libraries at run time and fills their slot tables with the addresses of their
 * functions. load() runs openInto() once for each library and keeps the outcome for later callers.
 * vesk_rt_resolve() takes the other way in: it is given a slot, finds the library whose table
 * holds it and goes through the same load(). Names and slots are paired by index, so both must
 * list the functions in the same order.
 */
#include "platform/runtime_libraries/runtime_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/runtime_libraries/gio_functions.h"
#include "platform/runtime_libraries/pipewire_functions.h"
#include "platform/runtime_libraries/wayland_client_functions.h"

// The slots of trampolines.cc and the function its lazy entry calls.
extern "C" {
#define VESK_RT_DECLARE_SLOTS(tag)                                          \
  extern __attribute__((visibility("hidden"))) void* vesk_rt_slots_##tag[]; \
  extern __attribute__((visibility("hidden"))) void* vesk_rt_slots_##tag##_end[];
VESK_RT_DECLARE_SLOTS(wayland)
VESK_RT_DECLARE_SLOTS(pipewire)
VESK_RT_DECLARE_SLOTS(gio)
#undef VESK_RT_DECLARE_SLOTS
__attribute__((visibility("hidden"))) void vesk_rt_resolve(void** slot);
}

namespace vesk::platform::runtime_libraries {

namespace {

#define VESK_RT_NAME(name) #name,
constexpr const char* kWaylandClientNames[] = {VESK_WAYLAND_CLIENT_FUNCTIONS(VESK_RT_NAME)};
constexpr const char* kPipewireNames[] = {VESK_PIPEWIRE_FUNCTIONS(VESK_RT_NAME)};
constexpr const char* kGioNames[] = {VESK_GIO_FUNCTIONS(VESK_RT_NAME)};
#undef VESK_RT_NAME

struct Table {
  const char* soname;
  std::span<const char* const> names;
  std::span<void*> slots;
};

Table table(Library library) {
  switch (library) {
    case Library::waylandClient:
      return {"libwayland-client.so.0", kWaylandClientNames,
              std::span<void*>(vesk_rt_slots_wayland, vesk_rt_slots_wayland_end)};
    case Library::pipewire:
      return {"libpipewire-0.3.so.0", kPipewireNames,
              std::span<void*>(vesk_rt_slots_pipewire, vesk_rt_slots_pipewire_end)};
    case Library::gio:
      break;
  }
  return {"libgio-2.0.so.0", kGioNames, std::span<void*>(vesk_rt_slots_gio, vesk_rt_slots_gio_end)};
}

// The outcome of each library's one load. Process-wide like the functions
// whose slots it fills: there is one copy of each library in a process.
struct LoadState {
  std::once_flag once;
  std::optional<std::string> error;
};

LoadState& loadState(Library library) {
  // Indexed by the enum's value, so a new library needs a larger array here as well as an entry in
  // kLibraries and a case in table().
  static LoadState states[3];
  return states[static_cast<int>(library)];
}

constexpr Library kLibraries[] = {Library::waylandClient, Library::pipewire, Library::gio};

}  // namespace

const char* soname(Library library) { return table(library).soname; }

std::optional<std::string> openInto(const char* soname, std::span<const char* const> names, std::span<void*> slots) {
  if (names.size() != slots.size()) return std::string(soname) + ": the list of its functions does not match its slots";
  // RTLD_NOW makes a library with unresolvable symbols fail here instead of at some later call;
  // RTLD_LOCAL keeps its symbols from resolving references in objects loaded afterwards.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? std::string(why) : std::string(soname) + ": cannot be loaded";
  }
  // Addresses are collected here first, so that a missing function leaves every slot as it was
  // instead of a table filled halfway.
  std::vector<void*> found(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    dlerror();
    found[i] = dlsym(handle, names[i]);
    if (found[i] == nullptr) {
      // Left open: a library once opened may have started threads.
      return std::string(soname) + " has no function " + names[i];
    }
  }
  // Other threads may be using the slots meanwhile, so each is replaced atomically; the release
  // order publishes the loading done before it.
  for (std::size_t i = 0; i < slots.size(); ++i)
    std::atomic_ref<void*>(slots[i]).store(found[i], std::memory_order_release);
  return std::nullopt;
}

std::optional<std::string> load(Library library) {
  LoadState& state = loadState(library);
  // Concurrent callers wait here until the first has finished. A failure is kept too: later calls
  // return the same error without trying again.
  std::call_once(state.once, [&] {
    const Table t = table(library);
    state.error = openInto(t.soname, t.names, t.slots);
  });
  return state.error;
}

}  // namespace vesk::platform::runtime_libraries

// A function called before its library was loaded: loads it, or ends the
// process with the reason (the caller has no way to hear of a failure).
extern "C" void vesk_rt_resolve(void** slot) {
  namespace rt = vesk::platform::runtime_libraries;
  for (rt::Library library : rt::kLibraries) {
    const std::span<void*> slots = rt::table(library).slots;
    // The slot's address alone tells the library: it lies in one table's half-open range.
    if (slot < slots.data() || slot >= slots.data() + slots.size()) continue;
    const std::optional<std::string> error = rt::load(library);
    if (!error) return;
    const std::string line = "vesk-capture: " + *error + "\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    std::abort();
  }
  // The slot is in none of the tables, so there is no library to load for it.
  std::abort();
}
