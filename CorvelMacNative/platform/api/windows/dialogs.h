// Alerts, save panels and open panels. Every dialog shown is recorded with its settings and
// answered from a script that a test fills, else by the system's dialog presenter (the headless
// one answers an alert with its first button and cancels a panel). Modal runs return the answer
// at once; sheets deliver it to their completion on the main queue.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvelMacNative/platform/api/text/url.h"

namespace platform {

class Application;
class Window;

// Responses: alerts number their buttons from 1000; panels answer OK or cancel.
inline constexpr int kAlertFirstButton = 1000;
inline constexpr int kAlertSecondButton = 1001;
inline constexpr int kAlertThirdButton = 1002;
inline constexpr int kPanelOk = 1;
inline constexpr int kPanelCancel = 0;

enum class DialogKind { alert, savePanel, openPanel };

struct DialogAnswer {
  int response = kPanelCancel;
  std::vector<std::string> paths;  // chosen file-system paths (panels)
};

struct PresentedDialog {
  DialogKind kind = DialogKind::alert;
  bool asSheet = false;
  Window* sheetWindow = nullptr;
  // Alert.
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  // Panels.
  std::string title;
  std::string nameFieldValue;
  std::optional<std::string> directory;
  bool canCreateDirectories = false;
  bool extensionHidden = true;
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  // What it answered.
  DialogAnswer answer;
};

// The system's dialogs: shows one to the user and returns the answer.
class DialogPresenter {
 public:
  virtual ~DialogPresenter() = default;
  virtual DialogAnswer present(const PresentedDialog& dialog) = 0;
};

// The process's dialog presenter, as the installed backend gives it.
DialogPresenter& systemDialogPresenter();

class Dialogs {
 public:
  void queueAnswer(DialogAnswer answer) { answers_.push_back(std::move(answer)); }
  const std::vector<PresentedDialog>& presented() const { return presented_; }

  // Used by the dialog classes: records the dialog and takes its answer.
  DialogAnswer present(PresentedDialog dialog);

 private:
  std::deque<DialogAnswer> answers_;
  std::vector<PresentedDialog> presented_;
};

class Alert {
 public:
  std::string messageText;
  std::string informativeText;
  void addButton(std::string title) { buttons_.push_back(std::move(title)); }
  const std::vector<std::string>& buttons() const { return buttons_; }
  int runModal(Application& application);

 private:
  std::vector<std::string> buttons_;
};

class SavePanel {
 public:
  std::string title;
  bool canCreateDirectories = false;
  bool extensionHidden = true;
  std::string nameFieldValue;
  std::optional<std::string> directory;

  int runModal(Application& application);
  void beginSheetModal(Window& window, std::function<void(int)> completion);
  // The chosen file after an OK answer that named one.
  const std::optional<Url>& url() const { return url_; }

 private:
  PresentedDialog describe() const;
  int accept(const DialogAnswer& answer);
  std::optional<Url> url_;
};

class OpenPanel {
 public:
  std::string title;
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;

  int runModal(Application& application);
  void beginSheetModal(Window& window, std::function<void(int)> completion);
  const std::vector<Url>& urls() const { return urls_; }

 private:
  PresentedDialog describe() const;
  int accept(const DialogAnswer& answer);
  std::vector<Url> urls_;
};

}  // namespace platform
