/*
 * Shows the model's dialogs as GTK dialogs and turns GTK's response into a DialogAnswer. The
 * presenter sends alerts to presentAlert and other kinds to presentFilePanel; both find a parent
 * window through the installed lookup, block in runModal, and destroy their widget once the answer
 * is read. The lookup is shared by all dialogs and is empty until setDialogParentLookup fills it.
 */
#include "CorvelMacNative/platform/desktop/web/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>

#include "CorvelMacNative/platform/api/runloop/main_thread.h"

namespace platform::desktop {

namespace {

std::function<GtkWindow*(Window&)>& parentLookup() {
  static std::function<GtkWindow*(Window&)> lookup;
  return lookup;
}

GtkWindow* parentOf(const PresentedDialog& dialog) {
  // The lookup is tested before it is called because calling an empty std::function throws; a null
  // result simply means a dialog without a parent.
  if (!dialog.asSheet || dialog.sheetWindow == nullptr || !parentLookup()) return nullptr;
  return parentLookup()(*dialog.sheetWindow);
}

// Runs the dialog modally, transient for `parent` when there is one; the caller destroys it.
int runModal(GtkWidget* dialog, GtkWindow* parent) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  } else {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  }
  return gtk_dialog_run(GTK_DIALOG(dialog));
}

DialogAnswer presentAlert(const PresentedDialog& dialog) {
  GtkWindow* parent = parentOf(dialog);
  // The text goes in as an argument to "%s", so a percent sign in a message is shown and not read
  // as a format.
  GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                                             "%s", dialog.messageText.c_str());
  if (!dialog.informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                             dialog.informativeText.c_str());
  }
  std::vector<std::string> buttons = dialog.buttons;
  if (buttons.empty()) buttons.push_back("OK");  // an alert without buttons gets one
  GtkWidget* first = nullptr;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Labels are shown as given (no mnemonic underscores).
    GtkWidget* button = gtk_button_new_with_label(buttons[i].c_str());
    // A button must be able to be the default before gtk_dialog_set_default_response can make it
    // so.
    gtk_widget_set_can_default(button, TRUE);
    gtk_widget_show(button);
    // Each button's response is its index added to kAlertFirstButton, which lets the answer be
    // checked as one range below.
    gtk_dialog_add_action_widget(GTK_DIALOG(widget), button, kAlertFirstButton + static_cast<int>(i));
    if (first == nullptr) first = button;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(widget), kAlertFirstButton);
  // Never null here, since the list was given at least one button.
  gtk_widget_grab_focus(first);
  const int response = runModal(widget, parent);
  gtk_widget_destroy(widget);
  DialogAnswer answer;
  const int last = kAlertFirstButton + static_cast<int>(buttons.size()) - 1;
  // GTK's own responses, such as the one for closing the window, are negative and fall outside the
  // button range. With two buttons the range is kAlertFirstButton to kAlertFirstButton + 1, and
  // closing answers the latter.
  answer.response = response >= kAlertFirstButton && response <= last ? response : last;
  return answer;
}

DialogAnswer presentFilePanel(const PresentedDialog& dialog) {
  GtkWindow* parent = parentOf(dialog);
  const bool save = dialog.kind == DialogKind::savePanel;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
  } else if (dialog.canChooseDirectories && !dialog.canChooseFiles) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  }
  GtkWidget* widget = gtk_file_chooser_dialog_new(dialog.title.empty() ? nullptr : dialog.title.c_str(),
                                                  parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  if (save) {
    gtk_file_chooser_set_create_folders(chooser, dialog.canCreateDirectories);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // A directory that does not exist is passed over, leaving the chooser at its own starting
    // folder.
    if (dialog.directory && g_file_test(dialog.directory->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, dialog.directory->c_str());
    }
    gtk_file_chooser_set_current_name(chooser, dialog.nameFieldValue.c_str());
  } else {
    gtk_file_chooser_set_select_multiple(chooser, dialog.allowsMultipleSelection);
  }
  DialogAnswer answer;
  const int response = runModal(widget, parent);
  if (response == GTK_RESPONSE_ACCEPT) {
    answer.response = kPanelOk;
    // The names must be read while the chooser still exists. The list and its strings belong to
    // us, so they are copied and then freed together.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) {
      answer.paths.emplace_back(static_cast<char*>(item->data));
    }
    g_slist_free_full(files, g_free);
  } else {
    answer.response = kPanelCancel;
  }
  gtk_widget_destroy(widget);
  return answer;
}

class GtkDialogPresenter final : public DialogPresenter {
 public:
  DialogAnswer present(const PresentedDialog& dialog) override {
    CORVEL_ASSERT_MAIN_THREAD();
    return dialog.kind == DialogKind::alert ? presentAlert(dialog) : presentFilePanel(dialog);
  }
};

}  // namespace

DialogPresenter& gtkDialogPresenter() {
  static GtkDialogPresenter presenter;
  return presenter;
}

void setDialogParentLookup(std::function<GtkWindow*(Window&)> lookup) { parentLookup() = std::move(lookup); }

}  // namespace platform::desktop
