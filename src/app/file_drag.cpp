/*
 * Turns one native drag notification into one JSON object and emits it to the page; a refused
 * event is dropped.
 */
#include "app/file_drag.hpp"

#include <utility>

#include "bridge/json_writer.hpp"

namespace pelorn::app {
namespace {

std::string_view type_of(platform::FileDrag::Kind kind) {
  switch (kind) {
    case platform::FileDrag::Kind::Enter: return "enter";
    case platform::FileDrag::Kind::Over: return "over";
    case platform::FileDrag::Kind::Leave: return "leave";
    case platform::FileDrag::Kind::Drop: return "drop";
  }
  // Reached only when the kind holds none of the four enumerators.
  return "over";
}

}  // namespace

void emit_file_drag(bridge::AppHandle& app, const platform::FileDrag& drag) {
  using Kind = platform::FileDrag::Kind;
  bridge::JsonWriter w;
  w.begin_object().field("type", type_of(drag.kind));
  if (drag.kind == Kind::Enter || drag.kind == Kind::Drop) w.field("paths", drag.paths);
  // With no paths and no position, a leave goes out as just {"type":"leave"}.
  if (drag.kind != Kind::Leave) {
    w.key("position").begin_object().field("x", drag.x).field("y", drag.y).end_object();
  }
  w.end_object();
  (void)app.emit(kFileDragEvent, std::move(w).str());
}

}  // namespace pelorn::app
