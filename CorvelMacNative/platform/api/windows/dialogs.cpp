/*
 * Turns the settings of alerts and panels into a PresentedDialog, obtains an answer for it and
 * keeps the chosen URLs. Modal runs and sheets alike go through Dialogs::present, which picks the
 * source of the answer and records the dialog. Panels wrap that call between describe(), which
 * copies their settings out, and accept(), which stores the result.
 */
#include "CorvelMacNative/platform/api/windows/dialogs.h"

#include <memory>

#include "CorvelMacNative/platform/api/text/file_url.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"

namespace platform {

namespace {

// Paths that give no URL are dropped, so the result can be shorter than the input; order is kept.
std::vector<Url> fileUrls(const std::vector<std::string>& paths) {
  std::vector<Url> urls;
  for (const auto& path : paths) {
    if (auto url = fileUrlForPath(path)) urls.push_back(*url);
  }
  return urls;
}

// Records a sheet on the window and hands its answer to the completion on the main queue.
DialogAnswer presentAsSheet(Window& window, PresentedDialog dialog, std::function<void(int)> completion) {
  dialog.asSheet = true;
  dialog.sheetWindow = &window;
  const DialogAnswer answer = window.application().dialogs().present(std::move(dialog));
  // Only the completion is deferred. For a sheet begun on the main thread, the panel has therefore
  // stored its URLs before the completion runs and can read them there.
  window.application().queue().async([completion = std::move(completion), response = answer.response] {
    if (completion) completion(response);
  });
  return answer;
}

}  // namespace

DialogAnswer Dialogs::present(PresentedDialog dialog) {
  DialogAnswer answer;
  // Scripted answers are used up first in, first out; the system presenter is asked only when none
  // is left.
  if (!answers_.empty()) {
    answer = std::move(answers_.front());
    answers_.pop_front();
  } else {
    answer = systemDialogPresenter().present(dialog);
  }
  // The answer goes in before the dialog is moved into the record, so presented() shows settings
  // and outcome together.
  dialog.answer = answer;
  presented_.push_back(std::move(dialog));
  return answer;
}

int Alert::runModal(Application& application) {
  PresentedDialog dialog;
  dialog.kind = DialogKind::alert;
  dialog.messageText = messageText;
  dialog.informativeText = informativeText;
  dialog.buttons = buttons_;
  return application.dialogs().present(std::move(dialog)).response;
}

PresentedDialog SavePanel::describe() const {
  PresentedDialog dialog;
  dialog.kind = DialogKind::savePanel;
  dialog.title = title;
  dialog.nameFieldValue = nameFieldValue;
  dialog.directory = directory;
  dialog.canCreateDirectories = canCreateDirectories;
  dialog.extensionHidden = extensionHidden;
  return dialog;
}

int SavePanel::accept(const DialogAnswer& answer) {
  const auto urls = fileUrls(answer.paths);
  // Each answer replaces the earlier URL, and a cancel clears it. An OK without a usable path also
  // leaves it empty while still returning kPanelOk, so callers need to check url() as well.
  url_ = answer.response == kPanelOk && !urls.empty() ? std::optional<Url>(urls.front()) : std::nullopt;
  return answer.response;
}

int SavePanel::runModal(Application& application) {
  return accept(application.dialogs().present(describe()));
}

void SavePanel::beginSheetModal(Window& window, std::function<void(int)> completion) {
  accept(presentAsSheet(window, describe(), std::move(completion)));
}

PresentedDialog OpenPanel::describe() const {
  PresentedDialog dialog;
  dialog.kind = DialogKind::openPanel;
  dialog.title = title;
  dialog.canChooseFiles = canChooseFiles;
  dialog.canChooseDirectories = canChooseDirectories;
  dialog.allowsMultipleSelection = allowsMultipleSelection;
  return dialog;
}

int OpenPanel::accept(const DialogAnswer& answer) {
  urls_ = answer.response == kPanelOk ? fileUrls(answer.paths) : std::vector<Url>{};
  // The cut follows the conversion, so single selection keeps the first path that gave a URL.
  if (!allowsMultipleSelection && urls_.size() > 1) urls_.resize(1);
  return answer.response;
}

int OpenPanel::runModal(Application& application) {
  return accept(application.dialogs().present(describe()));
}

void OpenPanel::beginSheetModal(Window& window, std::function<void(int)> completion) {
  accept(presentAsSheet(window, describe(), std::move(completion)));
}

}  // namespace platform
