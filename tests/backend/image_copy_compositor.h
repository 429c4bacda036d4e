#pragma once

// A compositor of the image-copy-capture protocols alone, scripted by the
// test: one output ("FAKE-1"), one toplevel (identifier "fake-toplevel",
// title "Fake", app id "fake.app"), both of a solid colour, wl_shm, the copy
// manager and both sources, the toplevel list. Its rules are those a
// client must cope with: a session announces its constraints (a size,
// XRGB8888) when made and again on resize(); a session's first copy is made
// at once, later ones only once the source changed since the last copy
// (change(), resize()); a copy into a buffer that does
// not fit the constraints in force fails with buffer_constraints, and a
// resize fails the copy in flight so; stop() ends every session (`stopped`,
// the copy in flight failed with `stopped`), closeToplevel() ends the
// toplevel (`closed`) and its sessions. Runs on a thread of its own; the
// scripting calls are handed to that thread and return once done.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vesk::backend {

class ImageCopyCompositor {
 public:
  ImageCopyCompositor(int width, int height, std::uint32_t rgb);
  ImageCopyCompositor(const ImageCopyCompositor&) = delete;
  ImageCopyCompositor& operator=(const ImageCopyCompositor&) = delete;
  ~ImageCopyCompositor();

  // The socket's absolute path, empty when it could not be made.
  const std::string& path() const { return path_; }

  // The sources show `rgb` from now; copies waiting for a change are made.
  void change(std::uint32_t rgb);
  // The sources become width x height: new constraints for every session.
  void resize(int width, int height);
  void stop();
  // Waits until some session has a copy waiting for a change; false on
  // timeout.
  bool waitForPendingCopy(std::chrono::milliseconds timeout);
  void closeToplevel();
  // Copies made (ready sent) and copies failed for their buffer, so far.
  int copiesMade() const { return made_.load(); }
  int copiesRefused() const { return refused_.load(); }

  struct State;

 private:
  // Runs `job` on the compositor's thread and waits for it.
  void onThread(const std::function<void(State&)>& job);

  std::string dir_;
  std::string path_;
  std::unique_ptr<State> state_;
  std::atomic<int> made_{0};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

}  // namespace vesk::backend
