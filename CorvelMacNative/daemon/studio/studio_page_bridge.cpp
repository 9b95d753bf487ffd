// The Studio page's dialogs and the host's file commands.
#include <filesystem>
#include <memory>
#include <system_error>

#include "CorvelMacNative/daemon/commands/host_event.h"
#include "CorvelMacNative/daemon/studio/studio_app_delegate.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/system/workspace.h"
#include "CorvelMacNative/platform/api/text/file_url.h"
#include "CorvelMacNative/platform/api/windows/dialogs.h"

namespace studio {

namespace {

// Heading of the page's alerts and confirmations; the page's own message goes in the text below
// it.
constexpr char kProductName[] = "Tessavane";

}  // namespace

// Every path ends in one event carrying reqId, so the host can match the answer to its request.
// With a visible Studio window the method returns while the sheet is still open and the event
// follows later; otherwise the event is sent before it returns.
void StudioAppDelegate::presentSaveFilePanel(std::int64_t reqId, const std::string& defaultName,
                                             const std::string& title, const std::string& directory) {
  CORVEL_ASSERT_MAIN_THREAD();
  auto panel = std::make_shared<platform::SavePanel>();
  panel->title = title;
  panel->canCreateDirectories = true;
  panel->extensionHidden = false;
  panel->nameFieldValue = defaultName;
  std::error_code error;
  // The error_code overload makes a directory that cannot be examined count as absent instead of
  // throwing; the panel then keeps its own starting directory.
  if (!directory.empty() && std::filesystem::is_directory(directory, error)) panel->directory = directory;

  // Reports the answer; the host writes the file.
  const auto finish = [reqId, panel](int response) {
    // Stays empty on cancel, and also when the chosen address gives no file path. In that second
    // case "cancelled" is still false, so the two fields say different things.
    std::string path;
    if (response == platform::kPanelOk && panel->url())
      path = platform::filePathOfUrl(*panel->url()).value_or("");
    commands::emitEvent({{"event", "save_file_panel_done"},
                         {"reqId", reqId},
                         {"path", path},
                         {"cancelled", response != platform::kPanelOk}});
  };

  // The request comes from the host, so another application may be in front at this moment.
  application_.activate(/*ignoringOtherApps=*/true);
  if (mainWindow && mainWindow->isVisible()) {
    mainWindow->makeKeyAndOrderFront();
    panel->beginSheetModal(*mainWindow, finish);
    return;
  }
  finish(panel->runModal(application_));
}

void StudioAppDelegate::runJavaScriptAlertPanel(platform::WebView&, const std::string& message,
                                                const platform::FrameInfo& frame,
                                                std::function<void()> completion) {
  if (frame.isMainFrame) {
    platform::Alert alert;
    alert.messageText = kProductName;
    alert.informativeText = message;
    alert.addButton("OK");
    alert.runModal(application_);
  }
  // Runs for sub-frames too: the page's script stays blocked in alert() until the completion is
  // called.
  completion();
}

void StudioAppDelegate::runJavaScriptConfirmPanel(platform::WebView&, const std::string& message,
                                                  const platform::FrameInfo& frame,
                                                  std::function<void(bool)> completion) {
  if (!frame.isMainFrame) {
    completion(false);
    return;
  }
  platform::Alert alert;
  alert.messageText = kProductName;
  alert.informativeText = message;
  // Button order carries the meaning: the first one added is the one compared with
  // kAlertFirstButton below, so swapping the two would turn a refusal into consent.
  alert.addButton("Đồng ý");
  alert.addButton("Hủy");
  completion(alert.runModal(application_) == platform::kAlertFirstButton);
}

// The completion is called once on each path, with no value for a refusal or a cancel and with the
// chosen addresses otherwise.
void StudioAppDelegate::runOpenPanel(
    platform::WebView&, const platform::OpenPanelParameters& parameters, const platform::FrameInfo& frame,
    std::function<void(std::optional<std::vector<platform::Url>>)> completion) {
  if (!frame.isMainFrame) {
    completion(std::nullopt);
    return;
  }
  auto panel = std::make_shared<platform::OpenPanel>();
  panel->canChooseFiles = true;
  panel->canChooseDirectories = parameters.allowsDirectories;
  panel->allowsMultipleSelection = parameters.allowsMultipleSelection;
  // Holding the panel here lets its addresses be read after this method has returned, when the
  // sheet is answered. The completion is moved in, so only finish may call it from here on.
  const auto finish = [panel, completion = std::move(completion)](int response) {
    if (response == platform::kPanelOk) {
      completion(panel->urls());
    } else {
      completion(std::nullopt);
    }
  };
  // The window only has to exist here, whereas presentSaveFilePanel also asks that it be visible.
  if (mainWindow) {
    panel->beginSheetModal(*mainWindow, finish);
  } else {
    finish(panel->runModal(application_));
  }
}

void StudioAppDelegate::execute(const commands::OpenPathCommand& command) {
  // A file-system path, never read as an address; a missing file fails in the workspace.
  if (!command.path.empty()) application_.workspace().openPath(command.path);
}

// Returns without a result of its own; the answer reaches the host as the "save_file_panel_done"
// event.
void StudioAppDelegate::execute(const commands::SaveFilePanelCommand& command) {
  presentSaveFilePanel(command.reqId, command.defaultName, command.title, command.directory);
}

}  // namespace studio
