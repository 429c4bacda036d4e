#pragma once

// xcb hands out replies, errors and events in memory of malloc's: owners that
// free() them.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace vesk::platform::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// An xcb reply, error or event, freed with free().
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using ErrorReply = Reply<xcb_generic_error_t>;

}  // namespace vesk::platform::x11
