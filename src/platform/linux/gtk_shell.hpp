#pragma once
// The GTK 3 + WebKitGTK 4.1 shell. Private to platform/linux: the rest of the program sees only
// platform::Shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/byte_stage.hpp"
#include "platform/linux/gl_probes.hpp"
#include "platform/linux/ipc_envelope.hpp"
#include "platform/shell.hpp"

namespace pelorn::platform::linux_shell {

class GtkShell final : public Shell {
 public:
  GtkShell(ShellConfig config, GlProbeOverrides gl_overrides)
      : config_(std::move(config)), gl_overrides_(std::move(gl_overrides)) {}
  ~GtkShell() override;

  int run(ShellHooks hooks) override;
  void request_exit(int code) override;
  bool present(const std::string& startup_id) override;

  void post_to_main(std::function<void()> fn) override;
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void deliver(std::string batch_json, std::function<void()> done) override;

  std::string label() const override { return config_.window_label; }
  void start_dragging() override;
  void start_resize_dragging(const std::string& direction) override;
  void toggle_maximize() override;
  void maximize() override;
  void unmaximize() override;
  void minimize() override;
  void unminimize() override;
  void show() override;
  void hide() override;
  void close() override;
  void set_focus() override;
  void set_title(const std::string& title) override;
  void set_size(Size logical) override;
  void set_position(Position logical) override;
  void set_resizable(bool on) override;
  void set_decorations(bool on) override;
  void set_always_on_top(bool on) override;
  void set_fullscreen(bool on) override;
  void set_maximizable(bool on) override;
  void set_minimizable(bool on) override;
  void set_closable(bool on) override;

  std::string title() const override;
  bool is_maximized() const override;
  bool is_minimized() const override;
  bool is_fullscreen() const override;
  bool is_focused() const override;
  bool is_visible() const override;
  bool is_resizable() const override;
  bool is_decorated() const override;
  bool is_maximizable() const override { return maximizable_; }
  bool is_minimizable() const override { return minimizable_; }
  bool is_closable() const override { return closable_; }
  bool is_always_on_top() const override { return always_on_top_; }
  Size inner_size() const override;
  Size outer_size() const override;
  Position inner_position() const override;
  Position outer_position() const override;
  double scale_factor() const override;
  std::string theme() const override;

  Result<void> set_menu(const MenuBar& bar) override;
  void add_menu_handler(MenuHandler handler) override;

 private:
  struct WaitingCall {
    IpcMessage message;
    bridge::Reply reply;
  };
  // The page's standing request for the next event batch: WebKit's pending reply, referenced
  // while held.
  struct EventRequest {
    WebKitScriptMessageReply* reply = nullptr;
    EventRequest() = default;
    explicit EventRequest(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    EventRequest(EventRequest&& other) noexcept : reply(std::exchange(other.reply, nullptr)) {}
    EventRequest& operator=(EventRequest&& other) noexcept {
      if (this != &other) {
        release();
        reply = std::exchange(other.reply, nullptr);
      }
      return *this;
    }
    ~EventRequest() { release(); }
    void release() {
      if (reply) webkit_script_message_reply_unref(std::exchange(reply, nullptr));
    }
  };
  // Where the last button press on the page happened: a window move started from the page must
  // name the press that began it, or the window manager ignores the request.
  struct ButtonPress {
    guint button = 0;
    int x_root = 0;
    int y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  };

  WebKitWebContext* make_web_context();
  WebKitUserContentManager* make_content_manager();
  void make_window();

  void serve_request(WebKitURISchemeRequest* request);
  void serve_staged(WebKitURISchemeRequest* request, std::string_view name);
  bool shows_own_page() const;
  gboolean on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void wait_for_events(WebKitScriptMessageReply* request, std::uint32_t document);
  void drop_event_request();
  void on_document_committed();
  void on_web_process_ended(WebKitWebProcessTerminationReason reason);
  void dispatch(WaitingCall call);
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void open_outside(const std::string& uri);
  void on_automation_started(WebKitAutomationSession* session);
  void on_window_destroyed();
  void quit_loop();
  void watch_quit_signals();
  void stop_watching_quit_signals();
  void on_quit_signal();
  void apply_window_functions();
  GtkWidget* make_menu_item(const MenuEntry& entry);
  void on_custom_item(const char* id);
  void connect_file_drops();
  gboolean on_drag_motion(GdkDragContext* context, int x, int y, guint time);
  gboolean on_drag_drop(GdkDragContext* context, int x, int y, guint time);
  void on_drag_leave(GdkDragContext* context);
  void on_drag_data(GdkDragContext* context, GtkSelectionData* data, guint time);
  void request_drag_paths(GdkDragContext* context, guint time);
  void finish_file_drop(guint time);
  void report_file_drag(FileDrag::Kind kind);
  gboolean on_key_press(GdkEventKey* event);
  void run_predefined(PredefinedItem kind);
  void show_about();

  ShellConfig config_;
  GlProbeOverrides gl_overrides_;
  ShellHooks hooks_;
  WebKitWebContext* web_context_ = nullptr;  // owned
  GtkWindow* window_ = nullptr;              // owned by GTK as a toplevel; null once destroyed
  WebKitWebView* view_ = nullptr;            // child of window_, same lifetime
  GtkBox* content_ = nullptr;                // the window's child: the menu bar above the view
  GtkWidget* menu_bar_ = nullptr;            // child of content_ once a menu is set
  GtkAccelGroup* accelerators_ = nullptr;    // the menu's key bindings, attached to window_
  std::vector<MenuHandler> menu_handlers_;
  bool setup_done_ = false;
  std::vector<WaitingCall> waiting_calls_;
  // Large byte arrays on their way between the page and the backend; replies not yet sent hold it.
  std::shared_ptr<ByteStage> stage_ = std::make_shared<ByteStage>();
  EventRequest event_request_;
  std::function<void()> batch_done_;  // of the batch that answered the page's last request
  // The document whose requests for events are answered, and the ones before it, which have gone.
  std::optional<std::uint32_t> asking_document_;
  std::deque<std::uint32_t> gone_documents_;
  bool loop_running_ = false;
  bool quit_requested_ = false;
  // The main loop's watches of SIGTERM, SIGINT and SIGHUP, 0 once gone.
  std::array<guint, 3> quit_signal_sources_{};
  // A document of the page is loaded (or loading) and has not gone yet.
  bool has_document_ = false;
  // The page's load after its web process ended, while it waits out its delay.
  guint reload_source_ = 0;
  std::chrono::milliseconds reload_delay_{0};
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
  std::optional<int> exit_code_;
  ButtonPress last_press_;
  // The file drag from outside now over the view, if any. GTK reports it as motions, a leave and a
  // drop; the page hears enter (once the paths are known), over, leave and drop.
  struct OutsideDrag {
    GdkDragContext* context = nullptr;  // identifies the drag; not held
    bool requested = false;             // the paths were asked for
    bool entered = false;               // "enter" was reported
    bool paths_known = false;
    bool dropping = false;
    std::vector<std::string> paths;
    double x = 0, y = 0;
    guint pending_leave = 0;  // idle source: the leave GTK sends just before a drop is held back
  };
  OutsideDrag outside_drag_;
  // Drags whose paths were asked for and not yet delivered (a reference each): their data must not
  // reach WebKit, even when the drag was left meanwhile.
  std::vector<GdkDragContext*> awaiting_paths_;
  GdkWindowState window_state_ = GdkWindowState(0);
  bool always_on_top_ = false;
  bool maximizable_ = true;
  bool minimizable_ = true;
  bool closable_ = true;
};

}  // namespace pelorn::platform::linux_shell
