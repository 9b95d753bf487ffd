// Page dialogs and file panels on a private X server (with a window manager, so each dialog takes
// the keyboard): what the GTK dialog shows, what Return and Escape answer in the page, sub-frames
// answered without a dialog, and a save panel typed into.
#include "CorvelMacNative/tests/desktop_web/web_test_fixture.h"

#include <gdk/gdkx.h>

#include "CorvelMacNative/platform/api/text/file_url.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/dialogs.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "testing/desktop/x_input.h"
#include "testing/test_support/temp_folder.h"

namespace {

using platform::FrameInfo;
using platform::WebView;
using web_test::pumpUntil;

// The page's alert and confirmation as the Studio window asks them.
class StudioLikeDialogs final : public platform::UiDelegate {
 public:
  // Keeps a reference to the application and does not own it, so the application must exist for as
  // long as a page can still ask this delegate anything.
  explicit StudioLikeDialogs(platform::Application& app) : app_(app) {}
  void runJavaScriptAlertPanel(WebView&, const std::string& message, const FrameInfo& frame,
                               std::function<void()> completion) override {
    // Recorded before the frame is looked at, so a sub-frame's request leaves a trace here even
    // though it gets no dialog.
    asked.push_back({"alert", message, frame.isMainFrame});
    if (frame.isMainFrame) {
      platform::Alert alert;
      alert.messageText = "Tessavane";
      alert.informativeText = message;
      alert.addButton("OK");
      // Blocks in a nested main loop until a button or key answers. The completion runs only
      // afterwards, so the page's alert() does not return while the dialog is up.
      alert.runModal(app_);
    }
    completion();
  }
  void runJavaScriptConfirmPanel(WebView&, const std::string& message, const FrameInfo& frame,
                                 std::function<void(bool)> completion) override {
    asked.push_back({"confirm", message, frame.isMainFrame});
    // A sub-frame's question counts as declined at once, with no dialog.
    if (!frame.isMainFrame) return completion(false);
    platform::Alert alert;
    alert.messageText = "Tessavane";
    alert.informativeText = message;
    alert.addButton("Đồng ý");
    alert.addButton("Hủy");
    // Only the first button counts as yes; whatever else ends the dialog, Escape included, answers
    // false.
    completion(alert.runModal(app_) == platform::kAlertFirstButton);
  }
  void runOpenPanel(WebView&, const platform::OpenPanelParameters&, const FrameInfo& frame,
                    std::function<void(std::optional<std::vector<platform::Url>>)> completion) override {
    asked.push_back({"open", "", frame.isMainFrame});
    // No files for either kind of frame: the tests only need to know that the request came, so no
    // chooser has to be driven.
    completion(std::nullopt);
  }

  struct Asked {
    std::string kind;
    std::string message;
    bool mainFrame;
  };
  // Nothing clears this during a test, so its size counts each request since SetUp: two
  // confirmations in one test leave two entries.
  std::vector<Asked> asked;

 private:
  platform::Application& app_;
};

// What a dialog showed.
struct Shown {
  std::string title;
  std::string text;
  std::string secondary;
  std::vector<std::string> buttons;
  // Borrowed, and meant only for comparing with a known window.
  GtkWindow* transientFor = nullptr;
};

// Labels come in the order of the action area's children, which lets a test compare button order
// as well as wording. GTK 3 marks the action area deprecated, hence the silenced warnings.
std::vector<std::string> buttonLabels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* item = children; item != nullptr; item = item->next) {
    if (GTK_IS_BUTTON(item->data)) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(item->data)));
  }
  // Frees the list alone; the buttons still belong to the dialog.
  g_list_free(children);
  return labels;
}

// Answers the next dialog from inside its modal loop: once a GtkDialog is shown and has the
// keyboard, records what it shows, then `act` types into it through XTest.
class DialogDriver {
 public:
  // Must be constructed before the call that opens the dialog, since that call may not return
  // until the dialog is answered. The 30 ms timer then fires inside the dialog's own loop, on the
  // same thread.
  DialogDriver(Display* display, std::function<void(desktop_test::XInput&)> act)
      : input_(display), act_(std::move(act)) {
    source_ = g_timeout_add(30, &DialogDriver::tick, this);
  }
  ~DialogDriver() {
    // GLib holds a bare pointer to this object, so a timer still pending has to go with it. Zero
    // means the timer has already ended itself, and removing it a second time would make GLib
    // complain.
    if (source_ != 0) g_source_remove(source_);
  }
  std::optional<Shown> shown;

 private:
  static gboolean tick(gpointer self) { return static_cast<DialogDriver*>(self)->check(); }
  gboolean check() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
      // Being mapped is not enough: XTest keys go to whichever window has the focus, so typing
      // before the dialog is active would land elsewhere.
      if (GTK_IS_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)) &&
          gtk_window_is_active(GTK_WINDOW(item->data))) {
        dialog = GTK_WIDGET(item->data);
      }
    }
    g_list_free(windows);
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    Shown seen;
    if (const char* title = gtk_window_get_title(GTK_WINDOW(dialog))) seen.title = title;
    // A file chooser is a GtkDialog but not a message dialog, so for a save panel both texts stay
    // empty and only title, buttons and parent are filled in.
    if (GTK_IS_MESSAGE_DIALOG(dialog)) {
      gchar* text = nullptr;
      gchar* secondary = nullptr;
      // g_object_get hands back copies that must be freed, and null for a text that is unset,
      // which a std::string cannot be built from.
      g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
      seen.text = text != nullptr ? text : "";
      seen.secondary = secondary != nullptr ? secondary : "";
      g_free(text);
      g_free(secondary);
    }
    seen.buttons = buttonLabels(dialog);
    seen.transientFor = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    shown = seen;
    // Cleared before the keys are sent, because returning G_SOURCE_REMOVE ends the timer. One
    // driver therefore answers one dialog, and each further dialog needs a new one.
    source_ = 0;
    act_(input_);
    return G_SOURCE_REMOVE;
  }

  desktop_test::XInput input_;
  std::function<void(desktop_test::XInput&)> act_;
  guint source_ = 0;
};

class GtkDialogs : public web_test::WebFixture {
 protected:
  void SetUp() override {
    web_test::WebFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before going on.
    if (IsSkipped()) return;
    app_ = std::make_unique<platform::Application>(platform::MainQueue::shared());
    dialogs_ = std::make_shared<StudioLikeDialogs>(*app_);
  }
  void TearDown() override {
    // The base goes first, while the application that the delegate refers to still exists.
    web_test::WebFixture::TearDown();
    app_.reset();
  }

  std::shared_ptr<WebView> studioPage(const std::string& body) {
    local_.serve("/", "<!doctype html><body>" + body + "</body>");
    auto view = showView();
    // Set before the load, so a dialog raised by a script during loading already finds the
    // delegate.
    view->setUiDelegate(dialogs_);
    EXPECT_TRUE(loadAndWait(*view, local_.url("/")));
    return view;
  }

  std::unique_ptr<platform::Application> app_;
  std::shared_ptr<StudioLikeDialogs> dialogs_;
};

TEST_F(GtkDialogs, APageConfirmationShowsItsTextsAndButtonsReturnConfirmsEscapeDeclines) {
  auto view = studioPage("<p>page</p>");
  struct Case {
    KeySym key;
    bool answer;
  };
  for (const Case& c : {Case{XK_Return, true}, Case{XK_Escape, false}}) {
    // Made anew for each key, as a driver is spent after one dialog.
    DialogDriver driver(server_->display(), [&](desktop_test::XInput& input) { input.tap(c.key); });
    EXPECT_EQ(evaluate(*view, "confirm('Xoá bản dịch này?')"), c.answer) << XKeysymToString(c.key);
    ASSERT_TRUE(driver.shown);
    EXPECT_EQ(driver.shown->text, "Tessavane");
    EXPECT_EQ(driver.shown->secondary, "Xoá bản dịch này?");
    EXPECT_EQ(driver.shown->buttons, (std::vector<std::string>{"Đồng ý", "Hủy"}));
  }
  ASSERT_EQ(dialogs_->asked.size(), 2u);
  EXPECT_TRUE(dialogs_->asked[0].mainFrame);
}

TEST_F(GtkDialogs, APageAlertShowsItsMessageAndReturnsOnReturn) {
  auto view = studioPage("<p>page</p>");
  DialogDriver driver(server_->display(), [](desktop_test::XInput& input) { input.tap(XK_Return); });
  // The value after the alert shows that the script resumed once Return closed the dialog.
  EXPECT_EQ(evaluate(*view, "alert('Đã lưu'); 'after'"), "after");
  ASSERT_TRUE(driver.shown);
  EXPECT_EQ(driver.shown->text, "Tessavane");
  EXPECT_EQ(driver.shown->secondary, "Đã lưu");
  EXPECT_EQ(driver.shown->buttons, std::vector<std::string>{"OK"});
}

TEST_F(GtkDialogs, SubFrameDialogsAndFileInputsAreAnsweredWithoutADialog) {
  auto log = std::make_shared<web_test::MessageLog>();
  // The frame's script posts its message only after alert, confirm and prompt have all returned,
  // so the arrival of "answers" proves that none of them is left waiting.
  foreign_.serve(
      "/frame",
      "<!doctype html><input type=file id=f style='position:absolute;left:0;top:0;width:200px;height:100px'>"
      "<script>alert('sub alert');"
      "window.webkit.messageHandlers.log.postMessage({kind: 'answers', confirm: confirm('sub?'),"
      " prompt: prompt('name?')});</script>");
  // The frame's input covers x 0 to 200 and the main page's x 400 to 600, both y 0 to 100, so
  // clicks at (50, 50) and (450, 50) hit one each.
  local_.serve("/",
               "<!doctype html><body style='margin:0'><iframe src='" + foreign_.url("/frame") +
                   "' style='position:absolute;left:0;top:0;width:300px;height:200px;border:0'></iframe>"
                   "<input type=file style='position:absolute;left:400px;top:0;width:200px;height:100px'>"
                   "</body>");
  platform::WebViewConfiguration configuration;
  configuration.userContentController->addScriptMessageHandler(log, "log");
  auto view = showView(configuration);
  view->setUiDelegate(dialogs_);
  ASSERT_TRUE(loadAndWait(*view, local_.url("/")));
  ASSERT_TRUE(pumpUntil([&] { return log->find("answers") != nullptr; }));
  EXPECT_EQ(log->find("answers")->body["confirm"], false);
  EXPECT_EQ(log->find("answers")->body["prompt"], nullptr);

  // A click on the sub-frame's file input opens no chooser; one on the main frame's reaches the
  // delegate as the main frame's.
  GdkWindow* gdkWindow = gtk_widget_get_window(platform::desktop::webKitWidget(*view));
  int x = 0, y = 0;
  // XTest clicks in root coordinates, so the page's offsets are added to the widget's origin on
  // the screen.
  gdk_window_get_origin(gdkWindow, &x, &y);
  desktop_test::XInput input(server_->display());
  input.click(x + 50, y + 50);
  // Under load a click can come before the page takes input: the main frame's is repeated, a
  // second apart, until one reaches the delegate.
  bool asked = false;
  for (int attempt = 0; attempt < 20 && !asked; ++attempt) {
    input.click(x + 450, y + 50);
    asked = pumpUntil([&] { return !dialogs_->asked.empty(); }, 1000);
  }
  ASSERT_TRUE(asked);
  // The condition never holds, so this just runs the loop for 300 ms, giving a late request from
  // the sub-frame time to be recorded before the check.
  pumpUntil([] { return false; }, 300);
  for (const auto& ask : dialogs_->asked) {
    // An "alert" or "confirm" entry would fail here too: the sub-frame's script dialogs must be
    // answered before they reach the delegate.
    EXPECT_EQ(ask.kind, "open");
    EXPECT_TRUE(ask.mainFrame) << "the sub-frame's input opened a chooser";
  }
}

TEST_F(GtkDialogs, ASavePanelSheetTakesATypedNameOnReturnAndCancelsOnEscape) {
  test_support::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  platform::Window window(*app_, {0, 0, 400, 300}, 0);
  GtkWidget* native = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(native);
  windows_.push_back(native);
  // Ties the platform window to a plain GTK window made here, so the panel has a real parent to
  // attach to.
  platform::desktop::setDialogParentLookup(
      [&](platform::Window& asked) { return &asked == &window ? GTK_WINDOW(native) : nullptr; });

  struct Case {
    std::function<void(desktop_test::XInput&)> type;
    int response;
    std::string path;
  };
  const std::vector<Case> cases = {
      {[](desktop_test::XInput& input) {
         // Selects the whole proposed name, so the typed "notes.txt" replaces "export.txt" instead
         // of adding to it.
         input.tap(XK_a, {XK_Control_L});
         for (KeySym key : {XK_n, XK_o, XK_t, XK_e, XK_s, XK_period, XK_t, XK_x, XK_t}) input.tap(key);
         input.tap(XK_Return);
       },
       platform::kPanelOk, folder.file("notes.txt")},
      {[](desktop_test::XInput& input) { input.tap(XK_Escape); }, platform::kPanelCancel, ""},
  };
  for (const Case& c : cases) {
    platform::SavePanel panel;
    panel.title = "Lưu tệp";
    panel.nameFieldValue = "export.txt";
    panel.directory = folder.path();
    panel.canCreateDirectories = true;
    DialogDriver driver(server_->display(), c.type);
    std::optional<int> response;
    // The answer arrives through the callback, so the loop is pumped until it is set; the driver's
    // timer runs in that same loop.
    panel.beginSheetModal(window, [&](int answer) { response = answer; });
    ASSERT_TRUE(pumpUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, c.response);
    ASSERT_TRUE(driver.shown);
    EXPECT_EQ(driver.shown->title, "Lưu tệp");
    EXPECT_EQ(driver.shown->transientFor, GTK_WINDOW(native));
    // An empty path marks the cancelled case, in which the panel must offer no URL at all.
    if (c.path.empty()) {
      EXPECT_FALSE(panel.url());
    } else {
      ASSERT_TRUE(panel.url());
      EXPECT_EQ(platform::filePathOfUrl(*panel.url()), c.path);
    }
  }
  // The lookup refers to this test's locals, so it must not outlive them.
  platform::desktop::setDialogParentLookup(nullptr);
}

}  // namespace
