// The configuration file commands end to end: real files, the real Argon2id, two data folders.
#include "commands/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "commands/crypto.hpp"
#include "state/app_state.hpp"
#include "support/command_call.hpp"
#include "support/fake_app_handle.hpp"
#include "support/streamed_config.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "storage/config_export.hpp"
#include "storage/config_file.hpp"
#include "util/gzip.hpp"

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
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r ? *r : std::vector<std::string>{};
  }
};

// Every field of the catalogue that a file carries back, a row per text.
constexpr const char* kCatalogue =
    "SELECT id || '|' || name || '|' || host || '|' || port || '|' || username || '|' || auth_type || '|' || "
    "ifnull(group_id, '-') || '|' || ifnull(key_path, '-') || '|' || sort_order || '|' || tags || '|' || "
    "ifnull(proxy_id, '-') || '|' || ifnull(startup_cmd, '-') || '|' || encoding FROM servers "
    "UNION ALL SELECT id || '|' || name || '|' || color || '|' || icon || '|' || ifnull(parent_id, '-') || '|' || "
    "sort_order FROM groups ORDER BY 1";

std::string answer_text(const bridge::Answer& a) { return a.body; }

// How long a file at the limits may take on a loaded machine: it never takes this long.
constexpr std::chrono::minutes kLargeFileLimit{5};

// The reply's JSON text, or the error text.
std::string import_text(Installation& to, const std::filesystem::path& file, std::string_view password,
                        std::string_view on_conflict = "skip") {
  const nlohmann::json args{{"filePath", file.string()}, {"password", password}, {"onConflict", on_conflict}};
  return answer_text(test::call_command(to.ctx, "config_import", args.dump(), kLargeFileLimit));
}

// "null" on success, or the error text.
std::string export_text(Installation& from, const std::filesystem::path& file, std::string_view password) {
  const nlohmann::json args{{"filePath", file.string()}, {"password", password}};
  return answer_text(test::call_command(from.ctx, "config_export", args.dump(), kLargeFileLimit));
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
  ASSERT_EQ(export_text(source, file, "backup pw"), "null");

  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 50u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("PLRN\x01\x00", 6));
  EXPECT_EQ(bytes.find("10.0.0.1"), std::string::npos) << "sealed";

  Installation target;
  EXPECT_EQ(import_text(target, file, "backup pw"), R"({"imported":4,"skipped":0})");
  EXPECT_EQ(target.rows(kCatalogue), source.rows(kCatalogue));
  EXPECT_EQ(target.rows("SELECT key FROM settings WHERE key LIKE 'master_%'").size(), 0u)
      << "settings, the master password's included, are not imported";
  EXPECT_EQ(target.rows("SELECT ifnull(password_enc, 'NULL') FROM servers WHERE id = 's1'"),
            std::vector<std::string>{"NULL"});

  // Again with "skip": nothing changes.
  EXPECT_EQ(import_text(target, file, "backup pw"), R"({"imported":0,"skipped":4})");
  EXPECT_EQ(target.rows(kCatalogue), source.rows(kCatalogue));
}

// A catalogue made through the commands, as the page makes it.
struct CatalogueBuilder {
  Installation& at;

  nlohmann::json call(std::string_view command, const nlohmann::json& args) {
    const auto answer = test::call_command(at.ctx, command, args.dump());
    EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
    return answer.ok ? nlohmann::json::parse(answer.body) : nlohmann::json();
  }
  std::string group(std::string_view name) {
    return call("group_create", {{"input", {{"name", name}, {"color", "#112233"}, {"icon", "db"}}}})["id"];
  }
  // Where the page moves a group: every field given again, the parent among them.
  void move(const std::string& id, std::string_view name, const std::optional<std::string>& parent) {
    nlohmann::json input{{"name", name}, {"color", "#112233"}, {"icon", "db"}};
    if (parent) input["parentId"] = *parent;
    call("group_update", {{"id", id}, {"input", input}});
  }
  nlohmann::json server_input(std::string_view name, const std::optional<std::string>& group,
                              const std::optional<std::string>& bastion = {}) {
    nlohmann::json input{{"name", name},           {"host", std::string(name) + ".example"},
                         {"port", 2200},           {"username", "deploy"},
                         {"authType", "key"},      {"keyPath", "/home/me/.ssh/id_ed25519"},
                         {"startupCmd", "cd /srv"}, {"encoding", "GBK"},
                         {"tags", {"prod", "eu"}}};
    if (group) input["groupId"] = *group;
    if (bastion) input["proxyId"] = *bastion;
    return input;
  }
  std::string server(std::string_view name, const std::optional<std::string>& group = {},
                     const std::optional<std::string>& bastion = {}) {
    return call("server_create", {{"input", server_input(name, group, bastion)}})["id"];
  }
  void reorder(std::string_view command, const std::vector<std::string>& ids) {
    nlohmann::json orders = nlohmann::json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) orders.push_back({{"id", ids[i]}, {"sortOrder", 5 - int(i)}});
    call(command, {{"orders", orders}});
  }
  // Deletes every server and group, as a user emptying the catalogue would.
  void empty() {
    for (const auto& s : call("server_list", nlohmann::json::object())) call("server_delete", {{"id", s["id"]}});
    for (const auto& g : call("group_list", nlohmann::json::object())) call("group_delete", {{"id", g["id"]}});
  }
};

TEST(ConfigCommands, ExportThenImportGivesTheCatalogueBackWhateverOrderItWasMadeIn) {
  struct Shape {
    const char* label;
    std::function<void(CatalogueBuilder&)> build;
  };
  const Shape shapes[] = {
      {"a subgroup made before its parent",
       [](CatalogueBuilder& c) {
         const auto child = c.group("child");
         const auto parent = c.group("parent");
         c.move(child, "child", parent);
         c.server("web", child);
       }},
      {"three levels made from the bottom up, servers in each and at the top",
       [](CatalogueBuilder& c) {
         const auto leaf = c.group("leaf");
         const auto middle = c.group("middle");
         const auto top = c.group("top");
         c.move(leaf, "leaf", middle);
         c.move(middle, "middle", top);
         for (const auto& g : {leaf, middle, top}) c.server("in " + g, g);
         c.server("at the top");
       }},
      {"moved twice, renamed and reordered",
       [](CatalogueBuilder& c) {
         const auto x = c.group("x");
         const auto y = c.group("y");
         const auto z = c.group("z");
         c.move(z, "z", x);
         c.move(y, "y", z);
         c.move(z, "z renamed", std::nullopt);
         c.move(x, "x", y);
         c.reorder("group_reorder", {y, x, z});
         const auto first = c.server("first", x);
         const auto second = c.server("second", x);
         c.reorder("server_reorder", {second, first});
       }},
      {"bastions made after the servers that use them, and one deleted",
       [](CatalogueBuilder& c) {
         const auto g = c.group("g");
         const auto target = c.server("target", g);
         const auto bastion = c.server("bastion");
         c.call("server_update", {{"id", target}, {"input", c.server_input("target", g, bastion)}});
         const auto gone = c.server("gone");
         c.server("through a deleted bastion", std::nullopt, gone);
         c.call("server_delete", {{"id", gone}});
       }},
      {"a group deleted under its subgroups and servers",
       [](CatalogueBuilder& c) {
         const auto sub = c.group("sub");
         const auto doomed = c.group("doomed");
         c.move(sub, "sub", doomed);
         c.server("in sub", sub);
         c.server("in doomed", doomed);
         c.call("group_delete", {{"id", doomed}});
       }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.label);
    test::TempDir dir;
    const auto file = dir / "backup.pelorn";
    Installation source;
    CatalogueBuilder builder{source};
    shape.build(builder);
    const auto catalogue = source.rows(kCatalogue);
    const std::string whole = fmt::format(R"({{"imported":{},"skipped":0}})", catalogue.size());
    ASSERT_EQ(export_text(source, file, "pw"), "null");

    Installation fresh;
    EXPECT_EQ(import_text(fresh, file, "pw"), whole) << "a fresh profile";
    EXPECT_EQ(fresh.rows(kCatalogue), catalogue);

    builder.empty();
    ASSERT_EQ(source.rows(kCatalogue), std::vector<std::string>{});
    EXPECT_EQ(import_text(source, file, "pw", "overwrite"), whole) << "the emptied catalogue";
    EXPECT_EQ(source.rows(kCatalogue), catalogue);
  }
}

// The parent links of the groups and the groups of the servers, as "id>parent".
constexpr const char* kLinks =
    "SELECT 'group ' || id || '>' || ifnull(parent_id, '-') FROM groups UNION ALL "
    "SELECT 'server ' || id || '>' || ifnull(group_id, '-') FROM servers ORDER BY 1";

// A configuration file whose payload `write` gives a piece at a time, deflated as it comes.
void write_streamed_config(const std::filesystem::path& file, std::string_view password,
                           const std::function<void(const test::PayloadWriter&)>& write) {
  auto written = test::write_streamed_config(file, password, write);
  ASSERT_TRUE(written.ok()) << written.error();
}

// The most memory the process has held at once since reset_peak_memory(), in KiB.
// False when the kernel did not take the reset, and the peak would be an earlier one.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(ConfigCommands, AnImportAtTheLimitLeavesTheDatabaseToOthersBetweenItsTurns) {
  test::TempDir dir;
  const auto file = dir / "large.pelorn";
  // 100,000 servers, as many as an import takes, each with a long name: the payload inflates to
  // some 110 MB from a file of a few.
  constexpr int kServers = 100000;
  const std::string long_name(1000, 'n');
  write_streamed_config(file, "pw", [&](const auto& write) {
    write("{\"servers\":[");
    for (int i = 0; i < kServers; ++i) {
      const std::string element = fmt::format(
          R"({}{{"id":"server-{}","name":"{} {}","host":"10.0.{}.{}","port":22,"username":"deploy"}})", i ? "," : "",
          i, long_name, i, i / 256 % 256, i % 256);
      write(element);
    }
    write("],\"groups\":[],\"portForwards\":[],\"settings\":[]}");
  });
  const auto file_kib = static_cast<long>(std::filesystem::file_size(file) / 1024);
  ASSERT_LT(file_kib, 16 * 1024);

  Installation target;
  target.exec("INSERT INTO settings (key, value, updated_at) VALUES ('theme', 'dark', 't')");
  ASSERT_TRUE(reset_peak_memory());
  [[maybe_unused]] const long before_kib = peak_memory_kib();
  const nlohmann::json args{{"filePath", file.string()}, {"password", "pw"}, {"onConflict", "skip"}};
  auto import = test::start_command(target.ctx, "config_import", args.dump());

  // What the window does meanwhile: each of its commands that needs the database gets it within
  // a frame or so, not after the import. A read never waits for the import's writes; a write waits
  // for one of its turns at most, and is never kept out turn after turn.
  using Clock = std::chrono::steady_clock;
  Clock::duration slowest_read{}, slowest_write{};
  int answered = 0;
  while (import.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    const bool write = answered % 10 == 9;
    const auto sent = Clock::now();
    const auto answer = write ? test::call_command(target.ctx, "settings_set", R"({"key":"fontSize","value":"15"})")
                              : test::call_command(target.ctx, "settings_get", R"({"key":"theme"})");
    auto& slowest = write ? slowest_write : slowest_read;
    slowest = std::max(slowest, Clock::now() - sent);
    if (answer.body != (write ? "null" : "\"dark\"")) {
      ADD_FAILURE() << answer.body;  // and still wait for the import, which uses the installation
      break;
    }
    ++answered;
  }
  const auto result = import.get();
  EXPECT_EQ(result.body, R"({"imported":100000,"skipped":0})");
  EXPECT_GT(answered, 10) << "the import ran for a while";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_read).count(), 100);
  // A write pays for its own sync besides, which a busy disk can make slow whatever runs: the bound
  // is that of a writer never kept out (that would take seconds, and fail after five).
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_write).count(), 1000);
  // The payload is read as it inflates, never held whole: beside the key derivation's 64 MiB, what
  // the import holds is of the order of the file, not of the 110 MB it inflates to.
#ifndef __SANITIZE_ADDRESS__  // which keeps freed memory in quarantine: the process's size says nothing then
  constexpr long kKeyDerivationKib = 64 * 1024;
  EXPECT_LT(peak_memory_kib() - before_kib, kKeyDerivationKib + std::max(4 * file_kib, 32L * 1024))
      << "file " << file_kib << " KiB";
#endif
  EXPECT_EQ(target.rows("SELECT CAST(COUNT(*) AS TEXT) FROM servers"), std::vector<std::string>{"100000"});
  // Checkpointed at its end: the rows are in the database file itself, not only in its log.
  EXPECT_GT(std::filesystem::file_size(target.app_state.data_dir() / "pelorn.db"), std::uintmax_t{90} << 20);
}

// The whole file, as bytes.
std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ConfigCommands, AReplaceKeepsWhatTheFileDoesNotCarry) {
  test::TempDir dir;
  const auto file = dir / "backup.pelorn";
  Installation at;
  CatalogueBuilder c{at};
  const auto parent = c.group("parent");
  const auto sub = c.group("sub");
  c.move(sub, "sub", parent);
  auto input = c.server_input("web", parent);
  input["password"] = "s3cret";
  input["passphrase"] = "phrase";
  const std::string id = c.call("server_create", {{"input", input}})["id"];
  c.server("beside", sub);
  for (const int port : {8080, 8443})
    c.call("port_forward_save", {{"input",
                                  {{"serverId", id}, {"forwardType", "local"}, {"localPort", port},
                                   {"remoteHost", "db.internal"}, {"remotePort", 5432}}}});
  c.call("server_touch", {{"id", id}});
  // Everything of the catalogue but the time of the last change, which a replace sets.
  const auto listed = [&] {
    auto list = c.call("server_list", nlohmann::json::object());
    for (auto& s : list) s.erase("updatedAt");
    auto groups = c.call("group_list", nlohmann::json::object());
    for (auto& g : groups) g.erase("updatedAt");
    return nlohmann::json{{"servers", list}, {"groups", groups}};
  };
  const auto before = listed();
  ASSERT_FALSE(before["servers"][1]["lastConnected"].is_null()) << before;
  const auto rules = c.call("port_forward_list", {{"serverId", id}});
  ASSERT_EQ(rules.size(), 2u);
  const std::string secret_columns = fmt::format(
      "SELECT ifnull(password_keychain_id, '-') || '|' || ifnull(passphrase_keychain_id, '-') FROM servers "
      "WHERE id = '{}'",
      id);
  const auto secret_keys = at.rows(secret_columns);
  ASSERT_EQ(secret_keys, std::vector<std::string>{"pelorn:ssh:password:" + id + "|pelorn:ssh:passphrase:" + id});
  ASSERT_EQ(export_text(at, file, "pw"), "null");

  // Changed since the backup, then restored over.
  auto changed = c.server_input("renamed", std::nullopt);
  changed["host"] = "elsewhere.example";
  c.call("server_update", {{"id", id}, {"input", changed}});
  c.move(sub, "sub renamed", std::nullopt);
  EXPECT_EQ(import_text(at, file, "pw", "replace"), R"({"imported":4,"skipped":0})");

  EXPECT_EQ(listed(), before) << "the file's fields, and the last connection and creation times kept";
  EXPECT_EQ(c.call("port_forward_list", {{"serverId", id}}), rules);
  EXPECT_EQ(c.call("server_get_credentials", {{"id", id}}),
            (nlohmann::json{{"password", "s3cret"}, {"passphrase", "phrase"}, {"privateKey", ""}}));
  EXPECT_EQ(at.rows(secret_columns), secret_keys);
}

// A catalogue of `servers` servers with names of `name_bytes` bytes, as an import leaves them.
void add_servers(Installation& at, int servers, std::size_t name_bytes, std::string_view id_prefix = "server-") {
  at.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                      "INSERT INTO servers (id, name, host, port, username, auth_type, encoding, tags, created_at, "
                      "updated_at) SELECT '{}' || i, replace(hex(zeroblob({})), '00', 'n'), '10.0.' || (i / 256 % 256) "
                      "|| '.' || (i % 256), 22, 'deploy', 'password', 'UTF-8', '[]', 't', 't' FROM n",
                      servers - 1, id_prefix, name_bytes));
}

TEST(ConfigCommands, AnExportAtTheRowLimitHoldsLittleAndImportsWhole) {
  test::TempDir dir;
  const auto file = dir / "large.pelorn";
  // As many servers as an import takes, each with a long name: the payload is some 110 MB.
  constexpr int kServers = 100000;
  Installation source;
  add_servers(source, kServers, 1000);

  ASSERT_TRUE(reset_peak_memory());
  [[maybe_unused]] const long before_kib = peak_memory_kib();
  ASSERT_EQ(export_text(source, file, "pw"), "null");
  // The payload is written as it is read, never held whole: beside the key derivation's 64 MiB, the
  // export holds no more than an import of it does.
#ifndef __SANITIZE_ADDRESS__  // which keeps freed memory in quarantine: the process's size says nothing then
  constexpr long kKeyDerivationKib = 64 * 1024;
  EXPECT_LT(peak_memory_kib() - before_kib, kKeyDerivationKib + 32 * 1024);
#endif

  Installation fresh;
  EXPECT_EQ(import_text(fresh, file, "pw"), R"({"imported":100000,"skipped":0})");
  EXPECT_TRUE(fresh.rows(kCatalogue) == source.rows(kCatalogue)) << "every row as it was";

  // One row more than an import takes: refused before anything is written.
  const std::string written = file_bytes(file);
  CatalogueBuilder{source}.group("one more");
  EXPECT_EQ(export_text(source, file, "pw"),
            "the catalogue holds 100001 groups and servers, and a backup holds at most 100000");
  EXPECT_TRUE(file_bytes(file) == written) << "the file as it was";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing left beside it";
}

// How long the payload of a configuration file is once inflated.
std::size_t payload_bytes(const std::filesystem::path& file, std::string_view password) {
  const std::string bytes = file_bytes(file);
  auto json = storage::open_config(
      storage::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), password);
  EXPECT_TRUE(json.ok()) << json.error().text();
  return json ? json->size() : 0;
}

TEST(ConfigCommands, AnExportAtTheInflatedLimitImportsWholeAndOnePastItIsRefused) {
  test::TempDir dir;
  const auto file = dir / "long.pelorn";
  Installation source;
  // Names as long as a backup carries, and one whose length brings the payload to the limit (the
  // payload's length as the export writes it, counted).
  add_servers(source, 255, storage::kMaxElementTextBytes);
  add_servers(source, 1, 0, "pad");
  std::size_t bytes = 0;
  {
    auto lock = source.ctx.state.lock_db();
    ASSERT_TRUE(storage::export_payload(lock.db(), [&bytes](std::string_view piece) -> Result<void> {
                  bytes += piece.size();
                  return {};
                }).ok());
  }
  const std::size_t room = util::kMaxGunzipBytes - bytes;
  ASSERT_LE(room, storage::kMaxElementTextBytes);
  const auto pad_to = [&](std::size_t name_bytes) {
    source.exec(fmt::format("UPDATE servers SET name = replace(hex(zeroblob({})), '00', 'n') WHERE id = 'pad0'",
                            name_bytes));
  };
  pad_to(room);
  ASSERT_EQ(export_text(source, file, "pw"), "null");
  ASSERT_EQ(payload_bytes(file, "pw"), util::kMaxGunzipBytes);

  Installation fresh;
  EXPECT_EQ(import_text(fresh, file, "pw"), R"({"imported":256,"skipped":0})");
  EXPECT_TRUE(fresh.rows(kCatalogue) == source.rows(kCatalogue)) << "every row as it was";

  pad_to(room + 1);
  const std::string written = file_bytes(file);
  EXPECT_EQ(export_text(source, file, "pw"),
            "the catalogue takes more than 268435456 bytes written out, and a backup holds at most that much");
  EXPECT_TRUE(file_bytes(file) == written) << "the file as it was";
}

TEST(ConfigCommands, RowsTheCatalogueCouldNotReadBackAreSkippedNotStored) {
  test::TempDir dir;
  const auto file = dir / "ports.pelorn";
  write_streamed_config(file, "", [](const auto& write) {
    write(R"({"servers":[)"
          R"({"id":"low","port":0},{"id":"high","port":65535},)"
          R"({"id":"negative","port":-1},{"id":"past","port":65536},{"id":"far","port":9223372036854775807},)"
          R"({"id":"order","sort_order":2147483648},{"id":"kept","name":"old"}],)"
          R"("groups":[{"id":"g","sort_order":-2147483649},{"id":"h","sort_order":-2147483648}],)"
          R"("portForwards":[],"settings":[]})");
  });
  Installation target;
  // An existing server stays as it is, whatever the conflict rule, when the file's is unreadable.
  target.exec("INSERT INTO servers (id, name, host, username, auth_type, created_at, updated_at) "
              "VALUES ('past', 'mine', 'h', 'u', 'password', 't', 't')");
  EXPECT_EQ(import_text(target, file, "", "overwrite"), R"({"imported":4,"skipped":5})");
  EXPECT_EQ(target.rows("SELECT id || ':' || port || ':' || name FROM servers ORDER BY id"),
            (std::vector<std::string>{"high:65535:", "kept:22:old", "low:0:", "past:22:mine"}));
  EXPECT_EQ(target.rows("SELECT id FROM groups"), std::vector<std::string>{"h"});
  // Every stored row is one the catalogue lists.
  const auto listed = test::call_command(target.ctx, "server_list", "{}");
  EXPECT_EQ(nlohmann::json::parse(listed.body).size(), 4u) << listed.body;
}

TEST(ConfigCommands, ParentsAndGroupsThatAreNowhereOrInALoopDoNotStopTheImport) {
  test::TempDir dir;
  const auto file = dir / "loose.pelorn";
  write_streamed_config(file, "", [](const auto& write) {
    write(R"({"servers":[{"id":"in-child","group_id":"child"},{"id":"adrift","group_id":"gone"},)"
          R"({"id":"in-loop","group_id":"b"}],)"
          R"("groups":[{"id":"child","parent_id":"parent"},{"id":"parent"},{"id":"lost","parent_id":"gone"},)"
          R"({"id":"a","parent_id":"b"},{"id":"b","parent_id":"a"},{"id":"self","parent_id":"self"}],)"
          R"("portForwards":[],"settings":[]})");
  });
  Installation target;
  // The answer counts all of it: the parent or group that is nowhere, or that would close a loop,
  // is what is left out.
  EXPECT_EQ(import_text(target, file, ""), R"({"imported":9,"skipped":0})");
  EXPECT_EQ(target.rows(kLinks),
            (std::vector<std::string>{"group a>b", "group b>-", "group child>parent", "group lost>-",
                                      "group parent>-", "group self>-", "server adrift>-", "server in-child>child",
                                      "server in-loop>b"}));
  EXPECT_EQ(nlohmann::json::parse(test::call_command(target.ctx, "group_list", "{}").body).size(), 6u);
  EXPECT_EQ(nlohmann::json::parse(test::call_command(target.ctx, "server_list", "{}").body).size(), 3u);
}

TEST(ConfigCommands, AGroupMovedWhileAnImportRunsClosesNoLoopWithIt) {
  // The file's group n under the database's group y, then thousands of others: while they go in,
  // n is at the top level, and the window puts y under n. The import's link of n under y would now
  // close a loop; it is left out, and y stays where the window put it.
  constexpr int kOthers = 5000;
  test::TempDir dir;
  const auto file = dir / "groups.pelorn";
  write_streamed_config(file, "", [&](const auto& write) {
    write(R"({"servers":[],"groups":[{"id":"n","name":"N","parent_id":"y"})");
    for (int i = 0; i < kOthers; ++i) write(fmt::format(R"(,{{"id":"other-{}","name":"other {}"}})", i, i));
    write(R"(],"portForwards":[],"settings":[]})");
  });
  for (const char* on_conflict : {"skip", "overwrite"}) {
    SCOPED_TRACE(on_conflict);
    Installation target;
    target.exec("INSERT INTO groups (id, name, created_at, updated_at) VALUES ('y', 'Y', 't', 't')");
    const nlohmann::json args{{"filePath", file.string()}, {"password", ""}, {"onConflict", on_conflict}};
    auto import = test::start_command(target.ctx, "config_import", args.dump());
    // Refused on its foreign key until n is in.
    bool moved = false;
    while (!moved && import.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      moved = test::call_command(target.ctx, "group_update", R"({"id":"y","input":{"name":"Y","parentId":"n"}})").ok;
    ASSERT_EQ(import.wait_for(kLargeFileLimit), std::future_status::ready);
    EXPECT_EQ(import.get().body, fmt::format(R"({{"imported":{},"skipped":0}})", kOthers + 1));
    ASSERT_TRUE(moved) << "the import ended before n was moved";
    EXPECT_EQ(target.rows("SELECT id || '>' || ifnull(parent_id, '-') FROM groups WHERE id IN ('n', 'y') ORDER BY 1"),
              (std::vector<std::string>{"n>-", "y>n"}));
  }
}

TEST(ConfigCommands, AFaultPartWayAnswersWhatWentInBeforeIt) {
  test::TempDir dir;
  const auto file = dir / "refused.pelorn";
  write_streamed_config(file, "", [](const auto& write) {
    write(R"({"servers":[{"id":"mine"},{"id":"s2","group_id":"g"},{"id":"s3"},{"id":"s4"}],"groups":[{"id":"g"}],)"
          R"("portForwards":[],"settings":[]})");
  });
  Installation target;
  target.exec("INSERT INTO servers (id, name, host, username, auth_type, created_at, updated_at) "
              "VALUES ('mine', 'm', 'h', 'u', 'password', 't', 't')");
  target.exec("CREATE TRIGGER refuse BEFORE INSERT ON servers WHEN NEW.id = 's3' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(import_text(target, file, ""), "SQLite error: refused (before it, 2 imported and 1 skipped)");
  EXPECT_EQ(target.rows(kLinks), (std::vector<std::string>{"group g>-", "server mine>-", "server s2>g"}));
}

TEST(ConfigCommands, FilesThatDoNotOpenAreRefusedWithTheirOwnText) {
  test::TempDir dir;
  Installation source;
  const auto good = dir / "good.pelorn";
  ASSERT_EQ(export_text(source, good, ""), "null");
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
  auto sealed = [](std::string_view payload) {
    auto file = storage::seal_config(payload, "");
    return file ? std::string(file->begin(), file->end()) : std::string();
  };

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
      // The reader's own text, with nothing written before it to count.
      {"a payload that is no export", write("no-export", sealed(R"({"servers":[],"groups":[]})")), "",
       "missing field `portForwards` at line 1 column 26"},
      {"a payload cut short", write("cut", sealed(R"({"servers":[{"id":"a"},)")), "",
       "parse error at line 1, column 24: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
  };
  Installation target;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(import_text(target, c.file, c.password), c.expect);
  }
}

TEST(ConfigCommands, ExportRefusesATargetThatIsNoRegularFileAtOnce) {
  // On the window's thread, even a refusal would wait its turn behind any slow file operation.
  for (const char* name : {"config_export", "config_import"})
    EXPECT_EQ(bridge::command_table().find(name)->mode, bridge::Mode::Async) << name;
  test::TempDir dir;
  Installation source;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir / "to-pipe");
  const std::filesystem::path targets[] = {fifo, dir / "to-pipe", dir.path(), "/dev/null"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    // Nobody ever opens the FIFO for reading: an export that wrote to it would never answer.
    const nlohmann::json args{{"filePath", target.string()}, {"password", "x"}};
    const auto answer = test::call_command(source.ctx, "config_export", args.dump(), std::chrono::seconds(5));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "not a regular file: " + target.string());
    const auto next = test::call_command(source.ctx, "settings_get_all", "{}", std::chrono::seconds(1));
    EXPECT_TRUE(next.ok) << next.body;
  }
  struct stat info{};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "nothing left beside them";
}

TEST(ConfigCommands, ExportThroughALinkReplacesTheFileItLeadsTo) {
  test::TempDir dir;
  Installation source;
  std::filesystem::create_directories(dir / "synced");
  std::ofstream(dir / "synced" / "backup.pelorn") << "older";
  std::filesystem::create_symlink(dir / "synced" / "backup.pelorn", dir / "backup.pelorn");
  ASSERT_EQ(export_text(source, dir / "backup.pelorn", "pw"), "null");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "backup.pelorn"));
  EXPECT_EQ(import_text(source, dir / "synced" / "backup.pelorn", "pw"), R"({"imported":0,"skipped":0})");
  struct stat info{};
  ASSERT_EQ(::stat((dir / "synced" / "backup.pelorn").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace pelorn::commands
