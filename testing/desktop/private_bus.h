#pragma once
// Test support: a private D-Bus message bus (dbus-daemon with the session bus's rules) on a socket
// in a folder of its own, started and stopped by process id, for fake desktop services.
//
//   desktop_test::PrivateBus bus;
//   if (!bus.ok()) GTEST_SKIP() << bus.whyNot();

#include <string>

namespace desktop_test {

class PrivateBus {
 public:
  PrivateBus();
  // Stops the daemon by its process id and removes its folder.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& whyNot() const { return whyNot_; }
  // The bus's address ("unix:path=...").
  const std::string& address() const { return address_; }

 private:
  std::string folder_;
  std::string address_;
  std::string whyNot_;
  int pid_ = -1;
};

}  // namespace desktop_test
