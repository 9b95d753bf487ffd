#pragma once
// Test support for the video frame region: a unique region name and wake socket per test, set in
// the environment for the code under test, and a raw view of the region that reads fields at
// their byte offsets (independently of the layout struct) to check what a peer would see.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/test_support/temp_folder.h"

namespace video_region_test {

inline constexpr uint64_t kRegionBytes = 132'726'784;
inline constexpr uint64_t kSlotBytes = 33'177'600;
inline constexpr uint64_t kFirstSlot = 16'384;

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { hadOld_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// A fresh region name, removed again at the end of the test.
inline std::string uniqueRegionName() {
  static std::atomic<int> counter = 0;
  return "/tvt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

class ScopedRegionName {
 public:
  explicit ScopedRegionName(std::string name = uniqueRegionName())
      : name_(std::move(name)), env_("CORVEL_VIDEO_SHM_PATH", name_) {
    ::shm_unlink(name_.c_str());
  }
  ~ScopedRegionName() { ::shm_unlink(name_.c_str()); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  ScopedEnv env_;
};

// Maps an existing region object directly, as a peer process would.
class RawRegion {
 public:
  explicit RawRegion(const std::string& name) {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && uint64_t(info.st_size) >= kRegionBytes) {
      void* mapping = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapping != MAP_FAILED) base_ = static_cast<uint8_t*>(mapping);
    }
    ::close(fd);
  }
  ~RawRegion() {
    if (base_) ::munmap(base_, kRegionBytes);
  }
  RawRegion(const RawRegion&) = delete;
  RawRegion& operator=(const RawRegion&) = delete;

  bool ok() const { return base_ != nullptr; }
  uint8_t* base() const { return base_; }
  uint8_t* slot(int i) const { return base_ + kFirstSlot + uint64_t(i) * kSlotBytes; }

  template <typename T>
  T at(uint64_t offset) const {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(base_ + offset)).load(std::memory_order_acquire);
  }
  template <typename T>
  void set(uint64_t offset, T value) const {
    std::atomic_ref<T>(*reinterpret_cast<T*>(base_ + offset)).store(value, std::memory_order_seq_cst);
  }
  uint32_t u32(uint64_t offset) const { return at<uint32_t>(offset); }
  uint64_t u64(uint64_t offset) const { return at<uint64_t>(offset); }
  int64_t i64(uint64_t offset) const { return at<int64_t>(offset); }

 private:
  uint8_t* base_ = nullptr;
};

// Header offsets as a peer reads them.
namespace offset {
inline constexpr uint64_t magic = 0, version = 4, publishSeq = 8, latestSlot = 16, latestWidth = 20,
                          latestHeight = 24, latestBytesPerRow = 28, publishTimeMs = 32, sourceMode = 40,
                          requestedSharpness = 44, readerPinMask = 192, writingSlot = 196,
                          pinMaskTimeMs = 200;
constexpr uint64_t slotGeometry(int i) { return 48 + 12 * uint64_t(i); }
constexpr uint64_t slotFormat(int i) { return 96 + 16 * uint64_t(i); }
constexpr uint64_t slotSeq(int i) { return 160 + 8 * uint64_t(i); }
}  // namespace offset

// A bound datagram socket at a fresh path, named in CORVEL_VIDEO_WAKE_SOCK; counts the wakes.
class WakeReceiver {
 public:
  WakeReceiver() {
    if (!dir_.ok()) return;
    path_ = dir_.file("w.sock");
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    ::setenv("CORVEL_VIDEO_WAKE_SOCK", path_.c_str(), 1);
  }
  ~WakeReceiver() {
    ::unsetenv("CORVEL_VIDEO_WAKE_SOCK");
    if (fd_ >= 0) ::close(fd_);
  }
  WakeReceiver(const WakeReceiver&) = delete;
  WakeReceiver& operator=(const WakeReceiver&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Every datagram waiting now, one entry per datagram holding its bytes.
  std::vector<std::string> drain() const {
    std::vector<std::string> received;
    char buffer[16];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;)
      received.emplace_back(buffer, size_t(n));
    return received;
  }

 private:
  test_support::TempFolder dir_;  // removed with the socket in it, after the socket is closed
  std::string path_;
  int fd_ = -1;
};

}  // namespace video_region_test
