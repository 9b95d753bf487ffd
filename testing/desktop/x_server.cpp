/*
 * Runs Xvfb and its optional helpers as child processes and reports readiness by what they do, not
 * by a fixed delay. The constructor creates a log, starts the server, reads its display number
 * from a pipe and connects; the helpers come afterwards because they need that name and
 * connection. spawn launches the processes, waitUntil polls for helper readiness and stopChild
 * ends them. The first step that fails stores its reason and leaves ok_ false, and the destructor
 * cleans up whatever was started.
 */
#include "testing/desktop/x_server.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace desktop_test {

IgnoreXErrors::IgnoreXErrors(Display* display) : display_(display) {
  // Errors of requests made before this scope still belong to the previous handler.
  XSync(display_, False);
  previous_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

IgnoreXErrors::~IgnoreXErrors() {
  XSync(display_, False);
  XSetErrorHandler(previous_);
}

namespace {

using Clock = std::chrono::steady_clock;

// The last non-empty line of a helper's log, to say why it failed.
std::string lastLogLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

bool exited(int pid) {
  int status = 0;
  // With WNOHANG the result is 0 while the child runs, so only an ended child matches its pid.
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Starts argv with its output appended to the log. With `keepFd` >= 0 that descriptor is passed to
// the child as descriptor 3 (and "3" must already be in argv where the program expects it).
int spawn(const std::string& display, const char* const argv[], const std::string& logPath, int keepFd) {
  // Close-on-exec keeps these descriptors out of the new program; the copies made by dup2 as 0, 1
  // and 2 stay open.
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string displayVariable = "DISPLAY=" + display;
  // Everything the child needs is prepared before fork: only system calls run after it.
  std::vector<std::string> environmentText;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The inherited DISPLAY is left out, so the child sees the given one or, for an empty name,
    // none at all.
    if (std::strncmp(*entry, "DISPLAY=", 8) != 0) environmentText.emplace_back(*entry);
  }
  if (!display.empty()) environmentText.push_back(displayVariable);
  std::vector<char*> environment;
  for (std::string& text : environmentText) environment.push_back(text.data());
  environment.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The helper dies with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come. A changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    if (devNull >= 0) dup2(devNull, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (keepFd >= 0) {
      if (keepFd != 3) dup2(keepFd, 3);
      // dup2 onto another number clears close-on-exec, but a descriptor that is already 3 isn't
      // copied and still has the flag.
      fcntl(3, F_SETFD, 0);
    }
    // Signals the test may block are unblocked for the helper.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(argv[0], const_cast<char* const*>(argv), environment.data());
    // Reached only when exec fails. The parent already has a valid pid by then and notices the
    // failure as an early exit.
    _exit(127);
  }
  if (log >= 0) close(log);
  if (devNull >= 0) close(devNull);
  return pid > 0 ? pid : -1;
}

// Polls `ready` until it holds or the limit passes; gives up early once the process `pid` (when
// above 0) has ended.
bool waitUntil(int pid, const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    if (pid > 0 && exited(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

bool selectionOwned(Display* display, const char* name) {
  return XGetSelectionOwner(display, XInternAtom(display, name, False)) != None;
}

bool windowManagerAnnounced(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                        &type, &format, &count, &after, &data);
  // A missing property also returns Success, but with type None and no items, so type and count
  // are checked as well.
  const bool found = status == Success && type == XA_WINDOW && count == 1;
  if (data != nullptr) XFree(data);
  return found;
}

// Whether a window manager frames a newly mapped window: it announces itself before it manages
// windows, so readiness is shown by a probe window being reparented.
bool managesWindows(Display* display) {
  XSetWindowAttributes attributes{};
  // Override-redirect stays off, so mapping the probe goes through the window manager, if there is
  // one.
  const Window probe = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, 0, &attributes);
  XMapWindow(display, probe);
  XSync(display, False);
  bool framed = false;
  // Half a second for this probe; the caller's polling can try again with a new one.
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  while (!framed && Clock::now() < deadline) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // An unframed window is a direct child of the root. A frame puts another window in between.
    if (XQueryTree(display, probe, &root, &parent, &children, &count) != 0) framed = parent != root;
    if (children != nullptr) XFree(children);
    if (!framed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XDestroyWindow(display, probe);
  XSync(display, False);
  return framed;
}

}  // namespace

int spawnX11Helper(const std::string& display, const char* const argv[], const std::string& logPath) {
  return spawn(display, argv, logPath, -1);
}

void stopChild(int pid) {
  if (pid <= 0) return;
  int status = 0;
  // A child that has already ended is reaped here without any signal.
  if (waitpid(pid, &status, WNOHANG) == pid) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  // SIGKILL can't be caught or ignored, so this wait may block without a limit.
  waitpid(pid, &status, 0);
}

XServer::XServer(XServerOptions options) : options_(options) {
  char logTemplate[] = "/tmp/corvel-xserver-XXXXXX";
  const int fd = mkstemp(logTemplate);
  if (fd < 0) {
    fail("no log file for the X server");
    return;
  }
  // Only the name is needed, as spawn opens the log anew for each child.
  close(fd);
  logPath_ = logTemplate;
  if (!startServer()) return;
  if (options_.compositor && !startCompositor()) return;
  if (options_.windowManager && !startWindowManager()) return;
  ok_ = true;
}

XServer::~XServer() {
  // Clients go before the server. Closing the connection after the server had gone would be a
  // fatal Xlib I/O error and end the test process.
  stopChild(compositorPid_);
  stopChild(windowManagerPid_);
  if (display_ != nullptr) XCloseDisplay(display_);
  stopChild(serverPid_);
  if (!logPath_.empty()) unlink(logPath_.c_str());
}

void XServer::fail(std::string reason) { whyNot_ = std::move(reason); }

bool XServer::startServer() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    fail("no pipe for Xvfb's display number");
    return false;
  }
  const std::string screen = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
  // Two of the trailing nulls are room for the optional pair below; the last one always ends the
  // list. With -noreset the server keeps its state when its last client leaves.
  const char* argv[] = {"Xvfb", "-displayfd", "3",          "-screen", "0",     screen.c_str(), "-nolisten",
                        "tcp",  "-noreset",   "+extension", "RANDR",   nullptr, nullptr,        nullptr};
  if (!options_.sharedMemory) {
    argv[11] = "-extension";
    argv[12] = "MIT-SHM";
  }
  serverPid_ = spawn("", argv, logPath_, ready[1]);
  // With the parent's write end closed, a server that dies early gives end of file, and the loop
  // below stops at once instead of after 20 seconds.
  close(ready[1]);
  if (serverPid_ < 0) {
    close(ready[0]);
    fail("Xvfb could not be started");
    return false;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, and only the newline shows that it is complete.
  while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd item{ready[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The deadline can pass between the two clock readings. A negative timeout would make poll
    // wait forever, so at least 1 ms is used.
    if (poll(&item, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) break;
    char buffer[16];
    const ssize_t got = read(ready[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    const std::string why = lastLogLine(logPath_);
    stopChild(serverPid_);
    serverPid_ = -1;
    fail("Xvfb did not start" + (why.empty() ? std::string() : ": " + why));
    return false;
  }
  // "12" and a newline become ":12".
  name_ = ":" + number.substr(0, number.find('\n'));
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) {
    fail("cannot connect to Xvfb on " + name_);
    return false;
  }
  return true;
}

bool XServer::startHelper(const char* const argv[], int& pid, const std::function<bool()>& ready) {
  // A helper that was already started is kept, so a second call starts no other process.
  if (pid > 0) return true;
  pid = spawn(name_, argv, logPath_, -1);
  if (pid < 0 || !waitUntil(pid, ready, std::chrono::seconds(10))) {
    stopChild(pid);
    // pid refers to the member, so -1 marks the helper as not running and lets a later call try
    // again.
    pid = -1;
    fail(std::string(argv[0]) + " did not start: " + lastLogLine(logPath_));
    return false;
  }
  return true;
}

bool XServer::startCompositor() {
  const char* argv[] = {"xcompmgr", "-n", nullptr};
  return startHelper(argv, compositorPid_, [&] { return selectionOwned(display_, "_NET_WM_CM_S0"); });
}

bool XServer::stopCompositor() {
  stopChild(compositorPid_);
  compositorPid_ = -1;
  // The process is already gone, so -1 turns off the early exit check. The server frees the
  // selection when it closes the dead client's connection.
  return waitUntil(
      -1, [&] { return !selectionOwned(display_, "_NET_WM_CM_S0"); }, std::chrono::seconds(5));
}

bool XServer::startWindowManager() {
  const char* argv[] = {"openbox", "--sm-disable", nullptr};
  // The cheap property check comes first, so no probe window is made before the announcement.
  return startHelper(argv, windowManagerPid_,
                     [&] { return windowManagerAnnounced(display_) && managesWindows(display_); });
}

void XServer::exportDisplay() const { setenv("DISPLAY", name_.c_str(), 1); }

}  // namespace desktop_test
