// The desktop's web engine (WebKitGTK), dialogs (GTK), workspace (GIO) and pasteboard (CLIPBOARD).
#include "CorvelMacNative/platform/desktop/desktop_backend.h"
#include "CorvelMacNative/platform/desktop/web/clipboard_pasteboard.h"
#include "CorvelMacNative/platform/desktop/web/gio_workspace.h"
#include "CorvelMacNative/platform/desktop/web/gtk_dialogs.h"
#include "CorvelMacNative/platform/desktop/web/webkit_web_engine.h"

namespace platform::desktop {

void addDesktopWebRoles(BackendRoles& roles) {
  roles.webEngine = makeWebKitEngine;
  roles.dialogs = gtkDialogPresenter;
  roles.workspace = gioWorkspaceLauncher;
  roles.pasteboard = clipboardPasteboard;
}

}  // namespace platform::desktop
