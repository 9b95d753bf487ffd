/*
 * Drives one WebKitWebView per web view and translates between WebKit's GTK signals and the view's
 * navigation delegate, UI delegate and script message handlers. A program load first asks the
 * delegate, then refreshes settings and user scripts, and leaves its address in programLoad_ so
 * that the policy signal which follows is not asked twice. Requests that WebKit leaves waiting are
 * answered through OnceAnswer, which supplies a fallback if no answer comes. A map from view to
 * engine lets the free functions at the end find the engine, and a shared alive flag keeps late
 * answers and script results away from a destroyed one.
 */
#include "CorvelMacNative/platform/desktop/web/webkit_web_engine.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

// clang-format off
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
// clang-format on

#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/runloop/main_thread.h"
#include "CorvelMacNative/platform/api/text/file_url.h"
#include "CorvelMacNative/platform/api/windows/application.h"
#include "CorvelMacNative/platform/api/windows/window.h"
#include "CorvelMacNative/platform/desktop/web/web_view_layer.h"

namespace platform::desktop {

namespace {

// Script completions are posted here: on the running application's queue when there is an
// application, else on the shared main queue.
MainQueue& pageQueue() {
  Application* app = Application::current();
  return app != nullptr ? app->queue() : MainQueue::shared();
}

// WebKit hands out null for an address it does not have, such as that of a view that has loaded
// nothing; null and empty text both become "no URL" before parse sees them.
std::optional<Url> parsedUrl(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return Url::parse(text);
}

// A null request gives a UrlRequest without a URL, so callers test the URL and not the request.
UrlRequest requestOf(WebKitURIRequest* request) {
  UrlRequest out;
  if (request != nullptr) out.url = parsedUrl(webkit_uri_request_get_uri(request));
  return out;
}

// The default takes WebKit's own "other" type and any value not listed, so a new WebKit type still
// reaches the delegate.
NavigationType navigationTypeOf(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return NavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationType::formResubmitted;
    default:
      return NavigationType::other;
  }
}

// The process's one web context: the extension folder beside the executable, WebKit's sandbox on,
// and no downloads (no page of ours starts one; a response that would become one writes nothing).
WebKitWebContext* sharedContext() {
  // Built on the first call and kept for the life of the process. Sandbox and extension folder are
  // set inside the initialiser because WebKit applies them when it launches a web process: set
  // after a page has started, they would not reach it.
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(made, TRUE);
    if (const std::optional<std::string> folder = webExtensionDirectory()) {
      webkit_web_context_set_web_extensions_directory(made, folder->c_str());
    } else {
      std::fprintf(stderr,
                   "web view: the executable's folder is unknown; pages run without the frame extension\n");
    }
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // G_CALLBACK cast needs.
    g_signal_connect(made, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       webkit_download_cancel(download);
                     }),
                     nullptr);
    return made;
  }();
  return context;
}

// The web view whose page opens the next view made (window.open): WebKit wants the new view
// related to it.
WebKitWebView* relatedForNextView = nullptr;

// The channel script: the first user script of every frame. It takes the frame's channel
// function from the extension and makes one window.webkit.messageHandlers entry per channel.
std::string channelScript(const std::vector<std::string>& names) {
  // Builds a JavaScript array literal. Each name goes through JSON, so a quote or backslash in it
  // cannot end the string early: the names log and a"b give ["log","a\"b"]. No names give [], and
  // the script then defines an empty messageHandlers. Names must be valid UTF-8, since dump()
  // throws on anything else.
  std::string list = "[";
  for (const std::string& name : names) {
    // A size of 1 means that only the opening bracket is there, so the first name gets no comma.
    if (list.size() > 1) list += ",";
    list += nlohmann::json(name).dump();
  }
  list += "]";
  // The script returns early, leaving window.webkit alone, when the extension has not supplied its
  // function. Otherwise it deletes the global, so that afterwards only the closure reaches post
  // and page code goes through the frozen handlers. JSON.stringify yields undefined for a body
  // such as undefined or a function; 'null' is posted then, so the receiver still gets parseable
  // text.
  return "(function () {\n"
         "  var post = window.__corvelChannelPost;\n"
         "  if (typeof post !== 'function') return;\n"
         "  delete window.__corvelChannelPost;\n"
         "  var handlers = {};\n"
         "  " +
         list +
         ".forEach(function (name) {\n"
         "    handlers[name] = Object.freeze({ postMessage: function (body) {\n"
         "      var json = JSON.stringify(body);\n"
         "      post(name, json === undefined ? 'null' : json);\n"
         "    } });\n"
         "  });\n"
         "  Object.defineProperty(window, 'webkit', {\n"
         "    value: Object.freeze({ messageHandlers: Object.freeze(handlers) }), configurable: true\n"
         "  });\n"
         "})();\n";
}

class WebKitEngine;
// Maps a view's address to its engine without owning either. The engine's constructor adds the
// entry and its destructor removes it, so a pointer found here is to a living engine. There is no
// lock: use it on the main thread.
std::map<const WebView*, WebKitEngine*>& engines() {
  static std::map<const WebView*, WebKitEngine*> map;
  return map;
}

// One answer for a WebKit request that waits (a policy decision, a page dialog, a file chooser):
// the first call acts and later ones do nothing; when every copy of the handler is gone without
// an answer, `fallback` answers.
template <typename Answer>
struct OnceAnswer {
  // Set act and fallback right after construction, before a handler is handed out: the destructor
  // calls act when no answer came, and calling an empty std::function throws.
  std::function<void(Answer)> act;
  Answer fallback;
  bool used = false;
  void operator()(Answer answer) {
    if (used) return;
    // Marked before act runs, so an answer that arrives again from inside act is already ignored.
    used = true;
    act(answer);
  }
  // Runs for each object, and a copied OnceAnswer would carry its own used flag and answer a
  // second time. That is why users keep one in a shared_ptr and let their handlers copy the
  // pointer.
  ~OnceAnswer() {
    if (!used) act(fallback);
  }
};

// Owns the GTK widget and the user content manager of one view. The view must outlive it, since it
// is held by reference.
class WebKitEngine final : public WebEngine {
 public:
  explicit WebKitEngine(WebView& view) : view_(view) {
    WebKitWebContext* context = sharedContext();
    content_ = webkit_user_content_manager_new();
    // A related view takes its web context from the view it is related to, so the context is
    // passed only in the other branch.
    if (relatedForNextView != nullptr) {
      web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relatedForNextView,
                                          "user-content-manager", content_, nullptr));
    } else {
      web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content_, nullptr));
    }
    // A new GTK widget starts with a floating reference. Sinking it makes the engine an owner, so
    // removing the widget from a container does not free it; the destructor gives this reference
    // back.
    g_object_ref_sink(web_);

    WebKitSettings* settings = webkit_web_view_get_settings(web_);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const auto& configuration = view.configuration();
    // Any value other than none, even one naming a single media type, asks for a gesture for all
    // playback, because WebKit's setting is one switch.
    webkit_settings_set_media_playback_requires_user_gesture(
        settings,
        configuration.mediaTypesRequiringUserActionForPlayback != WebViewConfiguration::MediaTypes::none);
    webkit_settings_set_enable_fullscreen(settings, configuration.elementFullscreenEnabled);
    // Scripts may open windows (the UI delegate decides what becomes of them).
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    // Each handler gets the raw engine pointer as its data; the destructor disconnects by that
    // same pointer, so connect new signals with this as well.
    g_signal_connect(web_, "decide-policy", G_CALLBACK(decidePolicyThunk), this);
    g_signal_connect(web_, "load-changed", G_CALLBACK(loadChangedThunk), this);
    g_signal_connect(web_, "load-failed", G_CALLBACK(loadFailedThunk), this);
    g_signal_connect(web_, "create", G_CALLBACK(createThunk), this);
    g_signal_connect(web_, "script-dialog", G_CALLBACK(scriptDialogThunk), this);
    g_signal_connect(web_, "run-file-chooser", G_CALLBACK(fileChooserThunk), this);
    g_signal_connect(web_, "user-message-received", G_CALLBACK(userMessageThunk), this);
    engines()[&view_] = this;
    alive_ = std::make_shared<bool>(true);
  }

  ~WebKitEngine() override {
    *alive_ = false;
    // The order matters: the flag is already false and the signal handlers go before the widget is
    // destroyed, so nothing that destruction sets off calls back into a half-destroyed engine. The
    // engine's own references are dropped last because the calls before them still use web_.
    engines().erase(&view_);
    g_signal_handlers_disconnect_by_data(web_, this);
    GtkWidget* widget = GTK_WIDGET(web_);
    if (GtkWidget* parent = gtk_widget_get_parent(widget))
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    gtk_widget_destroy(widget);
    g_object_unref(web_);
    g_object_unref(content_);
  }

  GtkWidget* widget() const { return GTK_WIDGET(web_); }

  // Asks the delegate as a main-frame action and loads only on allow. The answer may come after
  // this method has returned, so the request is captured by copy, and settings and scripts are
  // taken as they stand when the answer arrives. A request without a URL is still put to the
  // delegate but loads nothing.
  void load(const UrlRequest& request) override {
    CORVEL_ASSERT_MAIN_THREAD();
    NavigationAction action;
    action.request = request;
    action.targetFrame = FrameInfo{true, request};
    decideAction(action, [this, request](NavigationPolicy policy) {
      if (policy != NavigationPolicy::allow || !request.url) return;
      prepareLoad();
      // Must be set before the load request: decidePolicy compares the navigation's address with
      // it to recognise a load that has already been decided.
      programLoad_ = request.url->text;
      WebKitURIRequest* uriRequest = webkit_uri_request_new(request.url->text.c_str());
      webkit_web_view_load_request(web_, uriRequest);
      g_object_unref(uriRequest);
    });
  }

  // Starts the load without asking the delegate here. A base URL is noted as the program's load,
  // so a navigation action carrying that address passes in decidePolicy. The text is passed as a C
  // string and ends at the first NUL byte.
  void loadHtmlString(const std::string& html, const std::optional<Url>& baseUrl) override {
    CORVEL_ASSERT_MAIN_THREAD();
    prepareLoad();
    if (baseUrl) programLoad_ = baseUrl->text;
    webkit_web_view_load_html(web_, html.c_str(), baseUrl ? baseUrl->text.c_str() : nullptr);
  }

  // Does nothing before the view has an address. The address is captured by value and noted again,
  // since WebKit raises a policy decision for a reload too.
  void reload() override {
    CORVEL_ASSERT_MAIN_THREAD();
    const std::optional<Url> current = url();
    if (!current) return;
    NavigationAction action;
    action.request = UrlRequest{current};
    action.navigationType = NavigationType::reload;
    action.targetFrame = FrameInfo{true, action.request};
    decideAction(action, [this, address = current->text](NavigationPolicy policy) {
      if (policy != NavigationPolicy::allow) return;
      prepareLoad();
      programLoad_ = address;
      webkit_web_view_reload(web_);
    });
  }

  void stopLoading() override {
    CORVEL_ASSERT_MAIN_THREAD();
    webkit_web_view_stop_loading(web_);
  }

  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) override {
    CORVEL_ASSERT_MAIN_THREAD();
    // Ids rise by one for each script and are the keys of an ordered map, which is what lets
    // scriptDone deliver in the order given. A script without a completion uses up an id but gets
    // no entry, so it never holds up the others.
    const std::uint64_t id = nextScript_++;
    if (completion)
      pendingScripts_.emplace(id, PendingScript{std::move(completion), false, nullptr, std::nullopt});
    // Owned by the pending call and freed in scriptDoneThunk. It carries its own share of the
    // alive flag because WebKit may finish the script after this engine is gone, when the engine
    // pointer must not be followed.
    auto* call = new ScriptCall{this, alive_, id};
    webkit_web_view_evaluate_javascript(web_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, scriptDoneThunk, call);
  }

  std::optional<Url> url() const override { return parsedUrl(webkit_web_view_get_uri(web_)); }
  bool isLoading() const override { return webkit_web_view_is_loading(web_) != FALSE; }

  // Settings the program may change after making the view.
  void refreshSettings() {
    // Reads the view's present values each time, so calling it again is harmless. The background
    // is opaque white unless one of the branches below replaces it, and lying over other views
    // wins over drawsBackground.
    WebKitSettings* settings = webkit_web_view_get_settings(web_);
    webkit_settings_set_enable_developer_extras(settings, view_.inspectable);
    GdkRGBA background{1, 1, 1, 1};
    if (liesOverOtherViews(view_)) {
      // Composed over the views beneath it: what the page leaves clear stays clear.
      background = GdkRGBA{0, 0, 0, 0};
    } else if (!view_.drawsBackground) {
      // The page is painted on its window's colour: a transparent WebKitGTK view would show black
      // (or the desktop), not what our window draws beneath it.
      background = GdkRGBA{0, 0, 0, 1};
      // Without a window or a window colour the background stays opaque black. The colour's own
      // alpha is left out: red 0.2, green 0.4, blue 0.6 is always painted with alpha 1.
      if (Window* window = view_.window(); window != nullptr && window->backgroundColor) {
        const Color colour = *window->backgroundColor;
        background = GdkRGBA{colour.red, colour.green, colour.blue, 1};
      }
    }
    webkit_web_view_set_background_color(web_, &background);
  }

 private:
  // The data of one WebKit script call; it exists for every script, with or without a completion.
  struct ScriptCall {
    WebKitEngine* engine;
    std::shared_ptr<bool> alive;
    std::uint64_t id;
  };
  // What a completion waits for. done may be true while the entry stays in the map, because an
  // earlier script has not finished yet.
  struct PendingScript {
    JavaScriptCompletion completion;
    bool done = false;
    nlohmann::json result;
    std::optional<std::string> error;
  };

  // Before each load: the settings, then the user scripts (the channel script first, so the
  // program's own document-start scripts already see the channels).
  void prepareLoad() {
    // Scripts are replaced as a whole at each program load, so handlers and scripts added since
    // the last one take effect now and removed ones disappear. Navigations that the page starts do
    // not come through here and keep the set from the last program load.
    refreshSettings();
    const UserContentController& content = *view_.configuration().userContentController;
    webkit_user_content_manager_remove_all_scripts(content_);
    addScript(channelScript(content.handlerNames()), UserScriptInjectionTime::atDocumentStart, false);
    for (const UserScript& script : content.userScripts()) {
      addScript(script.source, script.injectionTime, script.forMainFrameOnly);
    }
  }

  void addScript(const std::string& source, UserScriptInjectionTime time, bool mainFrameOnly) {
    // The two null lists are the allow and block lists: with neither, the script runs at every
    // address. The manager takes its own reference when the script is added, so ours is released
    // afterwards.
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(),
        mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        time == UserScriptInjectionTime::atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                         : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  // Asks the navigation delegate (no delegate: allow); `then` gets the answer once, on the main
  // thread, while this engine lives.
  void decideAction(const NavigationAction& action, std::function<void(NavigationPolicy)> then) {
    // Capturing by reference is enough here, as askDelegate calls the lambda before it returns;
    // only the handler given to the delegate may live longer.
    askDelegate(std::move(then),
                [&](NavigationDelegate& delegate, std::function<void(NavigationPolicy)> handler) {
                  delegate.decidePolicyForNavigationAction(view_, action, std::move(handler));
                });
  }

  void decideResponse(const NavigationResponse& response, std::function<void(NavigationPolicy)> then) {
    askDelegate(std::move(then),
                [&](NavigationDelegate& delegate, std::function<void(NavigationPolicy)> handler) {
                  delegate.decidePolicyForNavigationResponse(view_, response, std::move(handler));
                });
  }

  template <typename Ask>
  void askDelegate(std::function<void(NavigationPolicy)> then, Ask ask) {
    // Every copy of the handler shares this one object. The first answer counts, and if the
    // delegate drops its last copy unanswered, the destructor answers cancel. The flag is tested
    // before then runs because the callers' callbacks use the engine.
    auto once = std::make_shared<OnceAnswer<NavigationPolicy>>();
    once->fallback = NavigationPolicy::cancel;
    once->act = [alive = alive_, then = std::move(then)](NavigationPolicy policy) {
      if (*alive) then(policy);
    };
    std::function<void(NavigationPolicy)> handler = [once](NavigationPolicy policy) { (*once)(policy); };
    if (auto delegate = view_.navigationDelegate()) {
      ask(*delegate, handler);
    } else {
      handler(NavigationPolicy::allow);
    }
  }

  // A WebKit decision held until the delegate answers; ignored when it never does.
  static std::function<void(NavigationPolicy)> applyTo(WebKitPolicyDecision* decision) {
    // The decision must outlast the signal handler, since a delegate may answer later. A
    // shared_ptr holds it because std::function has to be copyable, and all copies then share the
    // one extra reference.
    g_object_ref(decision);
    auto held =
        std::shared_ptr<WebKitPolicyDecision>(decision, [](WebKitPolicyDecision* d) { g_object_unref(d); });
    return [held](NavigationPolicy policy) {
      if (policy == NavigationPolicy::allow) {
        webkit_policy_decision_use(held.get());
      } else {
        webkit_policy_decision_ignore(held.get());
      }
    };
  }

  // Returning TRUE tells WebKit that the decision is taken care of, now or later; FALSE leaves it
  // to WebKit's default. A main-frame load meets up to three questions: the action, the action
  // again as the main frame's, and the response.
  gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* webAction = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        NavigationAction action;
        action.request = requestOf(webkit_navigation_action_get_request(webAction));
        action.navigationType = navigationTypeOf(webkit_navigation_action_get_navigation_type(webAction));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          const bool programs = programLoad_ && action.request.url &&
                                action.request.url->text == *programLoad_ &&
                                !webkit_navigation_action_is_redirect(webAction);
          if (programs) {
            // The program's own load, already decided as the main frame's.
            programResponse_ = programLoad_;
            programLoad_.reset();
            webkit_policy_decision_use(decision);
            return TRUE;
          }
          // WebKit does not name the frame of an action: it counts as a sub-frame's here, and a
          // main frame's load is judged again at its response.
          action.targetFrame = FrameInfo{false, action.request};
        }
        decideAction(action, applyTo(decision));
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* webResponse = webkit_response_policy_decision_get_response(responseDecision);
        NavigationResponse response;
        // Decides below whether the load is judged once more, so it has to come from WebKit's
        // main-resource test and not from the address.
        response.isForMainFrame =
            webkit_response_policy_decision_is_main_frame_main_resource(responseDecision);
        response.canShowMimeType = webkit_response_policy_decision_is_mime_type_supported(responseDecision);
        response.response.url = parsedUrl(webkit_uri_response_get_uri(webResponse));
        // Empty when the response has no URL or its URL no scheme, which makes isHttp false.
        const std::string scheme =
            response.response.url && response.response.url->scheme ? *response.response.url->scheme : "";
        response.response.isHttp = scheme == "http" || scheme == "https";
        response.response.statusCode = static_cast<int>(webkit_uri_response_get_status_code(webResponse));
        const char* mime = webkit_uri_response_get_mime_type(webResponse);
        response.response.mimeType = mime != nullptr ? mime : "";
        if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(webResponse)) {
          soup_message_headers_foreach(
              headers,
              +[](const char* name, const char* value, gpointer data) {
                auto& map = *static_cast<std::map<std::string, std::string>*>(data);
                // WebKit may report a header name several times. The first value is stored and
                // later ones are appended after a comma: Vary with accept and then origin becomes
                // "accept, origin".
                auto [it, added] = map.emplace(name, value);
                if (!added) it->second += std::string(", ") + value;
              },
              &response.response.headers);
        }
        // One held decision serves both paths below; the copies captured by the lambda refer to
        // the same object.
        auto apply = applyTo(decision);
        const UrlRequest request = requestOf(webkit_response_policy_decision_get_request(responseDecision));
        // If the request's address still equals the one handed over by the action, load or reload
        // has already asked the main-frame question. If it differs, as it can after a redirect,
        // the question is asked again below.
        const bool programs = programResponse_ && request.url && request.url->text == *programResponse_;
        // Good for one main-frame response, whether or not it matched; a sub-frame's response
        // leaves it in place for the main frame's.
        if (response.isForMainFrame) programResponse_.reset();
        if (!response.isForMainFrame || programs) {
          decideResponse(response, apply);
          return TRUE;
        }
        // The main frame's load: its action again, now known to be the main frame's.
        NavigationAction action;
        action.request = request;
        action.targetFrame = FrameInfo{true, request};
        // Two questions in a row: the response is shown to the delegate only if the action is
        // allowed. No answer to either one ends as cancel.
        decideAction(action, [this, response, apply](NavigationPolicy policy) {
          if (policy != NavigationPolicy::allow) {
            apply(NavigationPolicy::cancel);
            return;
          }
          decideResponse(response, apply);
        });
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  void loadChanged(WebKitLoadEvent event) {
    // The program's load has been decided by now; a later navigation to the same address is the
    // page's own.
    if (event == WEBKIT_LOAD_STARTED) programLoad_.reset();
    // WebKit reports finished after a failed load too. loadFailed leaves failed_ set and it is
    // consumed here, so the delegate does not hear of a failure and then of a finish for the same
    // load.
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (failed_) {
      failed_ = false;
      return;
    }
    if (auto delegate = view_.navigationDelegate()) delegate->didFinishNavigation(view_);
  }

  // The flag is set before the cancelled cases return, so a cancelled load is reported neither as
  // failed nor as finished. A null error matches neither case and is reported with a general text.
  void loadFailed(const GError* error) {
    failed_ = true;
    // A load the program or a delegate cancelled is no failure to report.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return;
    }
    if (auto delegate = view_.navigationDelegate()) {
      delegate->didFailNavigation(view_, error != nullptr ? error->message : "load failed");
    }
  }

  // Answers window.open. Without a UI delegate, or when the delegate makes no view, null tells
  // WebKit that no window opens.
  GtkWidget* create(WebKitNavigationAction* webAction) {
    auto delegate = view_.uiDelegate();
    if (!delegate) return nullptr;
    NavigationAction action;
    action.request = requestOf(webkit_navigation_action_get_request(webAction));
    action.navigationType = navigationTypeOf(webkit_navigation_action_get_navigation_type(webAction));
    // Set only while the delegate runs, and read by the constructor of any engine made in that
    // time. The delegate therefore has to create the view inside this call; cleared afterwards, it
    // cannot tie an unrelated later view to this one.
    relatedForNextView = web_;
    std::shared_ptr<WebView> made =
        delegate->createWebView(view_, view_.configuration(), action, WindowFeatures{});
    relatedForNextView = nullptr;
    if (!made) return nullptr;
    // Found through the engines map, which the new engine joined in its constructor; null if the
    // new view has no engine of this kind.
    GtkWidget* widget = webKitWidget(*made);
    if (widget == nullptr) return nullptr;
    // The new view's engine keeps its own reference; WebKit takes none.
    return widget;
  }

  // The frame a page dialog came from: the main frame's when the extension answers sub-frames'
  // dialogs in this view's pages, else unknown (not the main frame's).
  FrameInfo dialogFrame() const { return FrameInfo{extensionSeen_, UrlRequest{url()}}; }

  gboolean scriptDialog(WebKitScriptDialog* dialog) {
    webkit_script_dialog_ref(dialog);
    // Held until answered; the last reference going closes the dialog.
    auto held = std::shared_ptr<WebKitScriptDialog>(dialog, webkit_script_dialog_unref);
    // Copied into a string, so the text given to the delegate does not depend on how long the
    // dialog lives.
    const std::string message = webkit_script_dialog_get_message(dialog);
    auto delegate = view_.uiDelegate();
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: {
        auto once = std::make_shared<OnceAnswer<bool>>();
        once->fallback = true;
        // An alert has no result to pass on. The lambda is there to keep held alive, so the page
        // waits until the delegate lets go of the handler; with no delegate, everything goes at
        // return and the dialog closes.
        once->act = [held](bool) {};
        if (delegate) {
          delegate->runJavaScriptAlertPanel(view_, message, dialogFrame(), [once] { (*once)(true); });
        }
        return TRUE;
      }
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
        auto once = std::make_shared<OnceAnswer<bool>>();
        // A confirm that is dropped unanswered counts as refused, the same answer as with no
        // delegate.
        once->fallback = false;
        once->act = [held](bool confirmed) {
          webkit_script_dialog_confirm_set_confirmed(held.get(), confirmed);
        };
        if (delegate) {
          delegate->runJavaScriptConfirmPanel(view_, message, dialogFrame(),
                                              [once](bool ok) { (*once)(ok); });
        } else {
          (*once)(false);
        }
        return TRUE;
      }
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // No delegate asks about leaving a page: it may always be left.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
      default:
        // Prompts have no delegate: the page gets null.
        return TRUE;
    }
  }

  // Returns TRUE in every case, so WebKit's own chooser does not appear; the request is kept alive
  // until the delegate answers or drops the handler, which cancels it.
  gboolean fileChooser(WebKitFileChooserRequest* request) {
    g_object_ref(request);
    auto held = std::shared_ptr<WebKitFileChooserRequest>(
        request, [](WebKitFileChooserRequest* r) { g_object_unref(r); });
    auto once = std::make_shared<OnceAnswer<std::optional<std::vector<Url>>>>();
    once->fallback = std::nullopt;
    once->act = [held](std::optional<std::vector<Url>> urls) {
      std::vector<std::string> paths;
      if (urls) {
        for (const Url& url : *urls) {
          // URLs that give no file path are skipped. Of two URLs with one path between them, that
          // one file is selected; with no path at all the request is cancelled, as it is for no
          // answer.
          if (auto path = filePathOfUrl(url)) paths.push_back(*path);
        }
      }
      if (!urls || paths.empty()) {
        webkit_file_chooser_request_cancel(held.get());
        return;
      }
      std::vector<const char*> list;
      // The pointers borrow from paths, so paths must not change once this list is filled. WebKit
      // finds the end by the null entry.
      for (const auto& path : paths) list.push_back(path.c_str());
      list.push_back(nullptr);
      webkit_file_chooser_request_select_files(held.get(), list.data());
    };
    OpenPanelParameters parameters;
    parameters.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    auto handler = [once](std::optional<std::vector<Url>> urls) { (*once)(std::move(urls)); };
    if (auto delegate = view_.uiDelegate()) {
      delegate->runOpenPanel(view_, parameters, dialogFrame(), handler);
    } else {
      handler(std::nullopt);
    }
    return TRUE;
  }

  // Receives what the web-process extension sends. FALSE for an unknown name leaves the message to
  // others; a recognised post that is malformed or has no handler is consumed silently.
  gboolean userMessage(WebKitUserMessage* message) {
    const std::string name = webkit_user_message_get_name(message);
    if (name == "corvel.hello") {
      extensionSeen_ = true;
      return TRUE;
    }
    if (name != "corvel.post") return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // The type is tested first because g_variant_get requires a value that fits its format string.
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssbs)"))) return TRUE;
    const char* channel = nullptr;
    const char* json = nullptr;
    gboolean mainFrame = FALSE;
    const char* frameUri = nullptr;
    // The fields are channel, JSON body, main-frame flag and frame address. The & forms borrow the
    // strings from the variant, so they are valid only while the message is.
    g_variant_get(parameters, "(&s&sb&s)", &channel, &json, &mainFrame, &frameUri);
    auto handler = view_.configuration().userContentController->handler(channel);
    if (!handler) return TRUE;
    // The last argument turns off exceptions: bad JSON comes back as a discarded value and the
    // message is dropped.
    nlohmann::json body = nlohmann::json::parse(json, nullptr, false);
    if (body.is_discarded()) return TRUE;
    ScriptMessage posted{channel, std::move(body),
                         FrameInfo{mainFrame != FALSE, UrlRequest{parsedUrl(frameUri)}}};
    handler->didReceiveScriptMessage(posted);
    return TRUE;
  }

  // Script results reach their completions on the main queue in the order the scripts were
  // given, whatever order WebKit finishes them in.
  void scriptDone(std::uint64_t id, GAsyncResult* result) {
    GError* error = nullptr;
    // Called before looking for the entry, since it hands over a value or an error that has to be
    // freed even when nobody waits for the result.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(web_, result, &error);
    auto found = pendingScripts_.find(id);
    if (found == pendingScripts_.end()) {
      if (value != nullptr) g_object_unref(value);
      if (error != nullptr) g_error_free(error);
      return;
    }
    PendingScript& pending = found->second;
    pending.done = true;
    if (error != nullptr) {
      pending.error = error->message;
      g_error_free(error);
    } else if (value != nullptr) {
      // A value with no JSON form, such as undefined, gives null here and the result stays null;
      // text that does not parse also ends as null, without an error.
      if (char* json = jsc_value_to_json(value, 0)) {
        pending.result = nlohmann::json::parse(json, nullptr, false);
        if (pending.result.is_discarded()) pending.result = nullptr;
        g_free(json);
      }
    }
    if (value != nullptr) g_object_unref(value);
    // Delivers from the oldest script on and stops at the first unfinished one. If script 1
    // finishes before script 0, nothing is sent; when 0 finishes, both go out, 0 first. The
    // pending reference above may point to an erased entry after this loop.
    while (!pendingScripts_.empty() && pendingScripts_.begin()->second.done) {
      PendingScript ready = std::move(pendingScripts_.begin()->second);
      pendingScripts_.erase(pendingScripts_.begin());
      // The closure takes the script's data and not the engine, so a completion already queued
      // still runs if the view goes away first.
      pageQueue().async([ready = std::move(ready)] { ready.completion(ready.result, ready.error); });
    }
  }

  // GObject calls plain C functions, so each static thunk casts the pointer given at connection
  // back to the engine and forwards to the method of the same name.
  static gboolean decidePolicyThunk(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<WebKitEngine*>(self)->decidePolicy(decision, type);
  }
  static void loadChangedThunk(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    static_cast<WebKitEngine*>(self)->loadChanged(event);
  }
  static gboolean loadFailedThunk(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
    static_cast<WebKitEngine*>(self)->loadFailed(error);
    // TRUE stops WebKit from showing its own error page; what the user sees is left to the
    // delegate.
    return TRUE;
  }
  static GtkWidget* createThunk(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    return static_cast<WebKitEngine*>(self)->create(action);
  }
  static gboolean scriptDialogThunk(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    return static_cast<WebKitEngine*>(self)->scriptDialog(dialog);
  }
  static gboolean fileChooserThunk(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) {
    return static_cast<WebKitEngine*>(self)->fileChooser(request);
  }
  static gboolean userMessageThunk(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    return static_cast<WebKitEngine*>(self)->userMessage(message);
  }
  static void scriptDoneThunk(GObject*, GAsyncResult* result, gpointer data) {
    // Takes ownership first, so the call data is freed on both paths, including the one where the
    // engine is already gone.
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    if (*call->alive) call->engine->scriptDone(call->id, result);
  }

  WebView& view_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* web_ = nullptr;
  // Shared with script calls and delegate answers that may outlive the engine; the destructor sets
  // it to false, and the holders test it before using the engine.
  std::shared_ptr<bool> alive_;
  // Becomes true at the extension's first greeting and stays so; dialogFrame uses it to decide
  // whether a dialog may count as the main frame's.
  bool extensionSeen_ = false;
  bool failed_ = false;
  // Address of a program load whose navigation action has not been seen yet. Cleared when that
  // action matches or when a load starts.
  std::optional<std::string> programLoad_;
  // The same address after the action has passed, kept until the next main-frame response.
  std::optional<std::string> programResponse_;
  std::uint64_t nextScript_ = 0;
  // Holds only scripts with a completion, oldest first; entries leave in that order.
  std::map<std::uint64_t, PendingScript> pendingScripts_;
};

WebKitEngine* engineOf(const WebView& view) {
  auto found = engines().find(&view);
  return found == engines().end() ? nullptr : found->second;
}

}  // namespace

std::unique_ptr<WebEngine> makeWebKitEngine(WebView& view) { return std::make_unique<WebKitEngine>(view); }

GtkWidget* webKitWidget(const WebView& view) {
  WebKitEngine* engine = engineOf(view);
  return engine != nullptr ? engine->widget() : nullptr;
}

void refreshWebKitSettings(const WebView& view) {
  if (WebKitEngine* engine = engineOf(view)) engine->refreshSettings();
}

std::optional<std::string> webExtensionDirectory() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink returns -1 on failure and adds no terminating NUL, so the string below is built from
  // the returned length.
  if (length <= 0) return std::nullopt;
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // For /opt/app/bin/run this gives /opt/app/bin/web-extensions. The folder is not checked for
  // existence here.
  return path.substr(0, slash) + "/web-extensions";
}

}  // namespace platform::desktop
