// Web pages on the desktop: each web view's engine is a WebKitWebView (WebKitGTK 4.1, GTK 3) in
// the process's one web context. Hardware acceleration is never used and the web processes run in
// WebKit's sandbox. The web-process extension built with the program (web-extensions/ beside the
// executable, found from the executable's own path) tells which frame posted each script message,
// and answers sub-frame dialogs itself; whatever comes from a frame we cannot name does not count
// as the main frame's.
//
// Navigation actions reach the navigation delegate with their target frame unknown (not main),
// except the program's own loads and new windows; a main frame's response is judged again as a
// main-frame action before its response is decided, so a main-frame load the action let pass as
// a sub-frame's is still held to the main frame's rule. Main thread only (GTK's).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CorvelMacNative/platform/api/windows/web_view.h"

typedef struct _GtkWidget GtkWidget;

namespace platform::desktop {

// The engine of a new web view: the desktop backend's webEngine role.
std::unique_ptr<WebEngine> makeWebKitEngine(WebView& view);

// The GTK widget showing a web view whose engine is WebKitGTK's (null for another engine). The
// window system places it as a child of the view's native window at the view's frame.
GtkWidget* webKitWidget(const WebView& view);

// Applies the view's settings that the program may change after making it (inspectable, drawing
// its background on the colour of its window): at each load and when the view is placed.
void refreshWebKitSettings(const WebView& view);

// The folder the web-process extension is loaded from: "web-extensions" in the folder of the
// running executable (read from /proc/self/exe, so neither the environment nor a page chooses it).
std::optional<std::string> webExtensionDirectory();

}  // namespace platform::desktop
