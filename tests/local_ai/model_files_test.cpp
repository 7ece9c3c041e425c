// The models folder as the page lists it, deleting a model, and the id rule that keeps every
// model file inside the folder.
#include "local_ai/model_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/json_writer.hpp"
#include "local_ai/downloader.hpp"
#include "support/temp_dir.hpp"

namespace pelorn::local_ai {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path, std::size_t size = 1) { std::ofstream(path) << std::string(size, 'x'); }

std::vector<std::string> ids(const std::vector<DownloadedModel>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

TEST(ModelFiles, ListsRegularFilesByIdWithOneGgufSuffixRemoved) {
  test::TempDir dir;
  EXPECT_TRUE(list_models(dir.path()).empty());
  for (const char* name : {"b.gguf", "a.gguf", ".gguf", "m.GGUF", "notes.txt", "B.gguf"}) touch(dir / name, 3);
  // Downloads cut short (cancelled, the disk full): no model to offer or start.
  for (const char* name : {"a.tmp", "x.tmp", "a.gguf.tmp", ".tmp"}) touch(dir / name, 2);
  fs::create_directory(dir / "y.gguf");
  fs::create_symlink(dir / "a.gguf", dir / "link.gguf");
  touch(dir / std::string("bad\xff.gguf"));

  const auto list = list_models(dir.path());
  EXPECT_EQ(ids(list), (std::vector<std::string>{"", "B", "a", "b", "m.GGUF", "notes.txt"}));
  EXPECT_EQ(list[2].path, (dir / "a.gguf").string());
  EXPECT_EQ(list[2].size, 3u);
  EXPECT_EQ(bridge::to_json_text(list[2]),
            R"({"id":"a","path":")" + (dir / "a.gguf").string() + R"(","size":3,"sha256":null})");
  EXPECT_TRUE(list_models(dir / "missing").empty());
}

TEST(ModelFiles, DeleteRemovesOnlyTheCompleteFileOfAValidId) {
  test::TempDir dir;
  fs::create_directory(dir / "models");
  const auto models = dir / "models";
  touch(models / "x.gguf");
  touch(models / "x.tmp");
  touch(models / "only.tmp");
  touch(dir / "outside.gguf");

  EXPECT_TRUE(delete_model(models, "x"));
  EXPECT_FALSE(fs::exists(models / "x.gguf"));
  EXPECT_TRUE(fs::exists(models / "x.tmp")) << "a partial download stays";
  for (const std::string id : {"x", "only", "../outside", "..", ".", "a/b", "a\\b", "c:d"})
    EXPECT_EQ(delete_model(models, id).error(), "Model not found: " + id) << id;
  EXPECT_TRUE(fs::exists(dir / "outside.gguf"));
  EXPECT_TRUE(fs::exists(models / "only.tmp"));
}

TEST(ModelFiles, IdRuleAndTemporaryName) {
  for (const std::string id : {"qwen2.5-7b-q4", "a..b", "", "name with space"}) EXPECT_TRUE(is_valid_model_id(id)) << id;
  for (const std::string& id : std::vector<std::string>{".", "..", "a/b", "a\\b", "a:b", std::string("a\0b", 3)})
    EXPECT_FALSE(is_valid_model_id(id)) << id;
  EXPECT_EQ(temp_path_for("/m/qwen2.5-7b-q4.gguf"), fs::path("/m/qwen2.5-7b-q4.tmp"));
  EXPECT_EQ(temp_path_for("/m/plain"), fs::path("/m/plain.tmp"));
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace pelorn::local_ai
