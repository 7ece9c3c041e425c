// SFTP over live sessions of the private OpenSSH sshd (tests/fixtures/sshd-fixture.sh, internal-sftp):
// the commands and their texts, listings, transfers both ways and how they end, closing and
// reopening while transfers run, the disconnect's order, a server without SFTP, and the bastion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/command_table.hpp"
#include "bridge/events.hpp"
#include "commands/page.hpp"
#include "commands/sftp.hpp"
#include "commands/ssh.hpp"
#include "ssh/connection.hpp"
#include "ssh/session.hpp"
#include "ssh/sshd_fixture.hpp"
#include "state/app_state.hpp"
#include "storage/secret_store.hpp"
#include "support/command_call.hpp"
#include "support/fake_credential_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/loopback.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/uuid.hpp"

namespace pelorn::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::read_file;
using test::random_bytes;
using test::run;

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// What a listing of the folder shows, hidden files included.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

// A source larger than any test waits for: sparse, so it is read fast.
fs::path endless_source(const test::TempDir& local) {
  const fs::path big = local / "big";
  write_file(big, "");
  fs::resize_file(big, 4ull << 30);
  return big;
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = test::SshdFixture::load();
    if (fx_.port == 0) GTEST_SKIP() << "PELORN_SSHD_DIR is not set: run through CTest with the sshd fixture";
    // A folder of the password user's own, where the server works as that user.
    const passwd* user = ::getpwnam(fx_.pw_user.c_str());
    ASSERT_NE(user, nullptr);
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    home_ = user->pw_dir;
    remote_ = home_ / ("sftp-" + util::random_uuid());
    make_remote_dir(remote_);
  }

  void TearDown() override {
    if (fx_.port == 0) return;
    std::error_code ignored;
    fs::remove_all(remote_, ignored);
    EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }, 5s)) << Connection::live_count();
  }

  void make_remote_dir(const fs::path& p) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
  }
  void make_remote_file(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
    write_file(p, bytes);
    ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  state::AppState& state() { return app_state_.state(); }
  bridge::CommandContext ctx() { return {state(), app_}; }

  std::string add_server(const std::string& host, std::optional<std::string> proxy_id = std::nullopt,
                         std::uint16_t port = 0) {
    const std::string id = util::random_uuid();
    const storage::Blob password(fx_.pw_pass.begin(), fx_.pw_pass.end());
    auto lock = state().lock_db();
    auto r = lock.db().execute(
        "INSERT INTO servers (id, name, host, port, username, auth_type, password_enc, proxy_id, created_at, "
        "updated_at) VALUES (?1, ?1, ?2, ?3, ?4, 'password', ?5, ?6, 'x', 'x')",
        {id, host, port ? port : fx_.port, fx_.pw_user, password, proxy_id});
    EXPECT_TRUE(r.ok());
    return id;
  }

  std::string connect(const std::string& server_id) {
    auto c = ctx();
    auto r = run(commands::ssh_connect(c, commands::page_of_call(c), server_id, 80, 24));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : "";
  }
  // A live session with its SFTP client open.
  std::string connect_sftp() {
    const std::string id = connect(add_server("127.0.0.1"));
    EXPECT_EQ(call("sftp_open", {{"sessionId", id}}), "null");
    return id;
  }
  std::string disconnect(const std::string& id) {
    auto c = ctx();
    auto r = run(commands::ssh_disconnect(c, id));
    return r.ok() ? "null" : r.error().text();
  }

  // One command through the command table, as the page calls it: its JSON answer or error text.
  std::string call(const std::string& command, const nlohmann::json& args) {
    auto parsed = bridge::parse_json(args.dump());
    EXPECT_TRUE(parsed.ok());
    std::promise<bridge::Answer> answer;
    const bool known = bridge::invoke_handler(bridge::command_table(), ctx(), command, std::move(parsed).value(),
                                              [&](bridge::Answer a) { answer.set_value(std::move(a)); });
    EXPECT_TRUE(known) << command;
    if (!known) return "";
    bridge::Answer a = answer.get_future().get();
    // Byte replies travel packed as base64; marked so a table can tell them from JSON text.
    return a.packed ? "base64:" + bridge::pack_bytes(a.data) : a.body;
  }
  // A transfer's id from its command's answer.
  std::string start(const std::string& command, const nlohmann::json& args) {
    const std::string answer = call(command, args);
    auto id = nlohmann::json::parse(answer, nullptr, false);
    EXPECT_TRUE(id.is_string()) << answer;
    return id.is_string() ? id.get<std::string>() : "";
  }
  // The transfer's events once its final one came.
  std::vector<nlohmann::json> finished(const std::string& transfer_id, std::chrono::seconds limit = 60s) {
    std::vector<nlohmann::json> out;
    const bool ended = eventually(
        [&] {
          out.clear();
          for (const auto& [name, payload] : app_.events())
            if (name == "sftp://progress/" + transfer_id) out.push_back(nlohmann::json::parse(payload));
          return !out.empty() && (out.back()["done"] == true || out.back().contains("error"));
        },
        limit);
    EXPECT_TRUE(ended) << transfer_id;
    return out;
  }
  // Whether the transfer reported progress within a while: it is under way.
  bool under_way(const std::string& transfer_id) {
    return eventually([&] {
      for (const auto& [name, payload] : app_.events())
        if (name == "sftp://progress/" + transfer_id) return true;
      return false;
    });
  }
  std::string outcome(const std::vector<nlohmann::json>& events) {
    if (events.empty()) return "<none>";
    if (events.back().contains("error")) return events.back()["error"];
    return events.back()["done"] == true ? "done" : "<running>";
  }

  test::SshdFixture fx_;
  test::TestAppState app_state_;
  test::FakeAppHandle app_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  fs::path home_;
  fs::path remote_;
};

TEST_F(SftpTest, CommandsAnswerAsTheirTable) {
  const std::string id = connect_sftp();
  make_remote_dir(remote_ / "full");
  make_remote_file(remote_ / "full" / "x", "x");
  make_remote_file(remote_ / "file", "abc");
  const std::string r = remote_.string();
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string answer;
  };
  const Case cases[] = {
      {"sftp_canonicalize", {{"path", "."}}, "\"" + home_.string() + "\""},
      {"sftp_canonicalize", {{"path", r + "/full/../file"}}, "\"" + r + "/file\""},
      {"sftp_mkdir", {{"path", r + "/new"}}, "null"},
      {"sftp_mkdir", {{"path", r + "/new"}}, "SFTP error: Failure: Failure"},
      {"sftp_mkdir", {{"path", r + "/missing/new"}}, "SFTP error: No such file: No such file"},
      {"sftp_write_file", {{"path", r + "/w"}, {"data", {0, 1, 255}}}, "null"},
      {"sftp_read_file", {{"path", r + "/w"}}, "base64:AAH/"},
      {"sftp_write_file", {{"path", r + "/w"}, {"data", nlohmann::json::array()}}, "null"},
      {"sftp_read_file", {{"path", r + "/w"}}, "base64:"},
      {"sftp_write_file", {{"path", r + "/w"}, {"data", {256}}},
       "invalid args `data` for command `sftp_write_file`: invalid value: integer `256`, expected u8"},
      {"sftp_write_file", {{"path", r + "/missing/w"}, {"data", {1}}}, "SFTP error: No such file: No such file"},
      {"sftp_read_file", {{"path", r + "/missing"}}, "SFTP error: No such file: No such file"},
      {"sftp_read_file", {{"path", r + "/full"}}, "SFTP error: I/O: Failure: Failure"},
      {"sftp_rename", {{"oldPath", r + "/w"}, {"newPath", r + "/w2"}}, "null"},
      {"sftp_rename", {{"oldPath", r + "/w"}, {"newPath", r + "/w3"}}, "SFTP error: No such file: No such file"},
      {"sftp_delete", {{"path", r + "/full"}, {"isDir", true}}, "SFTP error: Failure: Failure"},
      {"sftp_delete", {{"path", r + "/full"}, {"isDir", false}}, "SFTP error: Failure: Failure"},
      {"sftp_delete", {{"path", r + "/new"}, {"isDir", true}}, "null"},
      {"sftp_delete", {{"path", r + "/w2"}, {"isDir", false}}, "null"},
      {"sftp_list_dir", {{"path", r + "/missing"}}, "SFTP error: No such file: No such file"},
      {"sftp_list_dir", {{"path", r + "/file"}}, "SFTP error: No such file: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    nlohmann::json args = c.args;
    args["sessionId"] = id;
    EXPECT_EQ(call(c.command, args), c.answer);
  }
  EXPECT_EQ(read_file(remote_ / "file"), "abc");
  EXPECT_FALSE(fs::exists(remote_ / "new"));

  // Without an SFTP session every command names the id, and nothing is sent.
  const Case unknown[] = {
      {"sftp_list_dir", {{"path", "/"}}, ""},          {"sftp_mkdir", {{"path", "/x"}}, ""},
      {"sftp_delete", {{"path", "/x"}, {"isDir", true}}, ""}, {"sftp_rename", {{"oldPath", "/a"}, {"newPath", "/b"}}, ""},
      {"sftp_read_file", {{"path", "/x"}}, ""},       {"sftp_write_file", {{"path", "/x"}, {"data", {1}}}, ""},
      {"sftp_canonicalize", {{"path", "."}}, ""},      {"sftp_upload", {{"localPath", "/x"}, {"remotePath", "/x"}}, ""},
      {"sftp_download", {{"remotePath", "/x"}, {"localPath", "/x"}}, ""}, {"sftp_close", nlohmann::json::object(), ""},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.command);
    nlohmann::json args = c.args;
    args["sessionId"] = "nope";
    EXPECT_EQ(call(c.command, args), "SFTP session not found: nope");
  }
  EXPECT_EQ(call("sftp_open", {{"sessionId", "nope"}}), "SSH session not found: nope");
  EXPECT_EQ(call("sftp_close", {{"sessionId", id}}), "null");
  EXPECT_EQ(call("sftp_close", {{"sessionId", id}}), "SFTP session not found: " + id);
  EXPECT_EQ(disconnect(id), "null");
}

TEST_F(SftpTest, ListingShowsEachEntryAsItIs) {
  const std::string id = connect_sftp();
  make_remote_dir(remote_ / "folder");
  make_remote_file(remote_ / "plain", "12345", 0640);
  make_remote_file(remote_ / "setuid", "", 04755);
  make_remote_file(remote_ / ".hidden", "");
  make_remote_file(remote_ / "...", "");
  fs::create_directory_symlink(remote_ / "folder", remote_ / "link");
  ASSERT_EQ(::mkfifo((remote_ / "fifo").c_str(), 0600), 0);
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (remote_ / "socket").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    ::chmod(path.c_str(), 0755);
  }

  const std::string answer = call("sftp_list_dir", {{"sessionId", id}, {"path", remote_.string()}});
  auto listed = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << answer;
  std::map<std::string, nlohmann::json> by_name;
  for (auto& e : listed) by_name[e["name"]] = e;
  std::vector<std::string> names;
  for (const auto& [name, e] : by_name) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"...", ".hidden", "fifo", "folder", "link", "plain", "setuid", "socket"}));

  struct Case {
    const char* name;
    bool is_dir, is_symlink;
    const char* permissions;
  };
  const Case cases[] = {
      {"folder", true, false, "rwxr-xr-x"}, {"link", false, true, "rwxrwxrwx"}, {"plain", false, false, "rw-r-----"},
      {"setuid", false, false, "rwxr-xr-x"}, {"fifo", false, false, "rw-------"}, {"socket", false, false, "rwxr-xr-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& e = by_name[c.name];
    EXPECT_EQ(e["isDir"], c.is_dir);
    EXPECT_EQ(e["isSymlink"], c.is_symlink);
    EXPECT_EQ(e["permissions"], c.permissions);
  }
  const auto& plain = by_name["plain"];
  EXPECT_EQ(plain["size"], 5);
  EXPECT_EQ(plain["uid"], uid_);
  EXPECT_EQ(plain["gid"], gid_);
  EXPECT_NEAR(plain["mtime"].get<double>(), static_cast<double>(std::time(nullptr)), 120);
  // Keys in the record's order.
  EXPECT_EQ(answer.find(R"({"name":)"), 1u);
  EXPECT_NE(answer.find(R"("name":"plain","isDir":false,"isSymlink":false,"size":5,"permissions":"rw-r-----","uid":)"),
            std::string::npos);

  make_remote_dir(remote_ / "empty");
  EXPECT_EQ(call("sftp_list_dir", {{"sessionId", id}, {"path", (remote_ / "empty").string()}}), "[]");
  EXPECT_EQ(disconnect(id), "null");
}

TEST_F(SftpTest, TransfersCopyEveryByteBothWays) {
  const std::string id = connect_sftp();
  test::TempDir local;
  struct Case {
    const char* label;
    std::size_t size;
  };
  const Case cases[] = {{"empty", 0}, {"one byte past a chunk", 32769}, {"20 MiB", 20 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = random_bytes(c.size, static_cast<unsigned>(c.size));
    const fs::path source = local / ("up-" + std::to_string(c.size));
    write_file(source, bytes);
    const std::string remote = (remote_ / ("r-" + std::to_string(c.size))).string();
    // An existing remote file is emptied first.
    make_remote_file(remote, std::string(100, 'o'));

    auto up = finished(start("sftp_upload", {{"sessionId", id}, {"localPath", source.string()}, {"remotePath", remote}}));
    ASSERT_EQ(outcome(up), "done");
    EXPECT_TRUE(read_file(remote) == bytes);
    const fs::path target = local / ("down-" + std::to_string(c.size));
    auto down = finished(start("sftp_download", {{"sessionId", id}, {"remotePath", remote}, {"localPath", target.string()}}));
    ASSERT_EQ(outcome(down), "done");
    EXPECT_TRUE(read_file(target) == bytes);

    for (const auto* events : {&up, &down}) {
      const std::size_t chunks = (c.size + 32767) / 32768;
      ASSERT_EQ(events->size(), chunks + 1);
      std::uint64_t last = 0;
      for (const auto& e : *events) {
        EXPECT_EQ(e["remotePath"], remote);
        EXPECT_EQ(e["total"], c.size);
        EXPECT_GE(e["transferred"].get<std::uint64_t>(), last);
        last = e["transferred"];
      }
      EXPECT_EQ(last, c.size);
    }
  }
  EXPECT_EQ(disconnect(id), "null");
}

TEST_F(SftpTest, PermissionsTravelWithTheFileAndTargetsKeepTheirs) {
  const std::string id = connect_sftp();
  test::TempDir local;
  const fs::path secret = local / "secret";
  write_file(secret, "private");
  ::chmod(secret.c_str(), 0600);
  auto up = finished(start("sftp_upload", {{"sessionId", id}, {"localPath", secret.string()}, {"remotePath", (remote_ / "secret").string()}}));
  ASSERT_EQ(outcome(up), "done");
  EXPECT_EQ(fs::status(remote_ / "secret").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A download replaces the target only when complete; an existing one keeps its mode, a new one
  // is never writable by others.
  const fs::path kept = local / "kept";
  write_file(kept, "old");
  ::chmod(kept.c_str(), 0640);
  const mode_t old_umask = ::umask(0);
  auto down = finished(start("sftp_download", {{"sessionId", id}, {"remotePath", (remote_ / "secret").string()}, {"localPath", kept.string()}}));
  auto fresh = finished(start("sftp_download", {{"sessionId", id}, {"remotePath", (remote_ / "secret").string()}, {"localPath", (local / "fresh").string()}}));
  ::umask(old_umask);
  ASSERT_EQ(outcome(down), "done");
  ASSERT_EQ(outcome(fresh), "done");
  EXPECT_EQ(read_file(kept), "private");
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((local / "fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0664u) << "0666 less umask 0, less others' write";

  // An upload replaces an existing remote file whole and keeps its mode, one the server's umask
  // would not give a new file included.
  const fs::path shared = remote_ / "shared";
  make_remote_file(shared, "old remote", 0666);
  auto over = finished(start("sftp_upload", {{"sessionId", id}, {"localPath", secret.string()}, {"remotePath", shared.string()}}));
  ASSERT_EQ(outcome(over), "done");
  EXPECT_EQ(read_file(shared), "private");
  ASSERT_EQ(::stat(shared.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  EXPECT_EQ(disconnect(id), "null");
}

TEST_F(SftpTest, AnUploadIntoAFolderItMayNotWriteInReplacesOnlyARegularFileInPlace) {
  const std::string id = connect_sftp();
  test::TempDir local;
  write_file(local / "new", "new contents");
  // A file elsewhere that the user may write, and a place where a file could be made.
  const fs::path elsewhere = remote_ / "elsewhere";
  make_remote_dir(elsewhere);
  make_remote_file(elsewhere / "out.txt", "outside");
  // The user may write the file but not the folder: no file can be made beside it.
  const fs::path folder = remote_ / "locked";
  make_remote_dir(folder);
  make_remote_file(folder / "config", "old contents, longer than the new", 0640);
  fs::create_symlink(elsewhere / "out.txt", folder / "link");
  fs::create_symlink(elsewhere / "made-through-link", folder / "dangling");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0660), 0);
  ASSERT_EQ(::chown((folder / "pipe").c_str(), uid_, gid_), 0);
  // The same device as /dev/null, which the user may write.
  ASSERT_EQ(::mknod((folder / "device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  make_remote_dir(folder / "subfolder");
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const std::set<std::string> before = names_in(folder);

  auto over = finished(start("sftp_upload", {{"sessionId", id}, {"localPath", (local / "new").string()}, {"remotePath", (folder / "config").string()}}));
  EXPECT_EQ(outcome(over), "done");
  EXPECT_EQ(read_file(folder / "config"), "new contents");
  struct stat info {};
  ASSERT_EQ(::stat((folder / "config").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  const std::string r = folder.string() + "/";
  const std::string in_place = ": its folder takes no new file, and only a regular file is written in place";
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      // A new file cannot be made there at all, and the refusal says so.
      {"other", "SFTP error: Permission denied: Permission denied"},
      // A link's own folder makes no difference: the file it names is written, beside itself.
      {"link", "done"},
      {"dangling", r + "dangling is a symbolic link to " + (elsewhere / "made-through-link").string() +
                       ", which is not there, and no file is made through a link"},
      // Opening a pipe would wait for a reader, and hold the server.
      {"pipe", r + "pipe is a named pipe" + in_place},
      {"device", r + "device is a device" + in_place},
      {"subfolder", "IO error: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = finished(start("sftp_upload", {{"sessionId", id}, {"localPath", (local / "new").string()}, {"remotePath", r + c.name}}), 10s);
    EXPECT_EQ(outcome(events), c.error);
  }
  EXPECT_EQ(names_in(folder), before);
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
  EXPECT_TRUE(fs::is_fifo(folder / "pipe"));
  EXPECT_EQ(read_file(elsewhere / "out.txt"), "new contents");
  EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"out.txt"}) << "nothing was made through the dangling link";
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(disconnect(id), "null");
}

// As sftp's put and an editor writing in place do: the link stays and the file it names changes,
// its temporary file beside that file so the rename stays within its file system.
TEST_F(SftpTest, AnUploadOntoALinkWritesTheFileItNames) {
  const std::string id = connect_sftp();
  test::TempDir local;
  write_file(local / "new", "new contents");
  write_file(local / "newer", "newer contents");
  const fs::path available = remote_ / "available";
  const fs::path enabled = remote_ / "enabled";
  make_remote_dir(available);
  make_remote_dir(enabled);
  make_remote_file(available / "site.conf", "old contents", 0640);
  fs::create_symlink("../available/site.conf", enabled / "site.conf");
  fs::create_symlink("site.conf", enabled / "alias.conf");  // a link to the link
  fs::create_symlink("../available/gone.conf", enabled / "dangling.conf");
  fs::create_symlink("../available", enabled / "folder");
  const std::set<std::string> links = names_in(enabled);
  const auto upload = [&](const fs::path& source, const fs::path& target) {
    return outcome(finished(
        start("sftp_upload", {{"sessionId", id}, {"localPath", source.string()}, {"remotePath", target.string()}}),
        10s));
  };

  struct Case {
    const char* label;
    fs::path source;
    const char* target;
    std::string outcome;
    const char* content;  // of available/site.conf afterwards
  };
  const Case cases[] = {
      {"a link", local / "new", "site.conf", "done", "new contents"},
      {"a link to a link", local / "newer", "alias.conf", "done", "newer contents"},
      // Nothing is made where a link points: it may be anywhere.
      {"a link that names nothing", local / "new", "dangling.conf",
       (enabled / "dangling.conf").string() + " is a symbolic link to " + (enabled / "../available/gone.conf").string() +
           ", which is not there, and no file is made through a link",
       "newer contents"},
      {"a link to a folder", local / "new", "folder", "IO error: Is a directory (os error 21)", "newer contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(upload(c.source, enabled / c.target), c.outcome);
    EXPECT_EQ(read_file(available / "site.conf"), c.content);
    EXPECT_EQ(names_in(enabled), links) << "every link as it was, and nothing beside them";
    EXPECT_EQ(names_in(available), std::set<std::string>{"site.conf"});
  }
  EXPECT_EQ(fs::read_symlink(enabled / "site.conf"), "../available/site.conf");
  EXPECT_EQ(fs::read_symlink(enabled / "alias.conf"), "site.conf");
  struct stat info {};
  ASSERT_EQ(::stat((available / "site.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the file keeps its own mode";
  EXPECT_EQ(disconnect(id), "null");
}

TEST_F(SftpTest, AnUploadInPlaceThatIsCutShortSaysTheTargetIsIncomplete) {
  const std::string id = connect_sftp();
  test::TempDir local;
  const fs::path big = endless_source(local);
  const fs::path folder = remote_ / "locked";
  make_remote_dir(folder);
  const fs::path target = folder / "config";
  make_remote_file(target, "old contents", 0640);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

  const std::string transfer = start("sftp_upload", {{"sessionId", id}, {"localPath", big.string()}, {"remotePath", target.string()}});
  ASSERT_TRUE(under_way(transfer));
  EXPECT_EQ(disconnect(id), "null");
  EXPECT_EQ(outcome(finished(transfer)), "SFTP error: I/O: connection closed; " + target.string() +
                                             " was being written in place, as its folder takes no new file, and is now incomplete");
  // Emptied at the open and only partly written: a start of zeros, short of the source's size.
  std::string start_of_target(12, 'x');
  std::ifstream(target, std::ios::binary).read(start_of_target.data(), 12);
  EXPECT_EQ(start_of_target, std::string(12, '\0'));
  EXPECT_LT(fs::file_size(target), 4ull << 30);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
}

TEST_F(SftpTest, FailedTransfersSayWhyAndLeaveNothingBehind) {
  const std::string id = connect_sftp();
  test::TempDir local;
  write_file(local / "there", "local");
  write_file(local / "target", "old");
  fs::create_directory(local / "folder");
  make_remote_dir(remote_ / "rfolder");
  make_remote_file(remote_ / "rfile", "remote");
  const std::string r = remote_.string();
  const std::string l = local.path().string();
  struct Case {
    const char* label;
    const char* command;
    std::string local_path, remote_path;
    std::string error;
  };
  const Case cases[] = {
      {"missing local file", "sftp_upload", l + "/missing", r + "/u1", "IO error: No such file or directory (os error 2)"},
      {"NUL in the local path", "sftp_upload", l + std::string("/there\0x", 8), r + "/u3",
       "IO error: Invalid argument (os error 22)"},
      {"remote folder missing", "sftp_upload", l + "/there", r + "/missing/u4", "SFTP error: No such file: No such file"},
      {"missing remote file", "sftp_download", l + "/d1", r + "/missing", "SFTP error: No such file: No such file"},
      {"remote folder", "sftp_download", l + "/d2", r + "/rfolder", "IO error: Is a directory (os error 21)"},
      {"local folder as target", "sftp_download", l + "/folder", r + "/rfile", "IO error: Is a directory (os error 21)"},
      {"local folder missing", "sftp_download", l + "/missing/d3", r + "/rfile",
       "IO error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto events = finished(start(c.command, {{"sessionId", id}, {"localPath", c.local_path}, {"remotePath", c.remote_path}}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(outcome(events), c.error);
    EXPECT_EQ(events[0]["done"], false);
    EXPECT_EQ(events[0]["transferred"], 0);
  }
  // A folder, or a link to one, is refused by the command: no transfer starts.
  fs::create_directory_symlink(local / "folder", local / "link");
  for (const std::string& folder : {l + "/folder", l + "/link"})
    EXPECT_EQ(call("sftp_upload", {{"sessionId", id}, {"localPath", folder}, {"remotePath", r + "/u2"}}),
              folder + " is a folder: folders are not transferred");
  fs::remove(local / "link");
  std::vector<std::string> remote_names, local_names;
  for (const auto& e : fs::directory_iterator(remote_)) remote_names.push_back(e.path().filename());
  for (const auto& e : fs::directory_iterator(local.path())) local_names.push_back(e.path().filename());
  std::sort(remote_names.begin(), remote_names.end());
  std::sort(local_names.begin(), local_names.end());
  EXPECT_EQ(remote_names, (std::vector<std::string>{"rfile", "rfolder"})) << "no remote file was created";
  EXPECT_EQ(local_names, (std::vector<std::string>{"folder", "target", "there"})) << "no local file was created";
  EXPECT_TRUE(fs::is_empty(local / "folder"));
  EXPECT_EQ(disconnect(id), "null");
}

TEST_F(SftpTest, ADisconnectDuringADownloadLeavesTheOldTarget) {
  const std::string id = connect_sftp();
  // Sparse: the server reads it fast, and it takes long enough to be cut short.
  const fs::path big = remote_ / "big";
  make_remote_file(big, "");
  fs::resize_file(big, 4ull << 30);
  test::TempDir local;
  const fs::path target = local / "target";
  write_file(target, "old contents");

  const std::string transfer = start("sftp_download", {{"sessionId", id}, {"remotePath", big.string()}, {"localPath", target.string()}});
  ASSERT_TRUE(under_way(transfer));
  EXPECT_EQ(disconnect(id), "null");
  auto events = finished(transfer);
  EXPECT_EQ(events.back()["done"], false);
  EXPECT_EQ(events.back()["error"].get<std::string>().rfind("SFTP error: ", 0), 0u) << events.back();
  EXPECT_EQ(read_file(target), "old contents");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"target"}) << "the temporary file is gone";
}

// A credential store that takes a second a call holds up only what needs a secret: a download
// keeps its pace while more removals than the blocking pool has threads wait on the store.
TEST_F(SftpTest, ATransferKeepsItsPaceWhileTheStoreIsSlow) {
  auto keyring = test::install_fake_credential_store();
  std::vector<std::string> doomed;
  for (int i = 0; i < 8; ++i) {
    const auto made = nlohmann::json::parse(call(
        "server_create",
        {{"input", {{"name", "doomed"}, {"host", "h"}, {"username", "u"}, {"authType", "password"}, {"password", "pw"}}}}));
    doomed.push_back(made["id"]);
  }
  const std::string id = connect_sftp();
  const fs::path big = remote_ / "big";
  make_remote_file(big, "");
  fs::resize_file(big, 4ull << 30);
  test::TempDir local;
  const std::string transfer =
      start("sftp_download", {{"sessionId", id}, {"remotePath", big.string()}, {"localPath", (local / "big").string()}});
  ASSERT_TRUE(under_way(transfer));
  const auto transferred = [&] {
    std::uint64_t last = 0;
    for (const auto& [name, payload] : app_.events())
      if (name == "sftp://progress/" + transfer) last = nlohmann::json::parse(payload)["transferred"];
    return last;
  };
  const auto moved_in = [&](std::chrono::milliseconds span) {
    const auto from = transferred();
    std::this_thread::sleep_for(span);
    return transferred() - from;
  };

  const auto alone = moved_in(1500ms);
  keyring->set_call_time(1s);
  std::vector<std::future<bridge::Answer>> removals;
  for (const auto& server : doomed)
    removals.push_back(test::start_command(ctx(), "server_delete", nlohmann::json{{"id", server}}.dump()));
  const auto beside = moved_in(1500ms);
  keyring->set_call_time(0ms);

  EXPECT_EQ(disconnect(id), "null");
  (void)finished(transfer);
  for (auto& removal : removals) {
    ASSERT_EQ(removal.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(removal.get().ok);
  }
  EXPECT_GT(beside, alone / 2) << "the download moved " << alone << " bytes in 1.5 s alone, and " << beside
                               << " while the store was slow";
}

// However an upload is ended on our side while the connection works, it takes its temporary file
// with it before the channel closes.
TEST_F(SftpTest, AnUploadEndedBeforeItIsDoneLeavesTheServerAsItWas) {
  test::TempDir local;
  const fs::path big = endless_source(local);
  struct Case {
    const char* label;
    std::function<void(const std::string& session)> end;
  };
  const Case cases[] = {
      {"ssh_disconnect", [&](const std::string& session) { EXPECT_EQ(disconnect(session), "null"); }},
      {"the page going", [&](const std::string&) { EXPECT_EQ(commands::end_page_work(state(), app_).sessions, 1u); }},
      // Closing the tab: the panel's SFTP session first, then the SSH session.
      {"sftp_close, then ssh_disconnect",
       [&](const std::string& session) {
         EXPECT_EQ(call("sftp_close", {{"sessionId", session}}), "null");
         EXPECT_EQ(disconnect(session), "null");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = connect_sftp();
    const fs::path folder = remote_ / c.label;
    make_remote_dir(folder);
    const fs::path target = folder / "target";
    make_remote_file(target, "old contents", 0640);
    const std::string transfer = start("sftp_upload", {{"sessionId", id}, {"localPath", big.string()}, {"remotePath", target.string()}});
    ASSERT_TRUE(under_way(transfer));
    c.end(id);
    EXPECT_EQ(outcome(finished(transfer)), "SFTP error: I/O: connection closed");
    EXPECT_TRUE(eventually([] { return Connection::live_count() == 0; }));
    EXPECT_EQ(names_in(folder), std::set<std::string>{"target"});
    EXPECT_EQ(read_file(target), "old contents");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
}

// The server refuses a write half-way (a full disk), or the local file cannot be read: the upload
// removes its temporary file before it reports the failure, also when its SFTP session was closed
// meanwhile and the end of the upload closes the channel.
TEST_F(SftpTest, AFailedUploadRemovesItsTemporaryFileFirst) {
  // A folder on a file system of its own, smaller than the upload.
  const fs::path small = remote_ / "small";
  make_remote_dir(small);
  if (::mount("pelorn-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  make_remote_dir(small);
  test::TempDir local;
  write_file(local / "8 MiB", random_bytes(8 << 20, 4));
  struct Case {
    const char* label;
    fs::path source;
    bool closed_meanwhile;
    const char* error;
  };
  // Reading address 0 of one's own memory always fails: a file that opens, then cannot be read.
  const char* unreadable = "/proc/self/mem";
  const Case cases[] = {
      {"a write refused", local / "8 MiB", false, "SFTP error: Failure: Failure"},
      {"a write refused, the SFTP session closed meanwhile", local / "8 MiB", true, "SFTP error: Failure: Failure"},
      {"an unreadable local file", unreadable, false, "IO error: Input/output error (os error 5)"},
      {"an unreadable local file, the SFTP session closed meanwhile", unreadable, true,
       "IO error: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = connect_sftp();
    const fs::path folder = small / c.label;
    make_remote_dir(folder);
    const fs::path target = folder / "target";
    make_remote_file(target, "old contents");
    const std::string transfer = start("sftp_upload", {{"sessionId", id}, {"localPath", c.source.string()}, {"remotePath", target.string()}});
    if (c.closed_meanwhile) {
      EXPECT_EQ(call("sftp_close", {{"sessionId", id}}), "null");
    }
    EXPECT_EQ(outcome(finished(transfer)), c.error);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"target"});
    EXPECT_EQ(read_file(target), "old contents");
    EXPECT_EQ(disconnect(id), "null");
    // What a row left behind would fill the file system for the next.
    fs::remove_all(folder);
  }
}

// A connection that goes away under running transfers: each says why, an upload in place that it
// is incomplete; what a gone connection cannot tidy stays under its temporary name.
TEST_F(SftpTest, ALostConnectionEndsItsTransfersWithTheCause) {
  test::Relay network(fx_.port);
  const std::string id = connect(add_server("127.0.0.1", std::nullopt, network.port()));
  ASSERT_EQ(call("sftp_open", {{"sessionId", id}}), "null");
  test::TempDir local;
  const fs::path big = endless_source(local);
  const fs::path remote_big = remote_ / "big";
  make_remote_file(remote_big, "");
  fs::resize_file(remote_big, 4ull << 30);
  make_remote_file(remote_ / "target", "old contents");
  const fs::path folder = remote_ / "locked";
  make_remote_dir(folder);
  make_remote_file(folder / "config", "old contents");
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

  const std::string up = start("sftp_upload", {{"sessionId", id}, {"localPath", big.string()}, {"remotePath", (remote_ / "target").string()}});
  const std::string in_place = start("sftp_upload", {{"sessionId", id}, {"localPath", big.string()}, {"remotePath", (folder / "config").string()}});
  const std::string down = start("sftp_download", {{"sessionId", id}, {"remotePath", remote_big.string()}, {"localPath", (local / "down").string()}});
  for (const auto& transfer : {up, in_place, down}) ASSERT_TRUE(under_way(transfer));
  network.cut();

  // Which socket error libssh meets first depends on timing (the peer's close, or a write into the
  // closed socket); either way the text names it, and never ends at "I/O: ".
  const auto names_the_cause = [](const std::string& text) {
    const std::string prefix = "SFTP error: I/O: ";
    if (!text.starts_with(prefix)) return false;
    const std::string cause = text.substr(prefix.size());
    return cause == "connection closed" || (cause.starts_with("Socket error: ") && cause.size() > 14);
  };
  // The temporary file cannot be removed over a gone connection: the text says where it is.
  const std::string up_text = outcome(finished(up));
  const std::string left = "; the partial upload is left in ";
  const auto left_at = up_text.find(left);
  ASSERT_NE(left_at, std::string::npos) << up_text;
  EXPECT_TRUE(names_the_cause(up_text.substr(0, left_at))) << up_text;
  const fs::path partial = up_text.substr(left_at + left.size());
  EXPECT_EQ(partial.parent_path(), remote_);
  EXPECT_TRUE(partial.filename().string().starts_with(".pelorn-")) << partial;
  EXPECT_TRUE(fs::is_regular_file(partial)) << partial;
  const std::string down_text = outcome(finished(down));
  EXPECT_TRUE(names_the_cause(down_text)) << down_text;
  const std::string note = "; " + (folder / "config").string() +
                           " was being written in place, as its folder takes no new file, and is now incomplete";
  const std::string in_place_text = outcome(finished(in_place));
  ASSERT_TRUE(in_place_text.ends_with(note)) << in_place_text;
  EXPECT_TRUE(names_the_cause(in_place_text.substr(0, in_place_text.size() - note.size()))) << in_place_text;
  EXPECT_EQ(read_file(remote_ / "target"), "old contents");
  EXPECT_EQ(names_in(local.path()), (std::set<std::string>{"big"}));
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(disconnect(id), "null");
}

TEST_F(SftpTest, AListingAndTwoTransfersRunAtOnce) {
  const std::string id = connect_sftp();
  test::TempDir local;
  const std::string up_bytes = random_bytes(8 << 20, 1), down_bytes = random_bytes(8 << 20, 2);
  write_file(local / "up", up_bytes);
  make_remote_file(remote_ / "down", down_bytes);
  for (int i = 0; i < 300; ++i) make_remote_file(remote_ / ("entry-" + std::to_string(i)), "");

  const std::string up = start("sftp_upload", {{"sessionId", id}, {"localPath", (local / "up").string()}, {"remotePath", (remote_ / "up").string()}});
  const std::string down = start("sftp_download", {{"sessionId", id}, {"remotePath", (remote_ / "down").string()}, {"localPath", (local / "down").string()}});
  auto listed = nlohmann::json::parse(call("sftp_list_dir", {{"sessionId", id}, {"path", remote_.string()}}));
  EXPECT_GE(listed.size(), 301u);
  EXPECT_EQ(outcome(finished(up)), "done");
  EXPECT_EQ(outcome(finished(down)), "done");
  EXPECT_TRUE(read_file(remote_ / "up") == up_bytes);
  EXPECT_TRUE(read_file(local / "down") == down_bytes);
  EXPECT_EQ(disconnect(id), "null");
}

TEST_F(SftpTest, ClosingOrReopeningLetsRunningTransfersFinish) {
  const std::string id = connect_sftp();
  test::TempDir local;
  const std::string bytes = random_bytes(64 << 20, 3);
  make_remote_file(remote_ / "f", bytes);

  // Closed while a transfer runs: the answer comes at once, the transfer still completes.
  const std::string first = start("sftp_download", {{"sessionId", id}, {"remotePath", (remote_ / "f").string()}, {"localPath", (local / "a").string()}});
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(call("sftp_close", {{"sessionId", id}}), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
  EXPECT_EQ(call("sftp_list_dir", {{"sessionId", id}, {"path", "/"}}), "SFTP session not found: " + id);
  EXPECT_EQ(outcome(finished(first)), "done");
  EXPECT_TRUE(read_file(local / "a") == bytes);

  // Opened again while a transfer runs on the earlier client: one entry, the new one; the transfer
  // completes on the old.
  EXPECT_EQ(call("sftp_open", {{"sessionId", id}}), "null");
  const std::string second = start("sftp_download", {{"sessionId", id}, {"remotePath", (remote_ / "f").string()}, {"localPath", (local / "b").string()}});
  EXPECT_EQ(call("sftp_open", {{"sessionId", id}}), "null");
  EXPECT_EQ(state().sftp_sessions().size(), 1u);
  EXPECT_EQ(call("sftp_canonicalize", {{"sessionId", id}, {"path", "."}}), "\"" + home_.string() + "\"");
  EXPECT_EQ(outcome(finished(second)), "done");
  EXPECT_TRUE(read_file(local / "b") == bytes);
  EXPECT_EQ(disconnect(id), "null");
  EXPECT_EQ(state().sftp_sessions().size(), 0u);
}

TEST_F(SftpTest, DisconnectClosesTheSftpChannelFirstEvenForAnUnknownSession) {
  const std::string id = connect_sftp();
  // The SFTP client of this session, registered under an id no SSH session has.
  auto moved = state().sftp_sessions().take(id);
  ASSERT_TRUE(moved);
  state().sftp_sessions().put("ghost", std::move(moved));

  // sshd numbers a connection's sessions: the shell is 0, the SFTP channel 1.
  const std::string log_before = fx_.log();
  const std::string start_line = "Starting session: subsystem 'sftp' for " + fx_.pw_user + " from 127.0.0.1 port ";
  const size_t at = log_before.rfind(start_line);
  ASSERT_NE(at, std::string::npos);
  const std::string port = log_before.substr(at + start_line.size(), log_before.find(' ', at + start_line.size()) - at - start_line.size());
  EXPECT_EQ(disconnect("ghost"), "session not found: ghost");
  EXPECT_EQ(state().sftp_sessions().size(), 0u);
  const std::string closed = "Close session: user " + fx_.pw_user + " from 127.0.0.1 port " + port + " id 1";
  ASSERT_TRUE(eventually([&] { return fx_.log().find(closed, at) != std::string::npos; })) << fx_.log().substr(at);

  // A disconnect of a session with its SFTP client open: the channel closes before the connection.
  const std::string second = connect_sftp();
  const std::string log2 = fx_.log();
  const size_t at2 = log2.rfind(start_line);
  const std::string port2 = log2.substr(at2 + start_line.size(), log2.find(' ', at2 + start_line.size()) - at2 - start_line.size());
  EXPECT_EQ(disconnect(second), "null");
  // The log holds every connection of the run, and a client port comes round again: only lines
  // after this session's start are its own.
  const std::string bye = "Received disconnect from 127.0.0.1 port " + port2 + ":11";
  ASSERT_TRUE(eventually([&] { return fx_.log().find(bye, at2) != std::string::npos; }));
  const std::string log3 = fx_.log();
  const size_t close_at = log3.find("Close session: user " + fx_.pw_user + " from 127.0.0.1 port " + port2 + " id 1", at2);
  ASSERT_NE(close_at, std::string::npos) << log3.substr(at2);
  EXPECT_LT(close_at, log3.find(bye, at2));
  EXPECT_EQ(disconnect(id), "null");
}

// An SFTP client opened while its session disconnects never outlives the session, nor holds the
// disconnect for its wait: either the disconnect takes it, or it finds its session gone and closes
// again. The disconnect starts a little later each round, so that the open finishes at each point
// of it, the earlier client's close included.
TEST_F(SftpTest, AnSftpOpenRacingTheDisconnectLeavesNoClientBehind) {
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const std::string id = connect_sftp();
    auto opening = test::start_command(ctx(), "sftp_open", nlohmann::json{{"sessionId", id}}.dump());
    std::this_thread::sleep_for(round * 200us);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(disconnect(id), "null");
    // Well under the disconnect's wait for its SFTP channels, which a missed client would use up.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, ssh::kWindDownWait - 1s);
    ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(state().sftp_sessions().size(), 0u);
  }
}

TEST_F(SftpTest, AServerWithoutSftpRefusesAtOnce) {
  test::TempDir dir;
  const std::string sshd_dir = (dir.path() / "sshd").string();
  ::setenv("PELORN_SSHD_CLIENT_KEYS", (fx_.dir / "keys").c_str(), 1);
  ::setenv("PELORN_SSHD_NO_SFTP", "1", 1);
  const int started = std::system((std::string(PELORN_SSHD_FIXTURE) + " start " + sshd_dir + " >/dev/null").c_str());
  ::unsetenv("PELORN_SSHD_NO_SFTP");
  ASSERT_EQ(started, 0);
  const auto port = static_cast<std::uint16_t>(std::stoi(read_file(fs::path(sshd_dir) / "port")));

  const std::string plain = connect(add_server("127.0.0.1", std::nullopt, port));
  // A working client registered under the refusing session's id stays as it was.
  const std::string good = connect_sftp();
  state().sftp_sessions().put(plain, state().sftp_sessions().take(good));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("sftp_open", {{"sessionId", plain}}), "channel error: channel error: Channel request subsystem failed");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(call("sftp_canonicalize", {{"sessionId", plain}, {"path", "."}}), "\"" + home_.string() + "\"");

  EXPECT_EQ(disconnect(plain), "null");
  EXPECT_EQ(disconnect(good), "null");
  EXPECT_EQ(std::system((std::string(PELORN_SSHD_FIXTURE) + " stop " + sshd_dir + " >/dev/null").c_str()), 0);
}

TEST_F(SftpTest, OpensThroughTheBastion) {
  const std::string bastion = add_server("127.0.0.1");
  // 127.0.0.2 is the same sshd under another address, reached through the bastion's connection.
  const std::string id = connect(add_server("127.0.0.2", bastion));
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("sftp_open", {{"sessionId", id}}), "null");
  EXPECT_EQ(call("sftp_canonicalize", {{"sessionId", id}, {"path", "."}}), "\"" + home_.string() + "\"");
  EXPECT_EQ(call("sftp_write_file", {{"sessionId", id}, {"path", (remote_ / "via").string()}, {"data", {104, 105}}}), "null");
  EXPECT_EQ(read_file(remote_ / "via"), "hi");
  EXPECT_EQ(disconnect(id), "null");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(state().bastion_pool().entries().empty());
}

}  // namespace
}  // namespace pelorn::ssh
