#pragma once
// Test support: a private X server for desktop tests. Xvfb is started on a display it finds free
// itself (-displayfd), optionally with a compositing manager (xcompmgr -n) or a window manager
// (openbox) on it; each is waited for until ready and stopped by its process id. A test skips with
// the reason when no server can be started:
//
//   desktop_test::XServer server;
//   if (!server.ok()) GTEST_SKIP() << server.whyNot();

#include <X11/Xlib.h>

#include <functional>
#include <string>

namespace desktop_test {

struct XServerOptions {
  int width = 1280;
  int height = 720;
  bool compositor = false;     // xcompmgr -n once the server is up
  bool windowManager = false;  // openbox once the server is up
  bool sharedMemory = true;    // false: the server runs without MIT-SHM, as a remote display
};

// While alive, X errors on the display are ignored instead of ending the process (Xlib's default):
// for reading windows of other clients, which may be destroyed between two requests. Requests
// made meanwhile fail quietly; the destructor syncs so every error of the scope is absorbed.
class IgnoreXErrors {
 public:
  explicit IgnoreXErrors(Display* display);
  ~IgnoreXErrors();
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

class XServer {
 public:
  explicit XServer(XServerOptions options = {});
  // Stops the compositor, the window manager and the server, each by its process id.
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // False when the server (or a helper asked for) could not be started; whyNot() says why.
  bool ok() const { return ok_; }
  const std::string& whyNot() const { return whyNot_; }

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  // The test's own connection to the server (open while ok()).
  Display* display() const { return display_; }
  int width() const { return options_.width; }
  int height() const { return options_.height; }

  // Starts or stops the compositing manager while the server runs; start waits until it owns the
  // compositing-manager selection, stop until the selection is free again. False on failure.
  bool startCompositor();
  bool stopCompositor();
  bool compositorRunning() const { return compositorPid_ > 0; }
  // Starts the window manager and waits until it announces itself on the root.
  bool startWindowManager();

  // Sets DISPLAY in this process's environment to this server (for code under test that opens
  // its own connection).
  void exportDisplay() const;

 private:
  bool startServer();
  // Starts a helper program on the server and waits until `ready` holds (ten seconds at most).
  bool startHelper(const char* const argv[], int& pid, const std::function<bool()>& ready);
  void fail(std::string reason);

  XServerOptions options_;
  bool ok_ = false;
  std::string whyNot_;
  std::string name_;
  std::string logPath_;
  Display* display_ = nullptr;
  int serverPid_ = -1;
  int compositorPid_ = -1;
  int windowManagerPid_ = -1;
};

// Starts `argv[0]` (looked up in PATH) with DISPLAY=`display`, output to `logPath` (appended);
// the child dies with the test process. Returns its pid, or -1.
int spawnX11Helper(const std::string& display, const char* const argv[], const std::string& logPath);
// Stops a child started here: SIGTERM, up to two seconds to end, then SIGKILL; reaps it.
void stopChild(int pid);

}  // namespace desktop_test
