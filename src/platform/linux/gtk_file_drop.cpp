// Files dragged onto the window from outside the application. WebKit would hand such a drag to
// the page as an HTML drop (or open the file in place of the page); instead the shell takes every
// drag that comes from another program and offers a URI list, and reports it as FileDrag steps.
// Drags that start inside the application (the sidebar's servers, the file panes' rows) and
// outside drags of anything else go on to WebKit untouched.
//
// The handlers run before WebKit's own ones (those are the class handlers of these run-last
// signals): returning TRUE, or stopping the emission, keeps WebKit from seeing the drag at all.
#include <algorithm>
#include <utility>

#include "platform/linux/gtk_shell.hpp"

namespace pelorn::platform::linux_shell {
namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  return false;
}

// A drag begun by one of our own widgets names its source; one from another program has none.
bool is_outside_file_drag(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

bool is_this_host(const char* hostname) {
  return !hostname || !*hostname || g_str_equal(hostname, "localhost") || g_str_equal(hostname, g_get_host_name());
}

// The local files of a URI list; other URIs (web links, files on another host) are left out.
std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return paths;
  for (gchar** uri = uris; *uri; ++uri) {
    gchar* hostname = nullptr;
    gchar* path = g_filename_from_uri(*uri, &hostname, nullptr);
    if (path && is_this_host(hostname)) paths.emplace_back(path);
    g_free(path);
    g_free(hostname);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace

void GtkShell::connect_file_drops() {
  g_signal_connect(view_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self)
                                  -> gboolean { return static_cast<GtkShell*>(self)->on_drag_motion(context, x, y, time); }),
                   this);
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self)
                                  -> gboolean { return static_cast<GtkShell*>(self)->on_drag_drop(context, x, y, time); }),
                   this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, guint, gpointer self) {
                     static_cast<GtkShell*>(self)->on_drag_leave(context);
                   }),
                   this);
  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                  guint time, gpointer self) {
                     static_cast<GtkShell*>(self)->on_drag_data(context, data, time);
                   }),
                   this);
}

gboolean GtkShell::on_drag_motion(GdkDragContext* context, int x, int y, guint time) {
  if (!is_outside_file_drag(context)) return FALSE;
  const GdkDragAction offered = gdk_drag_context_get_actions(context);
  gdk_drag_status(context, (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context),
                  time);
  if (outside_drag_.pending_leave) {
    // The pointer came back before the leave was passed on (or another drag began): the same drag
    // goes on without a leave.
    g_source_remove(outside_drag_.pending_leave);
    outside_drag_.pending_leave = 0;
  }
  if (outside_drag_.context != context) {
    if (outside_drag_.entered) report_file_drag(FileDrag::Kind::Leave);
    outside_drag_ = OutsideDrag{.context = context};
  }
  const double zoom = webkit_web_view_get_zoom_level(view_);
  outside_drag_.x = x / zoom;
  outside_drag_.y = y / zoom;
  // "enter" carries the paths, so it waits for them; until then motions only move the position.
  if (!outside_drag_.requested)
    request_drag_paths(context, time);
  else if (outside_drag_.entered)
    report_file_drag(FileDrag::Kind::Over);
  return TRUE;
}

gboolean GtkShell::on_drag_drop(GdkDragContext* context, int x, int y, guint time) {
  if (!is_outside_file_drag(context)) return FALSE;
  if (outside_drag_.context != context) outside_drag_ = OutsideDrag{.context = context};
  if (outside_drag_.pending_leave) {
    g_source_remove(outside_drag_.pending_leave);
    outside_drag_.pending_leave = 0;
  }
  const double zoom = webkit_web_view_get_zoom_level(view_);
  outside_drag_.x = x / zoom;
  outside_drag_.y = y / zoom;
  outside_drag_.dropping = true;
  if (outside_drag_.paths_known)
    finish_file_drop(time);
  else if (!outside_drag_.requested || outside_drag_.entered)
    request_drag_paths(context, time);
  // Otherwise the paths asked for on entering are on their way and finish the drop.
  return TRUE;
}

void GtkShell::on_drag_leave(GdkDragContext* context) {
  if (context != outside_drag_.context) return;
  g_signal_stop_emission_by_name(view_, "drag-leave");
  // GTK sends a leave just before every drop, in the same turn of the loop: only a leave that no
  // drop follows is a real one.
  if (outside_drag_.pending_leave) return;
  outside_drag_.pending_leave = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell*>(data);
        shell->outside_drag_.pending_leave = 0;
        if (shell->outside_drag_.dropping) return G_SOURCE_REMOVE;
        if (shell->outside_drag_.entered) shell->report_file_drag(FileDrag::Kind::Leave);
        shell->outside_drag_ = OutsideDrag{};
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::request_drag_paths(GdkDragContext* context, guint time) {
  outside_drag_.requested = true;
  awaiting_paths_.push_back(GDK_DRAG_CONTEXT(g_object_ref(context)));
  gtk_drag_get_data(GTK_WIDGET(view_), context, uri_list_atom(), time);
}

void GtkShell::on_drag_data(GdkDragContext* context, GtkSelectionData* data, guint time) {
  auto awaited = std::find(awaiting_paths_.begin(), awaiting_paths_.end(), context);
  if (awaited == awaiting_paths_.end()) return;  // WebKit's own request
  awaiting_paths_.erase(awaited);
  g_signal_stop_emission_by_name(view_, "drag-data-received");
  if (context == outside_drag_.context) {
    outside_drag_.paths = local_paths(data);
    // A source that hands its data over only on the drop answers nothing while dragging.
    outside_drag_.paths_known = gtk_selection_data_get_length(data) >= 0;
    if (!outside_drag_.entered) {
      outside_drag_.entered = true;
      report_file_drag(FileDrag::Kind::Enter);
    }
    if (outside_drag_.dropping) {
      if (outside_drag_.paths_known)
        finish_file_drop(time);
      else
        request_drag_paths(context, time);
    }
  }
  g_object_unref(context);
}

void GtkShell::finish_file_drop(guint time) {
  GdkDragContext* context = outside_drag_.context;
  report_file_drag(FileDrag::Kind::Drop);
  gtk_drag_finish(context, TRUE, FALSE, time);
  outside_drag_ = OutsideDrag{};
}

void GtkShell::report_file_drag(FileDrag::Kind kind) {
  if (!hooks_.on_file_drag) return;
  FileDrag drag{.kind = kind};
  if (kind == FileDrag::Kind::Enter || kind == FileDrag::Kind::Drop) drag.paths = outside_drag_.paths;
  if (kind != FileDrag::Kind::Leave) {
    drag.x = outside_drag_.x;
    drag.y = outside_drag_.y;
  }
  hooks_.on_file_drag(drag);
}

}  // namespace pelorn::platform::linux_shell
