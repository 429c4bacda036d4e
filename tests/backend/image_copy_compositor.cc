/*
 * Plays a screen source over Wayland: a client opens a session on a source, creates frames in it,
 * attaches a buffer and asks for a capture, which is copied at once, parked until the source
 * changes, or failed. State holds the sessions, size and colour, and request handlers reach it
 * through resource user data. While the loop runs, that state belongs to its thread, so the
 * scripting calls queue jobs, wake the loop through an eventfd and wait. The display and globals
 * are set up before the thread starts and torn down after it is joined.
 */
#include "image_copy_compositor.h"

#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "ext-foreign-toplevel-list-v1-server-protocol.h"
#include "ext-image-capture-source-v1-server-protocol.h"
#include "ext-image-copy-capture-v1-server-protocol.h"

namespace vesk::backend {

namespace {

constexpr std::uint32_t kXrgb8888 = 1;  // wl_shm's code

}  // namespace

struct Frame;

struct Session {
  wl_resource* resource = nullptr;
  bool toplevel = false;  // a session on the toplevel, else on the output
  bool captured = false;  // its first copy was made
  bool dirty = false;     // the source changed since the last copy
  bool stopped = false;
  Frame* pending = nullptr;  // a copy waiting for a change
  std::set<Frame*> frames;   // its frames still there, told when it goes
};

// Owned by its wl_resource: made by the session's create request and deleted in destroyFrame. The
// session pointer becomes null when the session is destroyed first.
struct Frame {
  wl_resource* resource = nullptr;
  Session* session = nullptr;
  wl_resource* buffer = nullptr;
  bool asked = false;
};

struct ImageCopyCompositor::State {
  ImageCopyCompositor* owner = nullptr;
  wl_display* display = nullptr;
  int wakeFd = -1;
  wl_event_source* wake = nullptr;  // removed before the display goes, or it leaks
  std::mutex mutex;
  std::vector<std::function<void(State&)>> jobs;  // guarded by mutex
  int width = 0;
  int height = 0;
  std::uint32_t rgb = 0;
  bool toplevelClosed = false;
  // A list, because frames keep Session pointers that must survive other sessions being added or
  // erased.
  std::list<Session> sessions;
  std::vector<wl_resource*> toplevelHandles;

  // The done event closes the batch, so size and format must go out before it.
  void sendConstraints(Session& s) {
    ext_image_copy_capture_session_v1_send_buffer_size(s.resource, static_cast<std::uint32_t>(width),
                                                       static_cast<std::uint32_t>(height));
    ext_image_copy_capture_session_v1_send_shm_format(s.resource, kXrgb8888);
    ext_image_copy_capture_session_v1_send_done(s.resource);
  }

  // Pending is cleared first, so a later change() cannot copy into a frame that has already been
  // answered. Only the buffer_constraints reason counts in refused_; a stopped frame does not.
  void fail(Frame& f, std::uint32_t reason) {
    if (f.session != nullptr && f.session->pending == &f) f.session->pending = nullptr;
    ext_image_copy_capture_frame_v1_send_failed(f.resource, reason);
    if (reason == EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS) ++owner->refused_;
  }

  // Copies into the frame's buffer and says ready; fails when it does not fit.
  void copy(Frame& f) {
    // The lookup gives null for a buffer that is not wl_shm, so that case and a capture with no
    // buffer attached are both refused like a wrong size.
    wl_shm_buffer* shm = f.buffer != nullptr ? wl_shm_buffer_get(f.buffer) : nullptr;
    if (shm == nullptr || wl_shm_buffer_get_width(shm) != width || wl_shm_buffer_get_height(shm) != height ||
        wl_shm_buffer_get_format(shm) != kXrgb8888) {
      fail(f, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS);
      return;
    }
    // The client can shrink the memory behind its pool at any time; between begin and end the
    // library catches the resulting bus error instead of letting it end the process.
    wl_shm_buffer_begin_access(shm);
    auto* data = static_cast<std::uint8_t*>(wl_shm_buffer_get_data(shm));
    const int stride = wl_shm_buffer_get_stride(shm);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows advance by the client's stride, which may exceed width * 4: with stride 64, pixel x
        // = 3, y = 2 starts at byte 2 * 64 + 12 = 140.
        std::uint8_t* p = data + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
        // XRGB8888 is little-endian in memory, so blue comes first: rgb 0xff8000 is stored as 00
        // 80 ff, then the padding byte.
        p[0] = rgb & 0xff;
        p[1] = (rgb >> 8) & 0xff;
        p[2] = (rgb >> 16) & 0xff;
        p[3] = 0x11;  // padding, not alpha
      }
    }
    wl_shm_buffer_end_access(shm);
    // From here on a new capture in this session waits, until change() or resize() marks it dirty
    // again.
    f.session->captured = true;
    f.session->dirty = false;
    if (f.session->pending == &f) f.session->pending = nullptr;
    ext_image_copy_capture_frame_v1_send_damage(f.resource, 0, 0, width, height);
    ext_image_copy_capture_frame_v1_send_ready(f.resource);
    ++owner->made_;
  }

  // Runs once per session, so stop() after closeToplevel() sends nothing twice. The waiting frame
  // gets its failure before the session's own stopped event, and the session stays listed so that
  // later captures are failed too.
  void stopSession(Session& s) {
    if (s.stopped) return;
    s.stopped = true;
    if (s.pending != nullptr) fail(*s.pending, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED);
    ext_image_copy_capture_session_v1_send_stopped(s.resource);
  }
};

namespace {

using State = ImageCopyCompositor::State;

// Only for resources whose user data is the State, such as managers, sessions and toplevel
// handles. Frames store their Frame there and sources a tag address, so the cast would be wrong
// for them.
State& stateOf(wl_resource* r) { return *static_cast<State*>(wl_resource_get_user_data(r)); }

void destroyResource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

// Sources carry whether they are the toplevel's in their user data.
const struct ext_image_capture_source_v1_interface kSourceImpl = {&destroyResource};
// Only the addresses of these two are used, as tags; their values are never read.
int kOutputSource = 0;
int kToplevelSource = 1;

// Entries follow the protocol's request order: destroy, attach_buffer, damage_buffer, capture.
// Damage is ignored because copy() writes the whole buffer.
const struct ext_image_copy_capture_frame_v1_interface kFrameImpl = {
    &destroyResource,
    [](wl_client*, wl_resource* r, wl_resource* buffer) {
      static_cast<Frame*>(wl_resource_get_user_data(r))->buffer = buffer;
    },
    [](wl_client*, wl_resource*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {},
    [](wl_client*, wl_resource* r) {
      auto* f = static_cast<Frame*>(wl_resource_get_user_data(r));
      // A frame is captured once; repeated requests are dropped, so it cannot be answered twice.
      if (f->asked) return;
      f->asked = true;
      Session* s = f->session;
      State& st = *static_cast<State*>(wl_resource_get_user_data(s->resource));
      if (s->stopped) {
        st.fail(*f, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_STOPPED);
      } else if (!s->captured || s->dirty) {
        st.copy(*f);
      } else {
        s->pending = f;  // until the next change
      }
    },
};

// Resource destructor, run for a destroy request and for a client that disconnects alike. It
// removes the pointers the session holds to this frame before freeing it.
void destroyFrame(wl_resource* r) {
  auto* f = static_cast<Frame*>(wl_resource_get_user_data(r));
  if (f->session != nullptr) {
    if (f->session->pending == f) f->session->pending = nullptr;
    f->session->frames.erase(f);
  }
  delete f;
}

const struct ext_image_copy_capture_session_v1_interface kSessionImpl = {
    [](wl_client* client, wl_resource* r, std::uint32_t id) {
      auto* f = new Frame;
      f->session = nullptr;
      State& st = stateOf(r);
      // A session resource carries the shared State, not its Session, so the entry is found by
      // comparing resources.
      for (auto& s : st.sessions) {
        if (s.resource == r) f->session = &s;
      }
      if (f->session != nullptr) f->session->frames.insert(f);
      f->resource = wl_resource_create(client, &ext_image_copy_capture_frame_v1_interface, 1, id);
      wl_resource_set_implementation(f->resource, &kFrameImpl, f, &destroyFrame);
    },
    &destroyResource,
};

void destroySession(wl_resource* r) {
  State& st = stateOf(r);
  for (auto it = st.sessions.begin(); it != st.sessions.end(); ++it) {
    if (it->resource != r) continue;
    // A client that goes may take its session before its frames.
    for (Frame* f : it->frames) f->session = nullptr;
    // Erasing invalidates the iterator, so the loop must end here.
    st.sessions.erase(it);
    return;
  }
}

const struct ext_image_copy_capture_manager_v1_interface kManagerImpl = {
    [](wl_client* client, wl_resource* r, std::uint32_t id, wl_resource* source, std::uint32_t) {
      State& st = stateOf(r);
      auto& s = st.sessions.emplace_back();
      s.toplevel = wl_resource_get_user_data(source) == &kToplevelSource;
      s.resource = wl_resource_create(client, &ext_image_copy_capture_session_v1_interface, 1, id);
      wl_resource_set_implementation(s.resource, &kSessionImpl, &st, &destroySession);
      // A session on a toplevel that is already closed gets stopped at once and never sees
      // constraints; sessions on the output are unaffected.
      if (s.toplevel && st.toplevelClosed) {
        st.stopSession(s);
      } else {
        st.sendConstraints(s);
      }
    },
    [](wl_client*, wl_resource*, std::uint32_t, wl_resource*, wl_resource*) {},
    &destroyResource,
};

// The output argument is ignored, since there is only one; the tag alone records what kind of
// source this is.
const struct ext_output_image_capture_source_manager_v1_interface kOutputSourcesImpl = {
    [](wl_client* client, wl_resource*, std::uint32_t id, wl_resource*) {
      wl_resource* s = wl_resource_create(client, &ext_image_capture_source_v1_interface, 1, id);
      wl_resource_set_implementation(s, &kSourceImpl, &kOutputSource, nullptr);
    },
    &destroyResource,
};

const struct ext_foreign_toplevel_image_capture_source_manager_v1_interface kToplevelSourcesImpl = {
    [](wl_client* client, wl_resource*, std::uint32_t id, wl_resource*) {
      wl_resource* s = wl_resource_create(client, &ext_image_capture_source_v1_interface, 1, id);
      wl_resource_set_implementation(s, &kSourceImpl, &kToplevelSource, nullptr);
    },
    &destroyResource,
};

const struct ext_foreign_toplevel_handle_v1_interface kHandleImpl = {&destroyResource};
const struct ext_foreign_toplevel_list_v1_interface kListImpl = {
    [](wl_client*, wl_resource* r) { ext_foreign_toplevel_list_v1_send_finished(r); },
    &destroyResource,
};

// Drops the handle when its resource goes, so closeToplevel() never sends to a destroyed one.
void forgetHandle(wl_resource* r) {
  State& st = stateOf(r);
  std::erase(st.toplevelHandles, r);
}

const struct wl_output_interface kOutputImpl = {&destroyResource};

// Events are gated by the bound version, as older clients do not know them: version 3 gets scale
// and done but no name. Done comes last because it completes the description. The mode shows the
// size at the time of binding.
void bindOutput(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
  auto& st = *static_cast<State*>(data);
  wl_resource* r = wl_resource_create(client, &wl_output_interface, static_cast<int>(std::min(version, 4u)), id);
  wl_resource_set_implementation(r, &kOutputImpl, &st, nullptr);
  wl_output_send_geometry(r, 0, 0, 0, 0, WL_OUTPUT_SUBPIXEL_NONE, "fake", "fake", WL_OUTPUT_TRANSFORM_NORMAL);
  wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, st.width, st.height, 60000);
  if (version >= 2) wl_output_send_scale(r, 1);
  if (version >= 4) wl_output_send_name(r, "FAKE-1");
  if (version >= 2) wl_output_send_done(r);
}

// Binds a version 1 global with the State as user data, which is what lets the handlers call
// stateOf(). The new resource is handed back through made when the caller needs to send events on
// it.
template <class Impl>
void bindWith(wl_client* client, void* data, std::uint32_t id, const wl_interface& iface, const Impl& impl,
              wl_resource** made = nullptr) {
  wl_resource* r = wl_resource_create(client, &iface, 1, id);
  wl_resource_set_implementation(r, &impl, data, nullptr);
  if (made != nullptr) *made = r;
}

void bindList(wl_client* client, void* data, std::uint32_t, std::uint32_t id) {
  auto& st = *static_cast<State*>(data);
  wl_resource* list = nullptr;
  bindWith(client, data, id, ext_foreign_toplevel_list_v1_interface, kListImpl, &list);
  if (st.toplevelClosed) return;
  // Id 0 lets the library pick a server-side id. The toplevel event introduces that id to the
  // client, so it has to precede every event sent on the handle.
  wl_resource* h = wl_resource_create(client, &ext_foreign_toplevel_handle_v1_interface, 1, 0);
  wl_resource_set_implementation(h, &kHandleImpl, &st, &forgetHandle);
  ext_foreign_toplevel_list_v1_send_toplevel(list, h);
  ext_foreign_toplevel_handle_v1_send_identifier(h, "fake-toplevel");
  ext_foreign_toplevel_handle_v1_send_title(h, "Fake");
  ext_foreign_toplevel_handle_v1_send_app_id(h, "fake.app");
  ext_foreign_toplevel_handle_v1_send_done(h);
  st.toplevelHandles.push_back(h);
}

int runJobs(int fd, std::uint32_t, void* data) {
  std::uint64_t n = 0;
  // Reading resets the eventfd counter; otherwise it would stay readable and the loop would call
  // this again without end. The count itself is not needed, since the whole queue is taken below.
  [[maybe_unused]] const auto got = ::read(fd, &n, sizeof n);
  auto& st = *static_cast<State*>(data);
  std::vector<std::function<void(State&)>> jobs;
  {
    const std::lock_guard lock(st.mutex);
    // The jobs are swapped out and run without the mutex, so other threads can queue more
    // meanwhile.
    jobs.swap(st.jobs);
  }
  for (auto& j : jobs) j(st);
  // Sends out the events the jobs produced. Each job has already released its caller by then.
  wl_display_flush_clients(st.display);
  return 0;
}

}  // namespace

// Each early return leaves path_ empty and no thread running; the destructor copes with whatever
// was made up to that point.
ImageCopyCompositor::ImageCopyCompositor(int width, int height, std::uint32_t rgb) : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.owner = this;
  st.width = width;
  st.height = height;
  st.rgb = rgb;
  char dir[] = "/tmp/vesk-image-copy-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  st.display = wl_display_create();
  if (st.display == nullptr) return;
  const std::string path = dir_ + "/image-copy-0";
  if (wl_display_add_socket(st.display, path.c_str()) != 0) return;
  wl_display_init_shm(st.display);
  wl_global_create(st.display, &wl_output_interface, 4, &st, &bindOutput);
  wl_global_create(st.display, &ext_image_copy_capture_manager_v1_interface, 1, &st,
                   [](wl_client* c, void* d, std::uint32_t, std::uint32_t id) {
                     bindWith(c, d, id, ext_image_copy_capture_manager_v1_interface, kManagerImpl);
                   });
  wl_global_create(st.display, &ext_output_image_capture_source_manager_v1_interface, 1, &st,
                   [](wl_client* c, void* d, std::uint32_t, std::uint32_t id) {
                     bindWith(c, d, id, ext_output_image_capture_source_manager_v1_interface, kOutputSourcesImpl);
                   });
  wl_global_create(st.display, &ext_foreign_toplevel_image_capture_source_manager_v1_interface, 1, &st,
                   [](wl_client* c, void* d, std::uint32_t, std::uint32_t id) {
                     bindWith(c, d, id, ext_foreign_toplevel_image_capture_source_manager_v1_interface,
                              kToplevelSourcesImpl);
                   });
  wl_global_create(st.display, &ext_foreign_toplevel_list_v1_interface, 1, &st, &bindList);
  st.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The wake source must be in the loop before the thread starts, as it is how jobs get run.
  st.wake = wl_event_loop_add_fd(wl_display_get_event_loop(st.display), st.wakeFd, WL_EVENT_READABLE, &runJobs, &st);
  path_ = path;
  thread_ = std::thread([d = st.display] { wl_display_run(d); });
}

ImageCopyCompositor::~ImageCopyCompositor() {
  State& st = *state_;
  if (st.display != nullptr) {
    if (thread_.joinable()) {
      // Terminating from a job makes the loop end on its own thread, after the current dispatch.
      onThread([](State& s) { wl_display_terminate(s.display); });
      thread_.join();
    }
    // Destroying the clients runs the resource destructors, which still use State and its
    // sessions, so it comes before the display goes and while state_ is alive.
    wl_display_destroy_clients(st.display);
    if (st.wake != nullptr) wl_event_source_remove(st.wake);
    wl_display_destroy(st.display);
  }
  if (st.wakeFd >= 0) ::close(st.wakeFd);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Needs the loop to be running, so path() must be non-empty, and must not be called from the
// compositor's own thread, which would wait for itself. Capturing locals by reference works
// because the caller stays here until the job has run.
void ImageCopyCompositor::onThread(const std::function<void(State&)>& job) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    const std::lock_guard lock(state_->mutex);
    state_->jobs.push_back([&](State& s) {
      job(s);
      done.set_value();
    });
  }
  const std::uint64_t one = 1;
  // Written after the job is queued, so the woken loop is sure to find it.
  [[maybe_unused]] const auto put = ::write(state_->wakeFd, &one, sizeof one);
  finished.wait();
}

void ImageCopyCompositor::change(std::uint32_t rgb) {
  onThread([rgb](State& st) {
    st.rgb = rgb;
    for (auto& s : st.sessions) {
      // Copying a waiting frame clears the mark again; without one it stays, and the next capture
      // is made at once. Two changes before a capture therefore give one copy, in the later
      // colour.
      s.dirty = true;
      if (s.pending != nullptr) st.copy(*s.pending);
    }
  });
}

void ImageCopyCompositor::resize(int width, int height) {
  onThread([width, height](State& st) {
    st.width = width;
    st.height = height;
    for (auto& s : st.sessions) {
      if (s.stopped) continue;
      s.dirty = true;
      // The new constraints go out before the failure, so a client reacting to the failed frame
      // already knows the size to allocate. The failure applies even if the size is the same as
      // before.
      st.sendConstraints(s);
      if (s.pending != nullptr) st.fail(*s.pending, EXT_IMAGE_COPY_CAPTURE_FRAME_V1_FAILURE_REASON_BUFFER_CONSTRAINTS);
    }
  });
}

// Polls through jobs every 2 ms, as pending belongs to the loop's thread. A zero timeout returns
// false without looking.
bool ImageCopyCompositor::waitForPendingCopy(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bool pending = false;
    onThread([&pending](State& st) {
      for (const auto& s : st.sessions) pending |= s.pending != nullptr;
    });
    if (pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Ends the sessions that exist now; one opened afterwards starts normally unless its toplevel is
// closed.
void ImageCopyCompositor::stop() {
  onThread([](State& st) {
    for (auto& s : st.sessions) st.stopSession(s);
  });
}

void ImageCopyCompositor::closeToplevel() {
  onThread([](State& st) {
    // Set for later clients too: a new list binding announces no toplevel, and a new session on it
    // is stopped.
    st.toplevelClosed = true;
    for (wl_resource* h : st.toplevelHandles) ext_foreign_toplevel_handle_v1_send_closed(h);
    for (auto& s : st.sessions) {
      if (s.toplevel) st.stopSession(s);
    }
  });
}

}  // namespace vesk::backend
