/*
 * Collects received records under one mutex and lets other threads copy them out or wait for them.
 * add appends and then notifies, which makes the recorder's wait functions test their condition
 * again; queries return copies, so results stay valid after clear. waitForChange offers a similar
 * wait over a mutex and condition variable that the caller supplies.
 */
#include "testing/console_sim/recorder.h"

namespace sim {

bool waitForChange(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& done,
                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex);
  for (;;) {
    // Released so that done may lock the same mutex itself. It runs before the deadline check, so
    // a zero timeout still tests it once.
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A change made between done() and the relock sends its notification while nobody waits; the
    // 20 ms limit bounds that delay.
    changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Recorder::add(Received record) {
  {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  changed_.notify_all();
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::vector<Received> Recorder::all() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Received> Recorder::on(Transport transport, uint16_t localPort) const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const Received& r : records_) {
    if (r.transport == transport && r.localPort == localPort) out.push_back(r);
  }
  return out;
}

std::vector<uint8_t> Recorder::tcpStream(uint64_t connection) const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  for (const Received& r : records_) {
    if (r.transport == Transport::Tcp && r.connection == connection)
      out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  }
  return out;
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Received>&)>& done,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition runs with mutex_ held, so it must use the records passed in and not call back
  // into the recorder. Records already present count.
  return changed_.wait_for(lock, timeout, [&] { return done(records_); });
}

bool Recorder::waitForCount(Transport transport, uint16_t localPort, size_t count,
                            std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<Received>& records) {
        size_t n = 0;
        for (const Received& r : records) n += r.transport == transport && r.localPort == localPort;
        return n >= count;
      },
      timeout);
}

}  // namespace sim
