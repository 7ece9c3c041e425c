// The configuration file commands end to end: real files, the real Argon2id, two data folders.
#include "commands/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/crypto.hpp"
#include "state/app_state.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace pelorn::commands {
namespace {

struct Installation {
  test::TestAppState app_state;
  test::FakeAppHandle handle;
  bridge::CommandContext ctx{app_state.state(), handle};

  void exec(std::string_view sql) {
    auto lock = ctx.state.lock_db();
    auto r = lock.db().execute(sql);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  std::vector<std::string> rows(std::string_view sql) {
    auto lock = ctx.state.lock_db();
    auto r = lock.db().query_all(sql, {}, [](const storage::Row& row) { return row.text(0); });
    EXPECT_TRUE(r.ok());
    return *r;
  }
};

constexpr const char* kCatalogue =
    "SELECT id || '|' || name || '|' || host || '|' || port || '|' || username || '|' || auth_type || '|' || "
    "ifnull(group_id, '-') || '|' || ifnull(key_path, '-') || '|' || sort_order || '|' || tags FROM servers "
    "UNION ALL SELECT id || '|' || name || '|' || color || '|' || icon || '|' || ifnull(parent_id, '-') || '|' || "
    "sort_order FROM groups ORDER BY 1";

std::string import_text(const Result<storage::ImportCounts>& r) {
  if (!r) return r.error();
  return bridge::to_json_text(*r);
}

Result<storage::ImportCounts> import(Installation& to, const std::filesystem::path& file, std::string password,
                                     std::string on_conflict = "skip") {
  return config_import(to.ctx, file.string(), std::move(password), std::move(on_conflict));
}

TEST(ConfigCommands, ExportFromOneInstallationRestoresTheCatalogueInAnother) {
  test::TempDir dir;
  const auto file = dir / "backup.pelorn";
  Installation source;
  source.exec("INSERT INTO groups (id, name, color, icon, parent_id, sort_order, created_at, updated_at) VALUES "
              "('g1', 'Prod', '#ff0000', 'server', NULL, 1, 't', 't'), ('g2', '東京', '#00ff00', 'folder', 'g1', 0, 't', 't')");
  source.exec("INSERT INTO servers (id, name, host, port, username, auth_type, key_path, group_id, sort_order, tags, "
              "password_enc, created_at, updated_at) VALUES "
              "('s1', 'web', '10.0.0.1', 2222, 'deploy', 'key', '/home/k', 'g2', 3, '[\"a\"]', X'0102', 't', 't'), "
              "('s2', 'db', 'db.local', 22, 'root', 'password', NULL, NULL, 0, '[]', NULL, 't', 't')");
  ASSERT_TRUE(master_password_set(source.ctx, "master").ok());
  ASSERT_TRUE(config_export(source.ctx, file.string(), "backup pw").ok());

  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 50u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("PLRN\x01\x00", 6));
  EXPECT_EQ(bytes.find("10.0.0.1"), std::string::npos) << "sealed";

  Installation target;
  EXPECT_EQ(import_text(import(target, file, "backup pw")), R"({"imported":4,"skipped":0})");
  EXPECT_EQ(target.rows(kCatalogue), source.rows(kCatalogue));
  EXPECT_EQ(target.rows("SELECT key FROM settings WHERE key LIKE 'master_%'").size(), 0u)
      << "settings, the master password's included, are not imported";
  EXPECT_EQ(target.rows("SELECT ifnull(password_enc, 'NULL') FROM servers WHERE id = 's1'"),
            std::vector<std::string>{"NULL"});

  // Again with "skip": nothing changes.
  EXPECT_EQ(import_text(import(target, file, "backup pw")), R"({"imported":0,"skipped":4})");
  EXPECT_EQ(target.rows(kCatalogue), source.rows(kCatalogue));
}

TEST(ConfigCommands, FilesThatDoNotOpenAreRefusedWithTheirOwnText) {
  test::TempDir dir;
  Installation source;
  const auto good = dir / "good.pelorn";
  ASSERT_TRUE(config_export(source.ctx, good.string(), "").ok());
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto write = [&](std::string_view name, std::string_view content) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  std::string flipped = bytes;
  flipped[40] ^= 1;
  std::string other_version = bytes;
  other_version[4] = 7;

  struct Case {
    const char* label;
    std::filesystem::path file;
    const char* password;
    const char* expect;
  };
  const Case cases[] = {
      {"the empty password", good, "", R"({"imported":0,"skipped":0})"},
      {"version 7 reads like 1", write("v7", other_version), "", R"({"imported":0,"skipped":0})"},
      {"wrong password", good, "x", "wrong password or corrupted file"},
      {"one byte changed", write("flipped", flipped), "", "wrong password or corrupted file"},
      {"21 bytes", write("short", bytes.substr(0, 21)), "", "invalid .pelorn file format"},
      {"22 bytes", write("header", bytes.substr(0, 22)), "", "wrong password or corrupted file"},
      {"another magic", write("magic", "PLRM" + bytes.substr(4)), "", "invalid .pelorn file format"},
      {"no file", dir / "missing", "", "No such file or directory (os error 2)"},
  };
  Installation target;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(import_text(import(target, c.file, c.password)), c.expect);
  }
}

}  // namespace
}  // namespace pelorn::commands
