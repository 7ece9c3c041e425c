/*
 * Answers the calls a page makes. on_call parses the arguments and splits calls by name: those
 * starting with "plugin:" must pass builtin_allowed and are handled by builtin(), and the others
 * go to invoke_handler with the command table. builtin() is a chain of name tests over events,
 * application facts and the window, in which a matching branch validates its arguments, acts on
 * events_ or window_, and returns after a single reply. An answer carries either JSON text or an
 * error message, and a name that nothing matches is also answered, so the page is not left
 * waiting.
 */
#include "bridge/bridge.hpp"

#include <string>

#include "app/identity.hpp"
#include "app/permissions.hpp"
#include "bridge/json_writer.hpp"

namespace pelorn::bridge {
namespace {

// builtin() cuts this off before comparing names, while the permission check and the error texts
// use the full name.
constexpr std::string_view kBuiltinPrefix = "plugin:";

// The answer's body is JSON text, so a call with nothing to return sends the four characters null
// rather than an empty string.
Answer ok_null() { return Answer::success("null"); }
template <class T>
Answer ok_value(const T& v) {
  return Answer::success(to_json_text(v));
}

struct SizeValue {
  int width, height;
};
// A width of 800 and a height of 600 become an object with the keys "width" and "height", the same
// keys that set_size reads.
void write_json(JsonWriter& w, const SizeValue& s) {
  w.begin_object().field("width", s.width).field("height", s.height).end_object();
}
struct PositionValue {
  int x, y;
};
void write_json(JsonWriter& w, const PositionValue& p) {
  w.begin_object().field("x", p.x).field("y", p.y).end_object();
}

// Size and position values come as {"Logical": {...}} / {"Physical": {...}} or as the bare object.
const JValue* unwrap_dimension(const JValue* v, bool& physical) {
  // A bare object counts as logical. A null pointer or a value that is no object is handed back
  // unchanged, and set_size and set_position refuse it there.
  physical = false;
  if (!v || !v->is_object()) return v;
  // "Logical" is looked up first, so it wins if an object has both keys.
  if (const JValue* inner = v->find("Logical")) return inner;
  if (const JValue* inner = v->find("Physical")) {
    physical = true;
    return inner;
  }
  return v;
}

}  // namespace

void Bridge::on_call(std::string_view name, std::string_view args_json, const Caller& caller, Reply reply,
                     PackedBytes packed) {
  // Arguments that are not JSON at all read as no object: every required argument is then missing.
  auto parsed = parse_json(args_json, std::move(packed));
  JValue args = parsed ? std::move(parsed).value() : JValue{};

  if (name.starts_with(kBuiltinPrefix)) {
    // Checked before any argument is looked at, so a refused call gets the same message whatever
    // it carries.
    if (!app::builtin_allowed(name, caller.local_origin, caller.window_label))
      return reply(Answer::failure("Command " + std::string(name) + " not allowed by ACL"));
    // Builtins get the arguments by const reference and reply before returning. The other commands
    // below get them moved in, which lets large contents be handed over without a copy.
    return builtin(name, args, std::move(reply));
  }
  // The reply is moved into the handler only when a command takes the call.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  // A false result means that no command took the call, and the answer must then come from here.
  if (!invoke_handler(table_, ctx_, name, std::move(args), [shared_reply](Answer a) { (*shared_reply)(std::move(a)); }))
    (*shared_reply)(Answer::failure("Command " + std::string(name) + " not found"));
}

// `name` must start with the prefix, as it is cut by length without a check. The order of the
// branches does not matter for exact names, but each one has to return, or the call would fall
// through and be answered twice.
void Bridge::builtin(std::string_view name, const JValue& args, Reply reply) {
  const std::string_view command = name.substr(kBuiltinPrefix.size());
  // An absent key and a value of the wrong kind both give nullopt, so each caller decides whether
  // that is an error.
  auto text_arg = [&](std::string_view key) -> std::optional<std::string> {
    const JValue* v = args.is_object() ? args.find(key) : nullptr;
    if (!v || v->kind != JValue::Kind::String) return std::nullopt;
    return v->string;
  };
  // Accepts a JSON true or false; 1 or "true" gives nullopt.
  auto bool_value = [&]() -> std::optional<bool> {
    const JValue* v = args.is_object() ? args.find("value") : nullptr;
    if (!v || v->kind != JValue::Kind::Bool) return std::nullopt;
    return v->boolean;
  };
  auto payload_text = [&]() -> std::string {
    const JValue* v = args.is_object() ? args.find("payload") : nullptr;
    // An event without a payload is delivered as null, which keeps the text passed to emit valid
    // JSON.
    if (!v) return "null";
    // Re-serialise what the page sent so the delivered text is well-formed JSON.
    JsonWriter w;
    // A std::function, because the lambda has to call itself for nested values. The recursion is
    // bounded, since parse_json refuses more than kMaxJsonDepth open containers.
    std::function<void(const JValue&)> write = [&](const JValue& j) {
      switch (j.kind) {
        case JValue::Kind::Null: w.null(); break;
        case JValue::Kind::Bool: w.value(j.boolean); break;
        case JValue::Kind::Int: w.value(j.int_value); break;
        case JValue::Kind::Uint: w.value(j.uint_value); break;
        case JValue::Kind::Float: w.value(j.float_value); break;
        case JValue::Kind::String: w.value(j.string); break;
        // Packed bytes became an ordinary array during parsing, so they are written out as
        // numbers: a placeholder for the bytes 1 and 2 gives an array of 1 and 2.
        case JValue::Kind::Array:
          w.begin_array();
          for (const auto& item : j.items) write(item);
          w.end_array();
          break;
        case JValue::Kind::Object:
          w.begin_object();
          // Walks the members in the order they were sent and writes repeated keys again each
          // time.
          for (const auto& [k, item] : j.members) {
            w.key(k);
            write(item);
          }
          w.end_object();
          break;
      }
    };
    write(*v);
    return std::move(w).str();
  };

  // ---- events ----
  if (command == "event|listen") {
    auto event = text_arg("event");
    const JValue* handler = args.is_object() ? args.find("handler") : nullptr;
    if (!event || !is_valid_event_name(*event)) return reply(Answer::failure("invalid event name"));
    // The handler must be a non-negative integer: a negative one is parsed as Kind::Int and a
    // fraction as Kind::Float, and both are refused.
    if (!handler || handler->kind != JValue::Kind::Uint) return reply(Answer::failure("invalid event handler"));
    // What listen returns is sent to the page; unlisten and hold expect the event's name together
    // with an id.
    return reply(ok_value(events_.listen(*event, handler->uint_value)));
  }
  if (command == "event|unlisten") {
    auto event = text_arg("event");
    const JValue* id = args.is_object() ? args.find("eventId") : nullptr;
    if (!event || !id || id->kind != JValue::Kind::Uint) return reply(Answer::failure("invalid unlisten arguments"));
    events_.unlisten(*event, static_cast<uint32_t>(id->uint_value));
    // The answer is null whether or not a listener was found, as the result of unlisten is not
    // looked at.
    return reply(ok_null());
  }
  if (command == "event|hold") {
    auto event = text_arg("event");
    const JValue* id = args.is_object() ? args.find("eventId") : nullptr;
    const JValue* held = args.is_object() ? args.find("held") : nullptr;
    // The pointers are tested before their kinds are read, and all three arguments must be good
    // before hold is called.
    if (!event || !id || id->kind != JValue::Kind::Uint || !held || held->kind != JValue::Kind::Bool)
      return reply(Answer::failure("invalid hold arguments"));
    events_.hold(*event, static_cast<uint32_t>(id->uint_value), held->boolean);
    return reply(ok_null());
  }
  // Both names take the same path. emit can refuse the event, and its own error text is then
  // passed on to the page.
  if (command == "event|emit" || command == "event|emit_to") {
    auto event = text_arg("event");
    if (!event) return reply(Answer::failure("invalid event name"));
    auto r = events_.emit(*event, payload_text());
    return reply(r ? ok_null() : Answer::failure(r.error()));
  }

  // ---- application ----
  if (command == "app|name") return reply(ok_value(app::kProductName));
  // Both names give the application's version.
  if (command == "app|version" || command == "app|shell_version") return reply(ok_value(app::kVersion));
  if (command == "app|identifier") return reply(ok_value(app::kIdentifier));
  if (command == "app|bundle_type") return reply(ok_null());

  // ---- window and web view: only the one window exists ----
  const bool window_group = command.starts_with("window|") || command.starts_with("webview|");
  // Both groups share one set of operations. "plugin:window|set_size" was cut to "window|set_size"
  // above and becomes "set_size" here, so "webview|set_size" does the same.
  if (window_group) {
    auto label = text_arg("label");
    // The label may be left out, which means the one window; a different label is an error rather
    // than being redirected.
    if (label && *label != window_.label()) return reply(Answer::failure("window not found"));
    auto& w = window_;
    const std::string_view op = command.substr(command.find('|') + 1);
    // Shared by the on/off setters. The setter runs after the value has been checked, and the one
    // reply is sent here, so callers must not reply themselves.
    auto with_bool = [&](auto setter) {
      auto v = bool_value();
      if (!v) return reply(Answer::failure("invalid args for " + std::string(name)));
      setter(*v);
      reply(ok_null());
    };
    // The comma operator runs the window call first and then sends the answer, here and in the
    // lines below.
    if (op == "start_dragging") return w.start_dragging(), reply(ok_null());
    if (op == "toggle_maximize" || op == "internal_toggle_maximize") return w.toggle_maximize(), reply(ok_null());
    if (op == "maximize") return w.maximize(), reply(ok_null());
    if (op == "unmaximize") return w.unmaximize(), reply(ok_null());
    if (op == "minimize") return w.minimize(), reply(ok_null());
    if (op == "unminimize") return w.unminimize(), reply(ok_null());
    if (op == "show") return w.show(), reply(ok_null());
    if (op == "hide") return w.hide(), reply(ok_null());
    if (op == "close") return w.close(), reply(ok_null());
    if (op == "set_focus") return w.set_focus(), reply(ok_null());
    if (op == "set_title") {
      auto title = text_arg("value");
      if (!title) return reply(Answer::failure("invalid args for " + std::string(name)));
      w.set_title(*title);
      return reply(ok_null());
    }
    if (op == "start_resize_dragging") {
      auto direction = text_arg("value");
      if (!direction) return reply(Answer::failure("invalid args for " + std::string(name)));
      w.start_resize_dragging(*direction);
      return reply(ok_null());
    }
    if (op == "set_size" || op == "set_position") {
      bool physical = false;
      const JValue* v = unwrap_dimension(args.is_object() ? args.find("value") : nullptr, physical);
      const bool is_size = op == "set_size";
      const JValue* a = v && v->is_object() ? v->find(is_size ? "width" : "x") : nullptr;
      const JValue* b = v && v->is_object() ? v->find(is_size ? "height" : "y") : nullptr;
      // Takes whole numbers and fractions alike. The decoder's own message is dropped in favour of
      // the general one below.
      auto number = [](const JValue* j) -> std::optional<double> {
        if (!j) return std::nullopt;
        auto d = Decode<double>::from(*j);
        return d ? std::optional<double>(*d) : std::nullopt;
      };
      auto x = number(a), y = number(b);
      // Both numbers are required, so a call with just one of them changes nothing.
      if (!x || !y) return reply(Answer::failure("invalid args for " + std::string(name)));
      // The window is set in logical units, so physical pixels are divided by the scale factor: a
      // physical width of 1500 at a scale of 1.5 gives 1000. The casts drop the fraction, so 1001
      // gives 667.
      const double scale = physical ? w.scale_factor() : 1.0;
      const int first = static_cast<int>(*x / scale), second = static_cast<int>(*y / scale);
      if (is_size)
        w.set_size({first, second});
      else
        w.set_position({first, second});
      return reply(ok_null());
    }
    if (op == "set_resizable") return with_bool([&](bool v) { w.set_resizable(v); });
    if (op == "set_decorations") return with_bool([&](bool v) { w.set_decorations(v); });
    if (op == "set_always_on_top") return with_bool([&](bool v) { w.set_always_on_top(v); });
    if (op == "set_fullscreen") return with_bool([&](bool v) { w.set_fullscreen(v); });
    if (op == "set_maximizable") return with_bool([&](bool v) { w.set_maximizable(v); });
    if (op == "set_minimizable") return with_bool([&](bool v) { w.set_minimizable(v); });
    if (op == "set_closable") return with_bool([&](bool v) { w.set_closable(v); });
    if (op == "title") return reply(ok_value(w.title()));
    if (op == "is_maximized") return reply(ok_value(w.is_maximized()));
    if (op == "is_minimized") return reply(ok_value(w.is_minimized()));
    if (op == "is_fullscreen") return reply(ok_value(w.is_fullscreen()));
    if (op == "is_focused") return reply(ok_value(w.is_focused()));
    if (op == "is_visible") return reply(ok_value(w.is_visible()));
    if (op == "is_resizable") return reply(ok_value(w.is_resizable()));
    if (op == "is_decorated") return reply(ok_value(w.is_decorated()));
    if (op == "is_maximizable") return reply(ok_value(w.is_maximizable()));
    if (op == "is_minimizable") return reply(ok_value(w.is_minimizable()));
    if (op == "is_closable") return reply(ok_value(w.is_closable()));
    if (op == "is_always_on_top") return reply(ok_value(w.is_always_on_top()));
    // A fixed answer: no operation in this chain disables the window.
    if (op == "is_enabled") return reply(ok_value(true));
    if (op == "scale_factor") return reply(ok_value(w.scale_factor()));
    if (op == "theme") return reply(ok_value(w.theme()));
    // The web view is reported with the window's inner size, and its position below is likewise
    // the inner position.
    if (op == "inner_size" || op == "webview_size") {
      auto s = w.inner_size();
      return reply(ok_value(SizeValue{s.width, s.height}));
    }
    if (op == "outer_size") {
      auto s = w.outer_size();
      return reply(ok_value(SizeValue{s.width, s.height}));
    }
    if (op == "inner_position" || op == "webview_position") {
      auto p = w.inner_position();
      return reply(ok_value(PositionValue{p.x, p.y}));
    }
    if (op == "outer_position") {
      auto p = w.outer_position();
      return reply(ok_value(PositionValue{p.x, p.y}));
    }
    if (op == "get_all_windows" || op == "get_all_webviews") {
      // The page expects a list, so the one label is sent as an array of one string. An operation
      // that matches nothing up to here leaves the block and gets the final error answer.
      return reply(ok_value(std::vector<std::string>{w.label()}));
    }
  }
  // Allowed, but this shell has no such facility (menus, trays and images built by the page,
  // monitor queries): say so rather than pretend.
  reply(Answer::failure("Command " + std::string(name) + " is not available on this platform"));
}

}  // namespace pelorn::bridge
