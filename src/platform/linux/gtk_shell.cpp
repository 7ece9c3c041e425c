#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "platform/launcher.hpp"
#include "platform/linux/gl_probes.hpp"
#include "platform/linux/gtk_display.hpp"
#include "platform/linux/ipc_client.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/memory.hpp"
#include "util/log.hpp"

namespace pelorn::platform {

Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config) {
  auto gl_overrides = linux_shell::GlProbeOverrides::for_this_machine();
  if (!linux_shell::open_display(config.identifier, config.title)) {
    gl_overrides.restore();
    return fail("cannot open a display for the window");
  }
  return std::unique_ptr<Shell>(std::make_unique<linux_shell::GtkShell>(std::move(config), std::move(gl_overrides)));
}

}  // namespace pelorn::platform

namespace pelorn::platform::linux_shell {
namespace {

const auto& logger() {
  static const auto log = util::log::get("pelorn::platform::shell");
  return log;
}

constexpr char kScheme[] = "pelorn";
constexpr char kOrigin[] = "pelorn://localhost/";
constexpr char kMessageHandler[] = "pelorn";
// Returned, so that a batch the page holds back (a listener that cannot keep up) counts as running
// until the page lets go of it: the next batch waits.
constexpr char kDispatchScript[] = "return window.__PELORN_IPC__._dispatch(batch)";
constexpr char kScriptHeapSizedFor[] = "536870912";  // bytes of memory the script engine assumes
// A function's runs before the script engine compiles it to machine code, and its runs in that
// code before the engine compiles it again, optimised: four and ten times the engine's own.
constexpr char kScriptRunsBeforeCompiled[] = "2000";
constexpr char kScriptRunsBeforeOptimised[] = "10000";
constexpr char kForeignCaller[] = "calls are accepted only from the application's own page";
constexpr char kStagePath[] = "/.ipc/bytes/";

// A page whose web process ends again soon after it was loaded anew (a fault it meets at once,
// memory it cannot get) is loaded again after a delay that doubles each time, up to a limit: the
// window must not spin starting web processes. One that lived a while is loaded again at once.
constexpr std::chrono::milliseconds kFirstReloadDelay{1000};
constexpr std::chrono::milliseconds kLongestReloadDelay{30000};
constexpr std::chrono::seconds kPageLivedLongEnough{60};
// Documents whose requests for events are turned away: a replaced one is heard from for moments
// at most, so the last few are plenty.
constexpr size_t kGoneDocumentsKept = 16;
// What `kill`, the end of the desktop session (systemctl --user stop) and a terminal's Ctrl+C or
// hang-up send: each ends the application as Quit does, sessions wound down.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool is_own_page(const char* uri) {
  if (!uri) return false;
  // Frames that our own page creates empty or from inline markup share its origin.
  return g_str_has_prefix(uri, kOrigin) || g_str_equal(uri, "about:blank") || g_str_equal(uri, "about:srcdoc");
}

bool is_external_link(const char* uri) {
  return g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "mailto:");
}

// The body is handed over, not copied: staged bytes can be tens of megabytes.
template <typename Body>
void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& mime, Body body) {
  auto* owned = new Body(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<Body*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // The header makes the type visible to fetch(); set_http_headers replaces every header and
  // drops an earlier content type, so the content type is set after it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A reply's staged bytes, given back to the system once WebKit has read them: glibc keeps a freed
// block this large in its heap (its threshold for mapping blocks on their own rises to the largest
// one freed), and the process would hold the last font read back for the rest of its life.
class TrimmedOnFree {
 public:
  explicit TrimmedOnFree(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  TrimmedOnFree(TrimmedOnFree&&) = default;
  ~TrimmedOnFree() {
    if (bytes_.capacity() == 0) return;
    std::vector<std::uint8_t>().swap(bytes_);
    release_free_memory();
  }
  const std::uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

bool parse_version(const std::string& text, guint64& major, guint64& minor, guint64& micro) {
  unsigned a = 0, b = 0, c = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u", &a, &b, &c) != 3) return false;
  major = a;
  minor = b;
  micro = c;
  return true;
}

}  // namespace

GtkShell::~GtkShell() {
  stop_watching_quit_signals();
  // Released while the view that it answers still exists; the batch waiting on it no longer matters.
  event_request_ = EventRequest();
  batch_done_ = nullptr;
  if (reload_source_) g_source_remove(reload_source_);
  if (outside_drag_.pending_leave) g_source_remove(outside_drag_.pending_leave);
  for (GdkDragContext* context : awaiting_paths_) g_object_unref(context);
  if (view_) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (web_context_) {
    g_signal_handlers_disconnect_by_data(web_context_, this);
    g_object_unref(web_context_);
  }
  if (accelerators_) g_object_unref(accelerators_);
}

// ---- building the window ------------------------------------------------------------------------

WebKitWebContext* GtkShell::make_web_context() {
  // The page's script engine sizes its heap from the machine's memory, and on one with many GiB it
  // lets garbage grow by hundreds of MB between collections. A terminal flood turns each byte of
  // output into about three bytes of short-lived strings and arrays, so the web process peaked
  // some 200 MB above its idle size, all of it freed after the flood. Sized as for 512 MiB, the
  // engine collects sooner; the web process inherits this from us when WebKit starts it. An
  // explicit setting in the environment wins.
  g_setenv("JSC_forceRAMSize", kScriptHeapSizedFor, FALSE);
  // The engine compiles a function to machine code once it has run some 500 times, optimises it
  // after some 1000 runs more, and keeps both for the life of the page. Starting the page runs
  // hundreds of functions that often and never again (the component kit's set-up, the first
  // render): an idle window kept about 6 MB of compiled start-up code, and the optimising
  // compiler's own code, paged in for it. Code that stays hot (a flood's output path runs millions
  // of times) is compiled and optimised all the same, a moment later.
  g_setenv("JSC_thresholdForJITAfterWarmUp", kScriptRunsBeforeCompiled, FALSE);
  g_setenv("JSC_thresholdForOptimizeAfterWarmUp", kScriptRunsBeforeOptimised, FALSE);

  // Browser storage lives beside the application's own data so the page's settings survive
  // restarts; without a data folder nothing can persist, and the session stays in memory.
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (auto data = data_dir()) {
    std::string data_path = (*data / "webview").string();
    std::string cache_path = (std::filesystem::path(g_get_user_cache_dir()) / "pelorn" / "webview").string();
    data_manager = webkit_website_data_manager_new("base-data-directory", data_path.c_str(), "base-cache-directory",
                                                   cache_path.c_str(), nullptr);
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  // One local page and no browsing: the smallest cache model keeps the idle footprint down.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve_request(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    if (config_.automation_web_extensions)
      webkit_web_context_set_web_extensions_directory(context, config_.automation_web_extensions->c_str());
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       static_cast<GtkShell*>(self)->on_automation_started(session);
                     }),
                     this);
  }
  return context;
}

WebKitUserContentManager* GtkShell::make_content_manager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::pelorn",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->on_script_message(value, reply);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
  WebKitUserScript* client = webkit_user_script_new(kIpcClientScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, client);
  webkit_user_script_unref(client);
  if (config_.update_feed_url) {
    const std::string feed = update_feed_script(*config_.update_feed_url);
    WebKitUserScript* script = webkit_user_script_new(feed.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  return manager;
}

void GtkShell::make_window() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  GdkGeometry geometry{};
  geometry.min_width = config_.min_width;
  geometry.min_height = config_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);

  set_default_icon(config_.icon_png);

  WebKitUserContentManager* content = make_content_manager();
  // Developer tools stay at WebKit's default (off): the inspector costs memory in every run.
  WebKitSettings* settings = webkit_settings_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       static_cast<gboolean>(config_.automation), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // The menu bar, once set, goes above the view; the view takes all the height left.
  content_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(content_, GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(content_));

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->on_decide_policy(decision, type);
                   }),
                   this);
  // The page never gets a second view; the policy above already refused what would ask for one.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // window.close() from the page, or WebDriver closing its browsing context.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<GtkShell*>(self)->close();
                   }),
                   this);
  // The page decides what a right-click shows (its own menus cancel the browser's); the view's
  // editing menu (Cut, Paste, Insert Emoji) would otherwise open over the terminal and everywhere else.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                  -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->last_press_.button = event->button;
                     shell->last_press_.x_root = static_cast<int>(event->x_root);
                     shell->last_press_.y_root = static_cast<int>(event->y_root);
                     shell->last_press_.time = event->time;
                     return FALSE;
                   }),
                   this);
  connect_file_drops();
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<GtkShell*>(self)->on_web_process_ended(reason);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->on_document_committed();
                   }),
                   this);

  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->on_key_press(event);
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->window_state_ = event->new_window_state;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkShell*>(self)->apply_window_functions();
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkShell*>(self)->on_window_destroyed();
                   }),
                   this);
}

// ---- keys ---------------------------------------------------------------------------------------

// A window matches its accelerators and mnemonics before the focused widget sees the key: the
// menu's Ctrl+N and Ctrl+\ never reached a terminal in the page, where the shell reads them. Here
// the focused view gets every press first. WebKit hands each press to the page and answers GTK at
// once that it took it; when the page leaves the press alone, WebKit delivers the same press to the
// window again, and this time the view passes it on. Only then do the accelerators and the
// window's own key bindings act, so one press acts once: in the page, or through the menu.
gboolean GtkShell::on_key_press(GdkEventKey* event) {
  if (!view_ || gtk_window_get_focus(window_) != GTK_WIDGET(view_)) return FALSE;  // GTK's own order
  if (gtk_window_propagate_key_event(window_, event)) return TRUE;
  if (gtk_window_activate_key(window_, event)) return TRUE;
  gtk_bindings_activate_event(G_OBJECT(window_), event);
  // Handled either way: GTK's own handler would hand the press to the view once more, and the
  // view would send it to the page a second time.
  return TRUE;
}

// ---- the event loop -----------------------------------------------------------------------------

int GtkShell::run(ShellHooks hooks) {
  hooks_ = std::move(hooks);
  watch_quit_signals();
  web_context_ = make_web_context();
  make_window();
  webkit_web_view_load_uri(view_, config_.start_url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  // The web process has started and the view is realised: WebKit has read the overrides.
  gl_overrides_.restore();
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  // The page may already be calling while setup runs (setup can wait in a dialog); those calls
  // wait so that every command sees the state setup prepared.
  if (hooks_.on_setup) hooks_.on_setup();
  setup_done_ = true;
  for (auto& call : std::exchange(waiting_calls_, {})) dispatch(std::move(call));

  if (!quit_requested_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  // A quit leaves the window up, and what follows (the sessions ending) may hold the process for
  // seconds without a loop to draw it: off the screen now, as a closed window already is.
  if (window_) {
    gtk_widget_hide(GTK_WIDGET(window_));
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
  }
  return exit_code_.value_or(0);
}

void GtkShell::watch_quit_signals() {
  static_assert(std::size(kQuitSignals) == std::tuple_size_v<decltype(quit_signal_sources_)>);
  // Ahead of the other sources: a terminal's Ctrl+C or hang-up reaches the whole process group, the
  // page's web process too, whose end must be met as part of the quit, not as a crash to recover
  // from by loading the page again.
  for (size_t i = 0; i < std::size(kQuitSignals); ++i)
    quit_signal_sources_[i] = g_unix_signal_add_full(
        G_PRIORITY_HIGH, kQuitSignals[i],
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->on_quit_signal();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkShell::stop_watching_quit_signals() {
  for (guint& source : quit_signal_sources_)
    if (source) g_source_remove(std::exchange(source, 0));
}

void GtkShell::on_quit_signal() {
  logger().info("a signal to end: quitting");
  // With the last of its watches gone GLib gives each signal its default action back: a second
  // one, while the sessions wind down, ends the process at once.
  stop_watching_quit_signals();
  // As Quit's request_exit(0), but now rather than after the work already queued.
  if (!exit_code_) exit_code_ = 0;
  quit_loop();
}

void GtkShell::request_exit(int code) {
  run_on_main([this, code] {
    if (!exit_code_) exit_code_ = code;
    quit_loop();
  });
}

void GtkShell::quit_loop() {
  if (quit_requested_) return;
  quit_requested_ = true;
  if (loop_running_) gtk_main_quit();
}

void GtkShell::on_window_destroyed() {
  drop_event_request();
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  menu_bar_ = nullptr;
  quit_loop();
}

void GtkShell::post_to_main(std::function<void()> fn) { run_on_main(std::move(fn)); }

void GtkShell::post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- assets -------------------------------------------------------------------------------------

void GtkShell::serve_request(WebKitURISchemeRequest* request) {
  std::optional<ServedAsset> asset;
  // Only the one origin the page lives on is served; "pelorn://elsewhere/" is not the page.
  if (g_str_has_prefix(webkit_uri_scheme_request_get_uri(request), kOrigin)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && g_str_has_prefix(path, kStagePath)) {
      serve_staged(request, path + std::strlen(kStagePath));
      return;
    }
    if (hooks_.serve_asset) asset = hooks_.serve_asset(path && *path ? path : "/");
  }
  if (!asset) {
    finish_request(request, 404, "text/plain", std::string("Not Found"));
    return;
  }
  finish_request(request, 200, asset->mime, std::move(asset->body));
}

// GET <token> hands over a reply's staged bytes; POST <size> starts bytes the page sends and
// answers their token, POST <token> adds the next piece and answers the token again.
void GtkShell::serve_staged(WebKitURISchemeRequest* request, std::string_view name) {
  // Held to what on_script_message accepts: our own page in our own view.
  if (webkit_uri_scheme_request_get_web_view(request) != view_ || !shows_own_page()) {
    finish_request(request, 403, "text/plain", std::string(kForeignCaller));
    return;
  }
  const std::string refused(kInvalidMessage);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (g_strcmp0(method, "GET") == 0) {
    if (auto bytes = stage_->take(name))
      finish_request(request, 200, "application/octet-stream", TrimmedOnFree(std::move(*bytes)));
    else
      finish_request(request, 404, "text/plain", refused);
    return;
  }
  if (g_strcmp0(method, "POST") != 0) {
    finish_request(request, 405, "text/plain", refused);
    return;
  }
  std::string token(name);
  std::uint64_t size = 0;
  if (auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), size);
      !name.empty() && error == std::errc() && end == name.data() + name.size()) {
    auto opened = stage_->open(size);
    if (!opened) {
      finish_request(request, 400, "text/plain", refused);
      return;
    }
    token = std::move(*opened);
  }
  bool whole = true;
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    std::vector<std::uint8_t> piece(64 * 1024);
    while (whole) {
      const gssize got = g_input_stream_read(body, piece.data(), piece.size(), nullptr, nullptr);
      if (got <= 0) {
        whole = got == 0;
        break;
      }
      whole = stage_->append(token, {piece.data(), static_cast<size_t>(got)});
    }
    g_object_unref(body);
  } else {
    whole = stage_->append(token, {});
  }
  if (whole)
    finish_request(request, 200, "text/plain", std::move(token));
  else
    finish_request(request, 400, "text/plain", refused);
}

// ---- page → backend -----------------------------------------------------------------------------

bool GtkShell::shows_own_page() const {
  // A message does not say which frame sent it, and need not: every frame of every navigation is
  // held to our own origin by on_decide_policy, so whatever can reach the handler runs our own
  // page; the client that offers invoke() is injected into the top frame only; and the view's
  // address proves the top frame still shows our page (a load that ended anywhere else, an error
  // page included, is refused).
  const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return page && g_str_has_prefix(page, kOrigin);
}

gboolean GtkShell::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The page's standing request for the next event batch (the asking document's number: every
  // call is a string) is no command; it waits here until deliver() answers it.
  if (jsc_value_is_number(value) && shows_own_page()) {
    wait_for_events(reply, static_cast<std::uint32_t>(jsc_value_to_double(value)));
    return TRUE;
  }

  bridge::Reply answer = make_page_reply(reply, stage_);
  if (!shows_own_page()) {
    answer(bridge::Answer::failure(kForeignCaller));
    return TRUE;
  }

  std::optional<IpcMessage> message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = parse_ipc_message(text, [this](std::string_view token) { return stage_->take(token); });
    g_free(text);
  }
  if (!message) {
    answer(bridge::Answer::failure(std::string(kInvalidMessage)));
    return TRUE;
  }

  WaitingCall call{std::move(*message), std::move(answer)};
  if (!setup_done_)
    waiting_calls_.push_back(std::move(call));
  else
    dispatch(std::move(call));
  return TRUE;
}

void GtkShell::dispatch(WaitingCall call) {
  bridge::Caller caller{.local_origin = true, .window_label = config_.window_label};
  try {
    if (!hooks_.on_call) {
      call.reply(bridge::Answer::failure("Command " + call.message.cmd + " not found"));
      return;
    }
    hooks_.on_call(call.message.cmd, call.message.args_json, caller, call.reply, std::move(call.message.packed));
  } catch (const std::exception& e) {
    call.reply(bridge::Answer::failure(e.what()));  // ignored if the handler had already replied
  }
}

// ---- backend → page -----------------------------------------------------------------------------

void GtkShell::deliver(std::string batch_json, std::function<void()> done) {
  if (!view_) {
    run_on_main(std::move(done));
    return;
  }
  if (event_request_.reply) {
    // The answer to the page's waiting request reaches it sooner than a script call. The batch
    // counts as running until the page asks for the next one, which it does once it has run this.
    EventRequest request = std::exchange(event_request_, EventRequest());
    batch_done_ = std::move(done);
    send_page_answer(request.reply, valid_utf8(std::move(batch_json)));
    return;
  }
  // The batch text becomes the string value as it is (a GVariant string is its UTF-8 bytes and
  // the terminating NUL): no copy, and no second validation of a megabyte just made valid. JSON
  // text escapes NUL; should one slip in, the checked constructor cuts the text there instead.
  auto batch = std::make_unique<std::string>(valid_utf8(std::move(batch_json)));
  GVariant* batch_value = nullptr;
  if (std::memchr(batch->data(), '\0', batch->size()) == nullptr) {
    const char* text = batch->c_str();
    const size_t size = batch->size() + 1;
    GBytes* bytes = g_bytes_new_with_free_func(
        text, size, [](gpointer owned) { std::unique_ptr<std::string>(static_cast<std::string*>(owned)); },
        batch.release());
    batch_value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
    g_bytes_unref(bytes);
  } else {
    batch_value = g_variant_new_string(batch->c_str());
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", batch_value);
  // The batch travels as a string argument, never pasted into script source, so no payload can
  // change what runs.
  // Owned here: WebKit 2.4x neither sinks nor releases a floating argument, which would keep
  // every batch (a megabyte in a flood) for the life of the process.
  GVariant* argument_dict = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(
      view_, kDispatchScript, -1, argument_dict, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // Fails while the page is (re)loading and has no client yet; those events had no listener.
        if (error) {
          logger().debug("event batch not run by the page: {}", error->message);
          g_error_free(error);
        }
        if (value) g_object_unref(value);
        (*done)();
      },
      new std::function<void()>(std::move(done)));
  g_variant_unref(argument_dict);
}

void GtkShell::wait_for_events(WebKitScriptMessageReply* request, std::uint32_t document) {
  // A document that was replaced runs on for a moment in its old web process, and its requests
  // still come after the new document's first one. Had one of them taken the waiting request's
  // place, the new document's loop would have ended with the refusal, and every batch from then on
  // would have gone to the old document: the new page heard nothing of what it started.
  if (std::find(gone_documents_.begin(), gone_documents_.end(), document) != gone_documents_.end()) {
    webkit_script_message_reply_return_error_message(request, "the document that asked is gone");
    return;
  }
  asking_document_ = document;
  // Only the newest request waits: an older one still here was sent by a page now gone.
  if (event_request_.reply) webkit_script_message_reply_return_error_message(event_request_.reply, "replaced by a newer request");
  event_request_ = EventRequest(request);
  // The page asks again only once it has run the batch that answered its last request.
  if (batch_done_) std::exchange(batch_done_, {})();
}

void GtkShell::drop_event_request() {
  // The document that asked for events is gone: whatever it still asks is turned away.
  if (asking_document_) {
    gone_documents_.push_back(*std::exchange(asking_document_, std::nullopt));
    if (gone_documents_.size() > kGoneDocumentsKept) gone_documents_.pop_front();
  }
  // Unanswered, WebKit rejects the page's promise: the page that sent it is gone or going.
  event_request_ = EventRequest();
  // A batch given to a page that is gone was never run; what comes next may go.
  if (batch_done_) std::exchange(batch_done_, {})();
}

// ---- the page's documents -----------------------------------------------------------------------

void GtkShell::on_document_committed() {
  // The document before it is gone: its request for events will never be answered usefully, and
  // what it listened to goes with it. Committed is the moment: until then the old document still
  // runs (and may still subscribe), and nothing of the new one has run yet.
  drop_event_request();
  if (std::exchange(has_document_, true) && hooks_.on_page_gone) hooks_.on_page_gone(PageEnd::Replaced);
}

void GtkShell::on_web_process_ended(WebKitWebProcessTerminationReason reason) {
  logger().error("the page's web process ended (reason {})", static_cast<int>(reason));
  drop_event_request();
  if (quit_requested_ || !view_) return;
  if (std::exchange(has_document_, false) && hooks_.on_page_gone) hooks_.on_page_gone(PageEnd::WebProcessEnded);
  // Left alone, the view keeps showing its last frame and answers nothing: the page is loaded again
  // in a new web process.
  if (reload_source_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool died_young = last_reload_ && now - *last_reload_ < kPageLivedLongEnough;
  reload_delay_ = died_young ? std::min(std::max(reload_delay_ * 2, kFirstReloadDelay), kLongestReloadDelay)
                             : std::chrono::milliseconds(0);
  if (died_young) logger().warn("loading the page again in {} ms", reload_delay_.count());
  reload_source_ = g_timeout_add(
      static_cast<guint>(reload_delay_.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        self->reload_source_ = 0;
        self->last_reload_ = std::chrono::steady_clock::now();
        if (self->view_) webkit_web_view_load_uri(self->view_, self->config_.start_url.c_str());
        return G_SOURCE_REMOVE;
      },
      this);
}

// ---- navigation ---------------------------------------------------------------------------------

gboolean GtkShell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));

  // This signal is asked for subframes as well as the top frame, so no frame ever leaves our origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A web link the user followed (in place or as a new window) opens in the system browser;
  // a script cannot send the user anywhere on its own.
  if (uri && is_external_link(uri) && webkit_navigation_action_is_user_gesture(action) &&
      !webkit_navigation_action_is_redirect(action))
    open_outside(uri);
  else
    logger().debug("navigation refused");
  return TRUE;
}

void GtkShell::open_outside(const std::string& uri) {
  if (auto opened = open_uri(uri); !opened) logger().warn("link not handed to the browser: {}", opened.error());
}

// ---- automation ---------------------------------------------------------------------------------

void GtkShell::on_automation_started(WebKitAutomationSession* session) {
  // WebDriver matches its browserName capability against this name.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, config_.package_name.c_str());
  guint64 major = 0, minor = 0, micro = 0;
  if (parse_version(config_.version, major, minor, micro)) webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);

  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<GtkShell*>(self)->view_;
                   }),
                   this);
  // The driver's leaving does not end the application: its quit closes the window first, which
  // does, and a browser it started itself it ends on its own. A session it drops because the page's
  // web process ended must leave the window to load the page again.
}

}  // namespace pelorn::platform::linux_shell
