#pragma once

// A private connection to the D-Bus session bus, through GDBus (GLib's D-Bus
// library: Debian's libglib2.0, which passes descriptors and keeps its
// protocol work on a thread of its own, so that a caller only waits for its
// own replies). The connection is private (not GLib's process-wide shared
// one): mutter ends a screen-cast session when the connection that made it
// closes, so each capture owns one for its whole life and closing it is the
// stop that cannot fail.
//
// Threading: a BusConnection is used by one thread at a time. Signals are
// delivered to the main context of the thread that made the connection
// (pumped by pumpUntil), never to another thread.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture_service.h"

namespace vesk::platform::dbus {

using Clock = std::chrono::steady_clock;

// Owns one GObject-style reference (g_object_unref, g_variant_unref, ...).
template <class T, void (*Unref)(T*)>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* p) : p_(p) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) Unref(std::exchange(p_, nullptr));
  }

 private:
  T* p_ = nullptr;
};

inline void unrefObject(GObject* o) { g_object_unref(o); }
inline void unrefCancellable(GCancellable* c) { g_object_unref(c); }
using VariantRef = GRef<GVariant, g_variant_unref>;
using CancellableRef = GRef<GCancellable, unrefCancellable>;
using MainContextRef = GRef<GMainContext, g_main_context_unref>;

// The text of a GError, which it frees.
std::string takeErrorMessage(GError* error);

class BusConnection {
 public:
  // Connects to the bus at `address` (a D-Bus address such as
  // "unix:path=/run/user/0/bus") within `timeout`, and makes the calling
  // thread's own main context its thread-default one until the connection is
  // destroyed (on the same thread), so that its signals come to that thread.
  static Result<std::unique_ptr<BusConnection>> open(const std::string& address, std::chrono::milliseconds timeout);

  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  // Unsubscribes, closes the connection and restores the thread's main context.
  ~BusConnection();

  GDBusConnection* get() const { return connection_; }

  // Calls a method and waits at most `timeout` for its reply; the reply's
  // body, or an error naming the method and the bus's reason.
  Result<VariantRef> call(const char* destination, const char* path, const char* interface, const char* method,
                          GVariant* parameters, const char* replyType, std::chrono::milliseconds timeout,
                          GUnixFDList** outFds = nullptr);

  // Calls the handler with each signal `member` of `interface` from `sender`
  // on `path`, while the subscription lasts (until the connection is
  // destroyed). The handler runs inside pumpUntil, on this thread.
  void subscribe(const char* sender, const char* interface, const char* member, const char* path,
                 std::function<void(GVariant* parameters)> handler);

  // Runs this connection's signal handlers until done() is true (true), the
  // deadline passes or `cancel` (if any) is cancelled, which may happen on
  // any thread and ends the wait at once (false).
  bool pumpUntil(Clock::time_point deadline, const std::function<bool()>& done, GCancellable* cancel = nullptr);

  // Handles whatever signals are waiting, without blocking.
  void pump();

  // Whether the connection to the bus was lost.
  bool closed() const;

  // The bus's own name for this connection (":1.42").
  std::string uniqueName() const;

 private:
  BusConnection(GMainContext* context, GDBusConnection* connection);
  struct Subscription;

  GMainContext* context_;        // owned; thread-default while this lives
  GDBusConnection* connection_;  // owned
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
};

}  // namespace vesk::platform::dbus
