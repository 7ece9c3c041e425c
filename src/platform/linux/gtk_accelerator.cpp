#include "platform/linux/gtk_accelerator.hpp"

#include <array>
#include <string>

namespace pelorn::platform::linux_shell {
namespace {

struct NamedModifier {
  std::string_view name;
  GdkModifierType mask;
};
// "Cmd" and "Super" name the logo key here; "CmdOrCtrl" is Control everywhere but macOS.
constexpr std::array<NamedModifier, 11> kModifiers{{
    {"cmdorctrl", GDK_CONTROL_MASK},
    {"commandorcontrol", GDK_CONTROL_MASK},
    {"ctrl", GDK_CONTROL_MASK},
    {"control", GDK_CONTROL_MASK},
    {"shift", GDK_SHIFT_MASK},
    {"alt", GDK_MOD1_MASK},
    {"option", GDK_MOD1_MASK},
    {"altgr", GDK_MOD5_MASK},
    {"super", GDK_SUPER_MASK},
    {"cmd", GDK_SUPER_MASK},
    {"command", GDK_SUPER_MASK},
}};

struct NamedKey {
  std::string_view name;
  guint key;
};
constexpr std::array<NamedKey, 22> kKeys{{
    {"plus", GDK_KEY_plus},         {"space", GDK_KEY_space},        {"tab", GDK_KEY_Tab},
    {"enter", GDK_KEY_Return},      {"return", GDK_KEY_Return},      {"escape", GDK_KEY_Escape},
    {"esc", GDK_KEY_Escape},        {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},
    {"insert", GDK_KEY_Insert},     {"home", GDK_KEY_Home},          {"end", GDK_KEY_End},
    {"pageup", GDK_KEY_Page_Up},    {"pagedown", GDK_KEY_Page_Down}, {"up", GDK_KEY_Up},
    {"down", GDK_KEY_Down},         {"left", GDK_KEY_Left},          {"right", GDK_KEY_Right},
    {"arrowup", GDK_KEY_Up},        {"arrowdown", GDK_KEY_Down},     {"arrowleft", GDK_KEY_Left},
    {"arrowright", GDK_KEY_Right},
}};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::optional<GdkModifierType> modifier_named(std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& m : kModifiers)
    if (m.name == wanted) return m.mask;
  return std::nullopt;
}

std::optional<guint> key_named(std::string_view name) {
  if (name.size() == 1) {
    const auto c = static_cast<unsigned char>(name[0]);
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    return gdk_keyval_to_lower(gdk_unicode_to_keyval(c));
  }
  const std::string wanted = lower(name);
  for (const auto& k : kKeys)
    if (k.name == wanted) return k.key;
  if (wanted.size() >= 2 && wanted[0] == 'f') {
    int n = 0;
    for (char c : wanted.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<GtkAccelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  GtkAccelerator result;
  // The last part is the key; a key of "+" itself shows up as a trailing "++" or a lone "+".
  std::string_view rest = text;
  std::string_view key_text;
  if (rest == "+") {
    key_text = rest;
    rest = {};
  } else if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "++") {
    key_text = "+";
    rest.remove_suffix(2);
  } else {
    const auto last = rest.rfind('+');
    if (last == std::string_view::npos) {
      key_text = rest;
      rest = {};
    } else {
      key_text = rest.substr(last + 1);
      rest = rest.substr(0, last);
    }
  }
  while (!rest.empty()) {
    const auto cut = rest.find('+');
    auto mask = modifier_named(rest.substr(0, cut));
    if (!mask) return std::nullopt;
    result.modifiers = static_cast<GdkModifierType>(result.modifiers | *mask);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  auto key = key_named(key_text);
  if (!key) return std::nullopt;
  result.key = *key;
  return result;
}

}  // namespace pelorn::platform::linux_shell
