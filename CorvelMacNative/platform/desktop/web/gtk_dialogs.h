// Alerts and file panels on the desktop: a GtkMessageDialog with the alert's texts and buttons
// (the first button is the default, so Return chooses it; Escape or closing answers the last
// button, the cancelling one of a two-button alert), and a GtkFileChooserDialog for save and open
// panels. A sheet is a modal dialog transient for its window's native window. Each runs modally
// in a nested main loop, which the main queue's GLib driver enters, so it may be run from inside a
// web view's callback. Main thread only (GTK's).
#pragma once

#include <functional>

#include "CorvelMacNative/platform/api/windows/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace platform::desktop {

// The desktop backend's dialogs role.
DialogPresenter& gtkDialogPresenter();

// How a sheet finds the native window of the model window it belongs to (the window system sets
// it; without it, or when it answers null, a sheet is a plain modal dialog).
void setDialogParentLookup(std::function<GtkWindow*(Window&)> lookup);

}  // namespace platform::desktop
