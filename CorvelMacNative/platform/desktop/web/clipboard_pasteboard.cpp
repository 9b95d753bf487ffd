/*
 * Puts text on the default display's GTK clipboard, reads it back, and keeps a count that shows
 * when the contents changed. Reads, writes and count queries all go through clipboard(), which
 * checks the thread and connects the owner-change signal when it first sees the clipboard. Our own
 * changes and that signal raise the same count.
 */
#include "CorvelMacNative/platform/desktop/web/clipboard_pasteboard.h"

#include <gtk/gtk.h>

#include "CorvelMacNative/platform/api/runloop/main_thread.h"

namespace platform::desktop {

namespace {

class ClipboardPasteboard final : public Pasteboard {
 public:
  std::int64_t clearContents() override {
    if (GtkClipboard* board = clipboard()) gtk_clipboard_clear(board);
    return ++changeCount_;
  }

  bool setString(const std::string& text) override {
    GtkClipboard* board = clipboard();
    if (board == nullptr) return false;
    gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
    ++changeCount_;
    return true;
  }

  std::optional<std::string> string() const override {
    GtkClipboard* board = clipboard();
    if (board == nullptr) return std::nullopt;
    // GTK runs the main loop while it waits for the owner's answer, so other callbacks may run
    // before this returns.
    gchar* text = gtk_clipboard_wait_for_text(board);
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

  std::int64_t changeCount() const override {
    // Called for its side effect: until the signal is connected, changes by other clients go
    // uncounted.
    clipboard();
    return changeCount_;
  }

 private:
  GtkClipboard* clipboard() const {
    CORVEL_ASSERT_MAIN_THREAD();
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;
    GtkClipboard* board = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (board != watched_) {
      watched_ = board;
      g_signal_connect(board, "owner-change", G_CALLBACK(ownerChanged),
                       const_cast<ClipboardPasteboard*>(this));
    }
    return board;
  }

  static void ownerChanged(GtkClipboard*, GdkEvent*, gpointer self) {
    ++static_cast<ClipboardPasteboard*>(self)->changeCount_;
  }

  mutable GtkClipboard* watched_ = nullptr;
  mutable std::int64_t changeCount_ = 0;
};

}  // namespace

Pasteboard& clipboardPasteboard() {
  static ClipboardPasteboard pasteboard;
  return pasteboard;
}

}  // namespace platform::desktop
