#include "platform/dbus/session_bus.h"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vesk::platform::dbus {

std::string takeErrorMessage(GError* error) {
  if (error == nullptr) return "unknown error";
  // Remote errors carry their D-Bus name in front of the text; people read the text.
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

struct BusConnection::Subscription {
  std::function<void(GVariant*)> handler;
  guint id = 0;
};

namespace {

int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::int64_t>(d.count(), 1, std::numeric_limits<int>::max()));
}

}  // namespace

Result<std::unique_ptr<BusConnection>> BusConnection::open(const std::string& address,
                                                           std::chrono::milliseconds timeout) {
  if (address.empty()) return base::unexpected(Error{"no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"});
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Connecting and authenticating may stall on a bus that does not answer:
  // asynchronously, pumped here until the deadline, then cancelled.
  struct Pending {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
  } pending;
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->connection = g_dbus_connection_new_for_address_finish(result, &p->error);
        p->done = true;
      },
      &pending);
  const auto deadline = Clock::now() + timeout;
  while (!pending.done) {
    if (Clock::now() >= deadline) {
      g_cancellable_cancel(cancel);
      // The cancelled operation still completes; wait for that so `pending` outlives it.
      while (!pending.done) g_main_context_iteration(context, TRUE);
      break;
    }
    // Wakes at least every 20 ms to look at the clock.
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  const bool timedOut = g_cancellable_is_cancelled(cancel);
  g_object_unref(cancel);
  if (pending.connection == nullptr) {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (timedOut) {
      if (pending.error != nullptr) g_error_free(pending.error);
      return base::unexpected(
          Error{"the D-Bus session bus did not answer within " + std::to_string(timeout.count()) + " ms"});
    }
    return base::unexpected(Error{"cannot connect to the D-Bus session bus: " + takeErrorMessage(pending.error)});
  }
  // A lost bus must not end the process (GLib's default for the session bus).
  g_dbus_connection_set_exit_on_close(pending.connection, FALSE);
  return std::unique_ptr<BusConnection>(new BusConnection(context, pending.connection));
}

BusConnection::BusConnection(GMainContext* context, GDBusConnection* connection)
    : context_(context), connection_(connection) {}

BusConnection::~BusConnection() {
  for (auto& s : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, s->id);
  if (!g_dbus_connection_is_closed(connection_)) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  // Whatever the connection still had queued for this context (signals,
  // unsubscribe notifications) is released by the final iteration.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

Result<VariantRef> BusConnection::call(const char* destination, const char* path, const char* interface,
                                       const char* method, GVariant* parameters, const char* replyType,
                                       std::chrono::milliseconds timeout, GUnixFDList** outFds) {
  GError* error = nullptr;
  GVariant* reply = nullptr;
  const GVariantType* type = replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr;
  if (outFds != nullptr) {
    reply = g_dbus_connection_call_with_unix_fd_list_sync(connection_, destination, path, interface, method, parameters,
                                                          type, G_DBUS_CALL_FLAGS_NONE, millis(timeout), nullptr,
                                                          outFds, nullptr, &error);
  } else {
    reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, parameters, type,
                                        G_DBUS_CALL_FLAGS_NONE, millis(timeout), nullptr, &error);
  }
  if (reply == nullptr) {
    return base::unexpected(Error{std::string(interface) + "." + method + " failed: " + takeErrorMessage(error)});
  }
  return VariantRef(reply);
}

void BusConnection::subscribe(const char* sender, const char* interface, const char* member, const char* path,
                              std::function<void(GVariant*)> handler) {
  auto s = std::make_unique<Subscription>();
  s->handler = std::move(handler);
  s->id = g_dbus_connection_signal_subscribe(
      connection_, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) { static_cast<Subscription*>(data)->handler(parameters); },
      s.get(), nullptr);
  subscriptions_.push_back(std::move(s));
}

bool BusConnection::pumpUntil(Clock::time_point deadline, const std::function<bool()>& done, GCancellable* cancel) {
  // A cancel from another thread wakes the context's wait below. A handler
  // on the cancellable rather than a cancellable source: GLib can leave a
  // cancellable source behind when it is destroyed here while another
  // thread cancels it (LeakSanitizer saw one at exit).
  struct CancelWake {
    GCancellable* cancel = nullptr;
    gulong handler = 0;  // 0: none connected (or the cancel came first)
    ~CancelWake() {
      if (handler != 0) g_cancellable_disconnect(cancel, handler);
    }
  } wake;
  if (cancel != nullptr) {
    wake.cancel = cancel;
    wake.handler = g_cancellable_connect(cancel, G_CALLBACK(+[](GCancellable*, gpointer context) {
                                           g_main_context_wakeup(static_cast<GMainContext*>(context));
                                         }),
                                         context_, nullptr);
  }
  for (;;) {
    pump();
    if (done()) return true;
    if (cancel != nullptr && g_cancellable_is_cancelled(cancel)) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    GSource* tick = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(left.count() + 1, 50)));
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
}

void BusConnection::pump() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

bool BusConnection::closed() const { return g_dbus_connection_is_closed(connection_) != FALSE; }

std::string BusConnection::uniqueName() const {
  const char* name = g_dbus_connection_get_unique_name(connection_);
  return name != nullptr ? name : "";
}

}  // namespace vesk::platform::dbus
