#include "platform/linux/gtk_accelerator.hpp"

#include <gtest/gtest.h>

namespace pelorn::platform::linux_shell {
namespace {

struct AcceleratorCase {
  const char* text;
  guint key;
  int modifiers;
};

constexpr int kCtrl = GDK_CONTROL_MASK;
constexpr int kShift = GDK_SHIFT_MASK;

TEST(GtkAccelerator, ReadsTheMenuAcceleratorTexts) {
  const AcceleratorCase cases[] = {
      {"CmdOrCtrl+,", GDK_KEY_comma, kCtrl},
      {"CmdOrCtrl+N", GDK_KEY_n, kCtrl},
      {"CmdOrCtrl+\\", GDK_KEY_backslash, kCtrl},
      // GTK matches a shifted letter on its lower-case keyval.
      {"CmdOrCtrl+Shift+I", GDK_KEY_i, kCtrl | kShift},
      {"CmdOrCtrl+Shift+S", GDK_KEY_s, kCtrl | kShift},
      {"cmdorctrl+shift+s", GDK_KEY_s, kCtrl | kShift},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"Ctrl+F12", GDK_KEY_F12, kCtrl},
      {"CmdOrCtrl++", GDK_KEY_plus, kCtrl},
      {"CmdOrCtrl+Plus", GDK_KEY_plus, kCtrl},
      {"Shift+Tab", GDK_KEY_Tab, kShift},
      {"Escape", GDK_KEY_Escape, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto accel = parse_accelerator(c.text);
    ASSERT_TRUE(accel.has_value());
    EXPECT_EQ(accel->key, c.key);
    EXPECT_EQ(static_cast<int>(accel->modifiers), c.modifiers);
  }
}

TEST(GtkAccelerator, UnreadableTextsGiveNoAccelerator) {
  const char* texts[] = {"", "CmdOrCtrl+", "Hyper+X", "CmdOrCtrl+Foo", "F25", "Ctrl+F0", "Ctrl+Shift", "Ctrl+é"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_accelerator(text).has_value());
  }
}

}  // namespace
}  // namespace pelorn::platform::linux_shell
