// The local-file commands through the command table, as the page reaches them.
#include "commands/local_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/command_table.hpp"
#include "support/env_override.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

class LocalFsCommands : public ::testing::Test {
 protected:
  // The answer's body; an async command answers from the runtime, so the call is awaited.
  std::string call(std::string_view command, const nlohmann::json& args) {
    auto parsed = bridge::parse_json(args.dump());
    EXPECT_TRUE(parsed.ok());
    std::promise<bridge::Answer> answer;
    const bool known = bridge::invoke_handler(bridge::command_table(), {app_.state(), handle_}, command,
                                              std::move(parsed).value(),
                                              [&](bridge::Answer a) { answer.set_value(std::move(a)); });
    EXPECT_TRUE(known) << command;
    return answer.get_future().get().body;
  }

  test::TestAppState app_;
  test::FakeAppHandle handle_;
};

TEST_F(LocalFsCommands, HomeFolderIsTheUsersAsTheSystemNamesIt) {
  test::EnvOverride home("HOME", "/home/someone/with space");
  EXPECT_EQ(call("local_home_dir", nlohmann::json::object()), "\"/home/someone/with space\"");
}

TEST_F(LocalFsCommands, ListingAnswersEntriesOrTheSystemsText) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "file.txt") << "hello";
  // A folder's size is whatever its file system reports.
  struct stat sub {};
  ASSERT_EQ(::lstat((dir / "sub").c_str(), &sub), 0);
  struct Case {
    nlohmann::json args;
    std::string answer;
  };
  const Case cases[] = {
      {{{"path", dir.path().string()}},
       R"([{"name":"sub","isDir":true,"size":)" + std::to_string(sub.st_size) +
           R"(},{"name":"file.txt","isDir":false,"size":5}])"},
      {{{"path", ""}}, "No such file or directory (os error 2)"},
      {{{"path", (dir / "file.txt").string()}}, "Not a directory (os error 20)"},
      {nlohmann::json::object(),
       "invalid args `path` for command `local_list_dir`: command local_list_dir missing required key path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("local_list_dir", c.args), c.answer);
  }
}

}  // namespace
}  // namespace pelorn::commands
