// The pasteboard as the X CLIPBOARD selection: what we put there another X client reads, and what
// another client owns we read.
#include "CorvelMacNative/tests/desktop_web/web_test_fixture.h"

#include <X11/Xatom.h>

#include <atomic>
#include <thread>

namespace {

// Another X client: asks the CLIPBOARD owner for UTF-8 text, on a connection of its own.
std::optional<std::string> readClipboardElsewhere(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) return std::nullopt;
  // The window is never mapped. It serves as the requestor, holding the property the owner writes
  // to and receiving the SelectionNotify.
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "CORVEL_TEST_PASTE", False);
  XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
  XFlush(display);
  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polling instead of blocking in XNextEvent keeps the deadline in force when the owner never
  // answers.
  while (std::chrono::steady_clock::now() < deadline) {
    if (XPending(display) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    // No property means that the owner refused the conversion or that nobody owns the selection;
    // the result stays nullopt.
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so up to 4 MiB are read. True deletes the property once it
    // has been read to its end, which tells the owner that the text was taken.
    if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      text = std::string(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    break;
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

// Another X client owning CLIPBOARD with a text, answering requests until told to stop.
class ClipboardOwner {
 public:
  // XSync makes sure the server has handled the ownership request before the constructor returns,
  // so a reader can ask at once. The thread starts last, because serve uses the connection and the
  // atoms set above it.
  ClipboardOwner(const std::string& displayName, std::string text) : text_(std::move(text)) {
    display_ = XOpenDisplay(displayName.c_str());
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the window and connection go, since serve uses both; it looks at
  // the flag at least every 5 ms while idle. Destroying the window also gives up the selection.
  ~ClipboardOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

 private:
  void serve() {
    while (!stop_) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent& request = event.xselectionrequest;
      // The reply repeats the request's fields so that the requestor can match it. Its property is
      // changed to None below for a target that is not offered.
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = request.requestor;
      reply.selection = request.selection;
      reply.target = request.target;
      reply.time = request.time;
      reply.property = request.property;
      if (request.target == targets_) {
        // Xlib takes format 32 data as an array of longs, whatever their size in memory, and Atom
        // is such a long, so the array can be passed as it is.
        Atom offered[] = {utf8_, targets_};
        XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 2);
      } else if (request.target == utf8_) {
        // The text is written before the notification goes out, as the requestor reads the
        // property as soon as it is notified. With format 8 the length is in bytes: 14 for "from
        // elsewhere".
        XChangeProperty(display_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      } else {
        reply.property = None;
      }
      // With an empty event mask the event goes to the client that created the requestor window,
      // whatever events it selected.
      XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(display_);
    }
  }

  std::string text_;
  Display* display_ = nullptr;
  ::Window window_ = 0;
  Atom clipboard_ = None, utf8_ = None, targets_ = None;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ClipboardPasteboard : public web_test::WebFixture {};

TEST_F(ClipboardPasteboard, OurStringIsReadByAnotherClientAndTheirsByUs) {
  platform::Pasteboard& pasteboard = platform::desktop::clipboardPasteboard();
  const std::int64_t before = pasteboard.changeCount();
  pasteboard.clearContents();
  ASSERT_TRUE(pasteboard.setString("Bản dịch: “xin chào” 123"));
  EXPECT_GT(pasteboard.changeCount(), before);

  std::optional<std::string> read;
  std::atomic<bool> done{false};
  // The read runs on a thread of its own because this one has to keep the loop going to answer the
  // request; reading here would leave the request waiting.
  std::thread reader([&] {
    read = readClipboardElsewhere(server_->name());
    done = true;
  });
  const bool finished = web_test::pumpUntil([&] { return done.load(); });
  // Joined before the assertion, which returns from the test on failure: destroying a thread that
  // is still joinable ends the process. The reader gives up waiting after ten seconds.
  reader.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(read, "Bản dịch: “xin chào” 123");

  const std::int64_t ours = pasteboard.changeCount();
  {
    // The owner has to live through both checks, since its thread supplies the text while this one
    // is inside string(). The change count is then awaited with the loop running.
    ClipboardOwner other(server_->name(), "from elsewhere");
    EXPECT_EQ(pasteboard.string(), "from elsewhere");
    EXPECT_TRUE(web_test::pumpUntil([&] { return pasteboard.changeCount() > ours; }));
  }
}

}  // namespace
