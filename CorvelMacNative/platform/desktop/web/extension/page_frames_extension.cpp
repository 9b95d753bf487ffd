// The web-process extension of our web views. The browser side of WebKitGTK does not say which
// frame posted a script message, raised a page dialog or opened a file chooser; this side does. In
// every frame it offers a channel function bound to that frame, which the view's first user script
// turns into window.webkit.messageHandlers (the channel names are the view's own), and each post
// goes to the view with its frame (main or not, and its address). In sub-frames it answers
// alerts, confirmations and prompts itself and lets no file chooser open, so every dialog that
// reaches the view is its main frame's. Each page says hello once, so the view knows these rules
// hold for it.
#include <glib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* kChannelFunction = "__corvelChannelPost";

// What a frame's channel function needs when the page calls it: the page and frame, held weakly
// (a detached frame posts nothing).
struct FrameRef {
  GWeakRef page;
  GWeakRef frame;
};

void freeFrameRef(gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  g_weak_ref_clear(&ref->page);
  g_weak_ref_clear(&ref->frame);
  g_free(ref);
}

// window.__corvelChannelPost(name, json): the post, with its frame, to the view.
void channelPost(const char* name, const char* json, gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&ref->page));
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&ref->frame));
  if (page != nullptr && frame != nullptr && name != nullptr) {
    const char* uri = webkit_frame_get_uri(frame);
    GVariant* parameters = g_variant_new("(ssbs)", name, json != nullptr ? json : "null",
                                         webkit_frame_is_main_frame(frame), uri != nullptr ? uri : "");
    webkit_web_page_send_message_to_view(page, webkit_user_message_new("corvel.post", parameters), nullptr,
                                         nullptr, nullptr);
  }
  if (frame != nullptr) g_object_unref(frame);
  if (page != nullptr) g_object_unref(page);
}

// A sub-frame's dialogs are answered here at once: an alert is dismissed, a confirmation declined,
// a prompt gets nothing; a file input opens no chooser (its click is cancelled before it acts, and
// showPicker does nothing for it). The replacements cannot be undone by the frame's own scripts.
constexpr const char* kSubFrameDialogs = R"JS((function () {
  var fixed = function (name, fn) {
    Object.defineProperty(window, name, { value: fn, writable: false, configurable: false, enumerable: true });
  };
  fixed('alert', function alert() {});
  fixed('confirm', function confirm() { return false; });
  fixed('prompt', function prompt() { return null; });
  window.addEventListener('click', function (event) {
    var target = event.target;
    if (target instanceof HTMLInputElement && target.type === 'file') event.preventDefault();
  }, true);
  var proto = HTMLInputElement.prototype;
  var showPicker = proto.showPicker;
  if (typeof showPicker === 'function') {
    Object.defineProperty(proto, 'showPicker', {
      value: function showPicker() { if (this.type !== 'file') return showPicker.call(this); },
      writable: false, configurable: false
    });
  }
})();)JS";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);

  auto* ref = static_cast<FrameRef*>(g_malloc0(sizeof(FrameRef)));
  g_weak_ref_init(&ref->page, page);
  g_weak_ref_init(&ref->frame, frame);
  JSCValue* post = jsc_value_new_function(context, kChannelFunction, G_CALLBACK(channelPost), ref,
                                          freeFrameRef, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_STRING);
  // Configurable so the channel script can take it away; not enumerable, not writable.
  jsc_value_object_define_property_data(global, kChannelFunction, JSC_VALUE_PROPERTY_CONFIGURABLE, post);
  g_object_unref(post);

  if (!webkit_frame_is_main_frame(frame)) {
    JSCValue* result = jsc_context_evaluate(context, kSubFrameDialogs, -1);
    if (result != nullptr) g_object_unref(result);
    jsc_context_clear_exception(context);
  }
  g_object_unref(global);
  g_object_unref(context);
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("corvel.hello", nullptr), nullptr,
                                       nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
