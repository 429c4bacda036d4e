#include "platform/x11/capture_resources.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace vesk::platform::x11 {

Result<ShmSegment> ShmSegment::create(xcb_connection_t* c, std::size_t bytes) {
  const int shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmid < 0) {
    return base::unexpected(Error{std::string("cannot create a shared memory segment: ") + std::strerror(errno)});
  }
  void* addr = ::shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    ::shmctl(shmid, IPC_RMID, nullptr);
    return base::unexpected(Error{std::string("cannot attach a shared memory segment: ") + std::strerror(err)});
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  const auto failure = checkRequest(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(shmid), 0));
  // Both sides are attached now (or the server never will be): the segment
  // lives on only as long as the attachments.
  ::shmctl(shmid, IPC_RMID, nullptr);
  if (failure) {
    ::shmdt(addr);
    if (failure->connectionLost()) return base::unexpected(connectionLostError());
    return base::unexpected(
        Error{"the X server cannot attach shared memory (error " + std::to_string(failure->code) + ")"});
  }
  ShmSegment s;
  s.c_ = c;
  s.seg_ = seg;
  s.addr_ = addr;
  s.size_ = bytes;
  return s;
}

ShmSegment::ShmSegment(ShmSegment&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)),
      seg_(std::exchange(o.seg_, 0)),
      addr_(std::exchange(o.addr_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

ShmSegment& ShmSegment::operator=(ShmSegment&& o) noexcept {
  if (this != &o) {
    reset();
    c_ = std::exchange(o.c_, nullptr);
    seg_ = std::exchange(o.seg_, 0);
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

ShmSegment::~ShmSegment() { reset(); }

void ShmSegment::reset() {
  if (addr_ != nullptr) {
    // Waits for the server's detach, so the segment is gone once this returns
    // (a round trip, but only when a stream ends or the source grows).
    checkRequest(c_, xcb_shm_detach_checked(c_, seg_));
    ::shmdt(addr_);
  }
  c_ = nullptr;
  seg_ = 0;
  addr_ = nullptr;
  size_ = 0;
}

}  // namespace vesk::platform::x11
