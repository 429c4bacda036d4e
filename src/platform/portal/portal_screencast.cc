/*
 * Sets up a screen cast over D-Bus in a fixed order: create a session, select its sources, start
 * it, open its PipeWire remote. The first three are answered later by a Response signal, which one
 * helper awaits by pumping the bus; the last returns its result directly. The cast object exists
 * as soon as the session has a path, so a later failure return destroys it and thereby closes the
 * session. The bus connection is borrowed and must outlive the cast.
 */
#include "platform/portal/portal_screencast.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/random_number.h"

namespace vesk::platform::portal {

using dbus::BusConnection;
using dbus::Clock;
using dbus::takeErrorMessage;
using dbus::VariantRef;

namespace {

constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr std::uint32_t kPersistNone = 0;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
// Closing is best effort and short: the portal closes whatever a connection
// left open when it goes.
constexpr std::chrono::milliseconds kCloseTimeout{500};

struct Response {
  // A response counts as failed until the signal fills it in: 0 is success, 1 the user's refusal,
  // 2 any other end.
  std::uint32_t code = 2;
  VariantRef results;
};

using Refused = base::Unexpected<PortalRefusal>;

Refused failed(std::string reason) {
  return base::unexpected(PortalRefusal{PortalRefusal::Kind::failed, std::move(reason)});
}

// The path the portal answers a request of this connection on.
std::string requestPath(const BusConnection& bus, const std::string& token) {
  std::string sender = bus.uniqueName();
  // The portal builds the path from the caller's bus name: ":1.42" and the token "vesk_c7" give
  // ".../request/1_42/vesk_c7".
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kDesktopPath) + "/request/" + sender + "/" + token;
}

Refused stopped() { return base::unexpected(PortalRefusal{PortalRefusal::Kind::stopped, "stopped"}); }

bool isCancelled(GCancellable* cancel) { return cancel != nullptr && g_cancellable_is_cancelled(cancel); }

// Calls a portal method that answers through a Request object, and waits
// for the answer until the deadline or the cancel. A request left
// unanswered is closed, so that the portal puts its dialog away.
base::Expected<Response, PortalRefusal> ask(BusConnection& bus, const char* method, GVariant* parameters,
                                            const std::string& token, std::chrono::milliseconds callTimeout,
                                            Clock::time_point deadline, GCancellable* cancel,
                                            const std::string& late = {}) {
  // The handler holds a share of this, so a signal delivered after the function has returned still
  // finds it alive.
  auto answer = std::make_shared<std::optional<Response>>();
  auto handler = [answer](GVariant* p) {
    // Anyone on the bus may send a signal of this name: one of another form is no answer.
    if (answer->has_value() || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
    Response r;
    GVariant* results = nullptr;
    // The "@" hands out a new reference, so the results outlast the signal's parameters.
    g_variant_get(p, "(u@a{sv})", &r.code, &results);
    r.results = VariantRef(results);
    *answer = std::move(r);
  };
  const std::string path = requestPath(bus, token);
  // Subscribed before the call goes out: an answer sent straight after the reply would otherwise
  // be missed.
  bus.subscribe(kPortalName, kRequestInterface, "Response", path.c_str(), handler);
  auto handle = bus.call(kPortalName, kDesktopPath, kScreenCastInterface, method, parameters, "(o)", callTimeout);
  if (!handle) return failed(handle.error().localizedDescription);
  // Borrowed from the reply ("&o"), so valid only while handle lives.
  const gchar* actual = nullptr;
  g_variant_get(handle->get(), "(&o)", &actual);
  // The portal may name another path than the predicted one; the same handler then listens there
  // too, and whichever answer comes first is kept.
  if (path != actual) bus.subscribe(kPortalName, kRequestInterface, "Response", actual, handler);
  if (bus.pumpUntil(
          deadline, [&] { return answer->has_value(); }, cancel))
    return std::move(**answer);
  (void)bus.call(kPortalName, actual, kRequestInterface, "Close", nullptr, "()", kCloseTimeout);
  // A cancel goes before the deadline: when both have come, the caller hears "stopped" and not a
  // failure.
  if (isCancelled(cancel)) return stopped();
  return failed(!late.empty() ? late : std::string("the ScreenCast portal did not answer ") + method + " in time");
}

std::string randomSuffix() { return std::to_string(base::randomNumber()); }

}  // namespace

Result<std::uint32_t> portalSourceTypes(BusConnection& bus, std::chrono::milliseconds timeout) {
  auto reply = bus.call(kPortalName, kDesktopPath, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", kScreenCastInterface, "AvailableSourceTypes"), "(v)", timeout);
  if (!reply) {
    return base::unexpected(Error{"no ScreenCast portal on the session bus: " + reply.error().localizedDescription});
  }
  // The property arrives boxed in a variant. Unpacking gives a reference of our own to the inner
  // value, which held releases on each return.
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  const VariantRef held(value);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    return base::unexpected(Error{"the ScreenCast portal describes its sources in an unknown form"});
  }
  // A bit mask of PortalSource values: 3 means monitors and windows. Zero is passed on as a
  // success, for the caller to judge.
  return g_variant_get_uint32(value);
}

base::Expected<PortalCast, PortalRefusal> PortalCast::start(BusConnection& bus, const Request& request) {
  // One suffix serves all tokens of this start; the letter before it (c, s, p, t) keeps them
  // apart.
  const std::string suffix = randomSuffix();
  // Shared by CreateSession and SelectSources: if the first takes 4 of the 5 s, the second has 1 s
  // left to be answered.
  const auto setUpDeadline = Clock::now() + request.setUpTimeout;

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(("vesk_c" + suffix).c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(("vesk_s" + suffix).c_str()));
  // The token given here must equal the handle_token in the options, or the path subscribed to
  // beforehand is not the one the portal answers on.
  auto created = ask(bus, "CreateSession", g_variant_new("(a{sv})", &options), "vesk_c" + suffix, request.setUpTimeout,
                     setUpDeadline, nullptr);
  if (!created) return base::unexpected(created.error());
  if (created->code != 0) return failed("the ScreenCast portal refused to create a session");
  // Points into created's results, which therefore have to stay alive until the last use of
  // sessionPath below.
  const gchar* sessionPath = nullptr;
  if (!g_variant_lookup(created->results.get(), "session_handle", "&s", &sessionPath)) {
    return failed("the ScreenCast portal made a session without naming it");
  }
  PortalCast cast(&bus, sessionPath);

  // Building the parameters used the builder up, so it is initialised afresh for each request.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(("vesk_p" + suffix).c_str()));
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(static_cast<std::uint32_t>(request.source)));
  // One source at most, which is why only the first stream is read further down.
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "cursor_mode",
                        g_variant_new_uint32(request.cursor ? kCursorEmbedded : kCursorHidden));
  g_variant_builder_add(&options, "{sv}", "persist_mode",
                        g_variant_new_uint32(request.persist ? kPersistUntilRevoked : kPersistNone));
  if (!request.restoreToken.empty()) {
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(request.restoreToken.c_str()));
  }
  auto selected = ask(bus, "SelectSources", g_variant_new("(oa{sv})", sessionPath, &options), "vesk_p" + suffix,
                      request.setUpTimeout, setUpDeadline, nullptr);
  // With a token, a failed selection is taken for the token's refusal; a
  // failure before the deadline is the portal's answer, not its silence.
  if (!request.restoreToken.empty() &&
      (selected ? selected->code == 2
                : selected.error().kind == PortalRefusal::Kind::failed && Clock::now() < setUpDeadline)) {
    // With a token, code 2 or a call failing after 2 of the 5 s ends here, and the caller can
    // retry without the token. Code 1 goes on to "cancelled", and silence until the deadline stays
    // "failed".
    return base::unexpected(
        PortalRefusal{PortalRefusal::Kind::tokenRefused, selected ? "refused" : selected.error().reason});
  }
  if (!selected) return base::unexpected(selected.error());
  if (selected->code == 1) return base::unexpected(PortalRefusal{PortalRefusal::Kind::cancelled, "cancelled"});
  if (selected->code != 0) return failed("the ScreenCast portal could not select what to share");

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(("vesk_t" + suffix).c_str()));
  // Runs before Start is sent, so the caller can have its way of cancelling in place before the
  // dialog opens.
  if (request.choosing) request.choosing();
  // The one request that is given the cancel and the long choice timeout, as it is the one that
  // waits for a person; its deadline counts from here, not from the set-up.
  auto started =
      ask(bus, "Start", g_variant_new("(osa{sv})", sessionPath, "", &options), "vesk_t" + suffix, request.setUpTimeout,
          Clock::now() + request.choiceTimeout, request.cancel,
          "nobody answered the screen-sharing dialog within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(request.choiceTimeout).count()) + " s");
  if (!started) return base::unexpected(started.error());
  if (started->code == 1) return base::unexpected(PortalRefusal{PortalRefusal::Kind::cancelled, "cancelled"});
  if (started->code != 0) return failed("the ScreenCast portal could not start the screen cast");
  const gchar* token = nullptr;
  // Without a token in the answer restoreToken_ stays empty, and storing that makes RestoreTokens
  // forget the entry's old token.
  if (g_variant_lookup(started->results.get(), "restore_token", "&s", &token)) cast.restoreToken_ = token;
  // Null when the key is missing and also when its value has another type; both end as "shared
  // nothing".
  GVariant* streams = g_variant_lookup_value(started->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  const VariantRef heldStreams(streams);
  if (streams == nullptr || g_variant_n_children(streams) == 0) return failed("the ScreenCast portal shared nothing");
  GVariant* properties = nullptr;
  g_variant_get_child(streams, 0, "(u@a{sv})", &cast.nodeId_, &properties);
  const VariantRef heldProperties(properties);
  gint32 w = 0;
  gint32 h = 0;
  // The size is optional: w and h are written only when it is there in this form, else the cast
  // keeps 0 by 0.
  if (g_variant_lookup(properties, "size", "(ii)", &w, &h)) {
    cast.width_ = w;
    cast.height_ = h;
  }

  GUnixFDList* fds = nullptr;
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  auto remote = bus.call(kPortalName, kDesktopPath, kScreenCastInterface, "OpenPipeWireRemote",
                         g_variant_new("(oa{sv})", sessionPath, &none), "(h)", request.setUpTimeout, &fds);
  if (!remote) return failed(remote.error().localizedDescription);
  // The reply carries an index into the descriptor list sent along with the message, not a
  // descriptor.
  gint32 index = -1;
  g_variant_get(remote->get(), "(h)", &index);
  GError* error = nullptr;
  // g_unix_fd_list_get returns a duplicate, so fd stays open when the list, which closes its own
  // descriptors, is released on the next line.
  base::UniqueFd fd(fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1);
  if (fds != nullptr) g_object_unref(fds);
  if (!fd) return failed("the ScreenCast portal gave no PipeWire remote: " + takeErrorMessage(error));
  cast.remote_ = std::move(fd);
  return cast;
}

// The session path is exchanged for an empty one, because a string merely moved from has no
// guaranteed content, and the destructor of the old object would close the session the new one now
// holds.
PortalCast::PortalCast(PortalCast&& o) noexcept
    : bus_(o.bus_),
      session_(std::exchange(o.session_, {})),
      nodeId_(o.nodeId_),
      remote_(std::move(o.remote_)),
      restoreToken_(std::move(o.restoreToken_)),
      width_(o.width_),
      height_(o.height_) {}

// Waits up to kCloseTimeout for the portal's reply. It uses bus_, so the owner destroys the cast
// before the connection, as PickedSession::end does.
PortalCast::~PortalCast() {
  if (session_.empty() || bus_->closed()) return;
  (void)bus_->call(kPortalName, session_.c_str(), kSessionInterface, "Close", nullptr, "()", kCloseTimeout);
}

base::UniqueFd PortalCast::takeRemote() { return std::move(remote_); }

}  // namespace vesk::platform::portal
