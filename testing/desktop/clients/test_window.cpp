// A small X client for the desktop capture tests: one window with a title, class, position, size
// and process id claim of the test's choosing, whose pixels encode a frame number: pixel (x, y)
// of frame n is blue = n mod 256, green = x mod 256, red = y mod 256. It prints "ready <window id>"
// once mapped and drawn, then takes one command a line on standard input, answering "ok" when the
// server has done it:
//   frame <n>        draw frame n
//   resize <w> <h>   resize (and draw the current frame at the new size)
//   move <x> <y>     move
//   unmap | map      hide or show
//   raise            put it on top
//   animate on|off   change the top-left 16 x 16 square to the next frame number's blue every
//                    half millisecond (small changes, more than a capture takes)
//   quit             destroy the window and end
//
// test_window --title T --class C --x X --y Y --width W --height H [--pid N] [--sharing N]
//             [--above] [--override] [--unmapped]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string title = "Test Window", windowClass = "TestWindow";
  int x = 0, y = 0, width = 320, height = 200;
  long pid = -1;
  bool above = false;
  bool overrideRedirect = false;
  long sharingType = -1;
};

Display* display = nullptr;
Window window = 0;
int width = 0, height = 0;
unsigned long frameNumber = 1;
bool animating = false;

void draw() {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      pixels[static_cast<std::size_t>(y) * width + x] =
          0xff000000u | (static_cast<std::uint32_t>(y & 0xff) << 16) |
          (static_cast<std::uint32_t>(x & 0xff) << 8) | static_cast<std::uint32_t>(frameNumber & 0xff);
  }
  XImage* image =
      XCreateImage(display, DefaultVisual(display, 0), static_cast<unsigned>(DefaultDepth(display, 0)),
                   ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                   static_cast<unsigned>(height), 32, 0);
  XPutImage(display, window, DefaultGC(display, 0), image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  image->data = nullptr;
  XDestroyImage(image);
}

// Handles what the server sent; repaints on exposure.
void pump() {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose && event.xexpose.count == 0) draw();
    if (event.type == ConfigureNotify) {
      width = event.xconfigure.width;
      height = event.xconfigure.height;
    }
  }
}

void waitFor(int type) {
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ConfigureNotify) {
      width = event.xconfigure.width;
      height = event.xconfigure.height;
    }
    if (event.type == type) return;
  }
}

// One command; false at "quit".
bool handle(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "quit") return false;
  if (command == "frame") {
    words >> frameNumber;
    draw();
  } else if (command == "resize") {
    int w = 0, h = 0;
    words >> w >> h;
    XResizeWindow(display, window, static_cast<unsigned>(w), static_cast<unsigned>(h));
    waitFor(ConfigureNotify);
    width = w, height = h;
    draw();
  } else if (command == "move") {
    int x = 0, y = 0;
    words >> x >> y;
    XMoveWindow(display, window, x, y);
  } else if (command == "unmap") {
    XUnmapWindow(display, window);
    waitFor(UnmapNotify);
  } else if (command == "map") {
    XMapWindow(display, window);
    waitFor(MapNotify);
    draw();
  } else if (command == "raise") {
    XRaiseWindow(display, window);
  } else if (command == "animate") {
    std::string mode;
    words >> mode;
    animating = mode == "on";
  }
  XSync(display, False);
  pump();
  XSync(display, False);
  std::printf("ok\n");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool unmapped = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--above" || key == "--override" || key == "--unmapped") {
      options.above |= key == "--above";
      options.overrideRedirect |= key == "--override";
      unmapped |= key == "--unmapped";
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (key == "--title") options.title = value;
    if (key == "--class") options.windowClass = value;
    if (key == "--x") options.x = std::atoi(value.c_str());
    if (key == "--y") options.y = std::atoi(value.c_str());
    if (key == "--width") options.width = std::atoi(value.c_str());
    if (key == "--height") options.height = std::atoi(value.c_str());
    if (key == "--pid") options.pid = std::atol(value.c_str());
    if (key == "--sharing") options.sharingType = std::atol(value.c_str());
  }
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "test_window: no display\n");
    return 1;
  }
  width = options.width, height = options.height;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, 0);
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  attributes.override_redirect = options.overrideRedirect ? True : False;
  window =
      XCreateWindow(display, DefaultRootWindow(display), options.x, options.y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes);
  XSizeHints hints{};
  hints.flags = PPosition | USPosition;
  hints.x = options.x, hints.y = options.y;
  XSetWMNormalHints(display, window, &hints);
  XStoreName(display, window, "legacy name");
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(options.title.data()),
                  static_cast<int>(options.title.size()));
  std::string classHint = options.windowClass + '\0' + options.windowClass + '\0';
  XChangeProperty(display, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(classHint.data()),
                  static_cast<int>(classHint.size()));
  const long pid = options.pid >= 0 ? options.pid : static_cast<long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  if (options.above) {
    const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&above), 1);
  }
  if (options.sharingType >= 0) {
    XChangeProperty(display, window, XInternAtom(display, "_TESSAVANE_SHARING_TYPE", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&options.sharingType), 1);
  }
  if (!unmapped) {
    XMapWindow(display, window);
    waitFor(MapNotify);
    draw();
  }
  XSync(display, False);
  std::printf("ready %lu\n", static_cast<unsigned long>(window));
  std::fflush(stdout);

  // Input lines and the server's events (repaints) are served as they come.
  std::string pending;
  bool quit = false;
  while (!quit) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    pump();
    XFlush(display);
    if (animating) {
      ++frameNumber;
      XSetForeground(display, DefaultGC(display, 0), 0xff000000u | (frameNumber & 0xff));
      XFillRectangle(display, window, DefaultGC(display, 0), 0, 0, 16, 16);
      XSync(display, False);
    }
    // While animating, a change every half millisecond: more than any capture takes, yet the
    // server is left to others in between.
    const timespec halfMillisecond{0, 500'000};
    if (::ppoll(fds, 2, animating ? &halfMillisecond : nullptr, nullptr) < 0) continue;
    pump();
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      quit = !handle(line);
    }
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
