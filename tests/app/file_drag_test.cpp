/*
 * Sends each kind of file drag through emit_file_drag to a fake app handle and compares the one
 * event recorded, name and JSON text, with the exact string expected.
 */
#include "app/file_drag.hpp"

#include <gtest/gtest.h>

#include "support/fake_app_handle.hpp"

namespace pelorn::app {
namespace {

using Kind = platform::FileDrag::Kind;

TEST(FileDragEvent, CarriesPathsOnEnterAndDropAndThePositionUntilTheLeave) {
  struct Case {
    platform::FileDrag drag;
    const char* payload;
  };
  const std::vector<std::string> paths{"/home/me/a b.txt", "/tmp/quote\"d\\name"};
  // Compared as text, so number form counts: 10 becomes 10.0. A drop without paths keeps an empty
  // list, while an over event has no "paths" key.
  const Case cases[] = {
      {{Kind::Enter, paths, 10, 20.5}, R"({"type":"enter","paths":["/home/me/a b.txt","/tmp/quote\"d\\name"],"position":{"x":10.0,"y":20.5}})"},
      {{Kind::Over, {}, 11, 21}, R"({"type":"over","position":{"x":11.0,"y":21.0}})"},
      {{Kind::Leave, {}, 0, 0}, R"({"type":"leave"})"},
      {{Kind::Drop, {}, 3, 4}, R"({"type":"drop","paths":[],"position":{"x":3.0,"y":4.0}})"},
  };
  for (const auto& c : cases) {
    test::FakeAppHandle app;
    emit_file_drag(app, c.drag);
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].first, "window://file-drag");
    EXPECT_EQ(app.events()[0].second, c.payload);
  }
}

}  // namespace
}  // namespace pelorn::app
