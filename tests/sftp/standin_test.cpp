// The SFTP client against a stand-in server of our own (tests/support/sftp_standin) for what
// OpenSSH's server never does: replies out of order and short, no sizes or modes, odd limits, a
// small handle limit, silence, oversized lengths and packets of the wrong kind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <map>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "bridge/events.hpp"
#include "sftp/client.hpp"
#include "sftp/session.hpp"
#include "sftp/transfer.hpp"
#include "ssh/sshd_fixture.hpp"
#include "support/fake_app_handle.hpp"
#include "support/random_bytes.hpp"
#include "support/sftp_standin.hpp"
#include "support/temp_dir.hpp"

// The largest array this test binary allocated: a reader that trusts a hostile length shows here.
// Not under AddressSanitizer, whose own operator new[] the shared libraries keep using: an array
// they allocate would reach the free() below.
namespace {
std::atomic<std::size_t> g_largest_array{0};
}
#if !defined(__SANITIZE_ADDRESS__)
void* operator new[](std::size_t n) {
  for (std::size_t seen = g_largest_array.load(); n > seen && !g_largest_array.compare_exchange_weak(seen, n);) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace pelorn::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PeerRequest;
using test::StandinPeer;

template <class T>
std::string text_of(const SftpResult<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

void write_local(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::shared_ptr<Client> start(StandinPeer& peer, ClientOptions options = {}) {
  auto started = test::run(Client::start(peer.client_stream(), options));
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text);
  return started.ok() ? started.value() : nullptr;
}

// A one-file server: STAT, OPEN, READ and CLOSE of `content`, with READs answered at most
// `max_reply` bytes at a time and, when `reverse`, held and answered last first.
struct FileServer {
  std::string content;
  bool report_size = true;
  std::size_t max_reply = SIZE_MAX;
  bool reverse = false;
  std::vector<PeerRequest> held;

  void on_request(StandinPeer& peer, const PeerRequest& r) {
    switch (r.type) {
      case PacketType::Stat: {
        Attributes a;
        a.permissions = 0100644;
        if (report_size) a.size = content.size();
        return peer.send(test::attrs_reply(r.id, a));
      }
      case PacketType::Open: return peer.send(test::handle_reply(r.id, "f"));
      case PacketType::Close: return peer.send(test::status_reply(r.id, StatusCode::Ok));
      case PacketType::Read:
        if (reverse) return held.push_back(r);
        return answer(peer, r);
      default: return peer.send(test::status_reply(r.id, StatusCode::OpUnsupported, "unsupported"));
    }
  }
  void answer(StandinPeer& peer, const PeerRequest& r) const {
    if (r.offset() >= content.size()) return peer.send(test::status_reply(r.id, StatusCode::Eof, "EOF"));
    const std::size_t n = std::min<std::size_t>({r.length(), max_reply, content.size() - r.offset()});
    peer.send(test::data_reply(r.id, std::string_view(content).substr(r.offset(), n)));
  }
  void on_idle(StandinPeer& peer) {
    for (auto it = held.rbegin(); it != held.rend(); ++it) answer(peer, *it);
    held.clear();
  }
};

struct Download {
  std::vector<nlohmann::json> events;
  std::string bytes;
  std::vector<std::string> folder;  // what the target's folder holds afterwards
};

Download download(std::shared_ptr<SftpSession> session, const fs::path& folder) {
  test::FakeAppHandle app;
  const std::string id = "c3d2e1f0-0000-4000-8000-000000000001";
  start_download(std::move(session), app, id, "/remote/f", (folder / "f").string());
  EXPECT_TRUE(test::eventually([&] {
    const auto events = app.events();
    return !events.empty() && (events.back().second.find("\"done\":true") != std::string::npos ||
                               events.back().second.find("\"error\"") != std::string::npos);
  }));
  Download d;
  for (const auto& [name, payload] : app.events()) d.events.push_back(nlohmann::json::parse(payload));
  d.bytes = test::read_file(folder / "f");
  for (const auto& entry : fs::directory_iterator(folder)) d.folder.push_back(entry.path().filename().string());
  return d;
}

TEST(SftpStandin, OutOfOrderAndShortRepliesGiveTheExactBytes) {
  FileServer files{test::random_bytes(300'000, 1), true, 30'000, true, {}};
  StandinPeer peer({}, [&](StandinPeer& p, const PeerRequest& r) { files.on_request(p, r); },
                   [&](StandinPeer& p) { files.on_idle(p); });
  auto client = start(peer);
  ASSERT_TRUE(client);
  auto session = std::make_shared<SftpSession>(client);
  test::TempDir dir;
  const Download d = download(session, dir.path());
  EXPECT_EQ(d.bytes.size(), files.content.size());
  EXPECT_TRUE(d.bytes == files.content) << "the bytes arrive where they belong";
  EXPECT_EQ(d.folder, std::vector<std::string>{"f"}) << "no temporary file is left";

  std::vector<std::uint64_t> transferred;
  for (const auto& e : d.events) {
    transferred.push_back(e["transferred"].get<std::uint64_t>());
    EXPECT_EQ(e["total"], 300'000);
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t at = 32768; at < 300'000; at += 32768) expected.push_back(at);
  expected.insert(expected.end(), {300'000, 300'000});
  EXPECT_EQ(transferred, expected);
  EXPECT_EQ(d.events.back()["done"], true);

  // A whole-file read runs one request at a time and takes short replies as they come.
  auto bytes = test::run(session->read_file("/remote/f"));
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == files.content);
}

TEST(SftpStandin, AServerWithoutSizesGivesTotalZero) {
  FileServer files{test::random_bytes(70'000, 2), false, SIZE_MAX, false, {}};
  StandinPeer peer({}, [&](StandinPeer& p, const PeerRequest& r) { files.on_request(p, r); });
  auto client = start(peer);
  ASSERT_TRUE(client);
  test::TempDir dir;
  const Download d = download(std::make_shared<SftpSession>(client), dir.path());
  ASSERT_EQ(d.events.size(), 4u);  // 32768, 65536, 70000, done
  for (const auto& e : d.events) EXPECT_EQ(e["total"], 0);
  EXPECT_EQ(d.events.back()["transferred"], 70'000);
  EXPECT_EQ(d.events.back()["done"], true);
}

// A transfer's last event (done, or its error), once it has come.
std::optional<nlohmann::json> last_event(test::FakeAppHandle& app, const std::string& id) {
  std::optional<nlohmann::json> last;
  test::eventually([&] {
    for (const auto& [name, payload] : app.events()) {
      if (name != progress_event_name(id)) continue;
      auto e = nlohmann::json::parse(payload);
      if (e["done"] == true || e.contains("error")) last = e;
    }
    return last.has_value();
  });
  return last;
}

// Uploads and downloads of one file, every request but READ and WRITE recorded. Paths that begin
// with "/d" exist with `content` and mode `mode`; every other path is missing.
struct TransferServer {
  std::string content;
  std::uint32_t mode = 0100644;
  std::string refuse_open;  // when not empty, every OPEN fails with this message
  int writes_before_failure = -1;  // -1: no WRITE fails

  std::mutex mu;
  std::vector<PeerRequest> asked;
  int writes = 0;
  // The answer to LSTAT, by request id; without it, LSTAT is answered as STAT is (no links here).
  std::function<std::string(std::uint32_t)> lstat = {};
  bool refuse_rename = false;  // RENAME and OpenSSH's rename fail
  int hang_up_after = -1;  // READs and WRITEs answered before the server goes away; -1: never
  int answered = 0;

  void on_request(StandinPeer& p, const PeerRequest& r) {
    if (r.type == PacketType::Read || r.type == PacketType::Write) {
      if (hang_up_after >= 0 && answered >= hang_up_after) return;
      if (hang_up_after >= 0 && ++answered == hang_up_after) {
        answer(p, r);
        return p.hang_up();
      }
    }
    answer(p, r);
  }
  void answer(StandinPeer& p, const PeerRequest& r) {
    if (r.type != PacketType::Read && r.type != PacketType::Write) {
      std::lock_guard lock(mu);
      asked.push_back(r);
    }
    switch (r.type) {
      case PacketType::Lstat:
        if (lstat) return p.send(lstat(r.id));
        [[fallthrough]];
      case PacketType::Stat: {
        if (r.first_string().rfind("/d", 0) != 0) return p.send(test::status_reply(r.id, StatusCode::NoSuchFile, "no"));
        Attributes a;
        a.size = content.size();
        a.permissions = mode;
        return p.send(test::attrs_reply(r.id, a));
      }
      case PacketType::Open:
        if (!refuse_open.empty()) return p.send(test::status_reply(r.id, StatusCode::Failure, refuse_open));
        return p.send(test::handle_reply(r.id, "h"));
      case PacketType::Read:
        if (r.offset() >= content.size()) return p.send(test::status_reply(r.id, StatusCode::Eof, "EOF"));
        return p.send(test::data_reply(r.id, std::string_view(content).substr(r.offset(), r.length())));
      case PacketType::Write:
        if (writes_before_failure >= 0 && writes++ >= writes_before_failure)
          return p.send(test::status_reply(r.id, StatusCode::Failure, "disk full"));
        return p.send(test::status_reply(r.id, StatusCode::Ok));
      case PacketType::Remove:
        // An upload's temporary file is there once opened, in whichever folder.
        if (r.first_string().rfind("/d", 0) != 0 && r.first_string().find("/.pelorn-") == std::string::npos)
          return p.send(test::status_reply(r.id, StatusCode::NoSuchFile, "no"));
        return p.send(test::status_reply(r.id, StatusCode::Ok));
      case PacketType::Rename:
      case PacketType::Extended:
        if (refuse_rename) return p.send(test::status_reply(r.id, StatusCode::Failure, "rename refused"));
        return p.send(test::status_reply(r.id, StatusCode::Ok));
      default: return p.send(test::status_reply(r.id, StatusCode::Ok));
    }
  }
  std::vector<PeerRequest> requests() {
    std::lock_guard lock(mu);
    return asked;
  }
};

// The application's event path as the page meets it: emit_held into a real hub, which hands what
// it held to a listener that subscribes once it has the transfer's id.
class HubApp : public bridge::AppHandle, public bridge::EventSink {
 public:
  Result<void> emit(std::string_view name, std::string payload) override { return hub_.emit(name, std::move(payload)); }
  Result<void> emit_held(std::string_view name, std::string payload, size_t max_held_bytes) override {
    {
      std::lock_guard lock(mu_);
      last_emitted_[std::string(name)] = payload;
    }
    return hub_.emit_held(name, std::move(payload), max_held_bytes);
  }
  void drop_held(std::string_view name) override { hub_.drop_held(name); }
  bool has_listeners(std::string_view name) const override { return hub_.has_listeners(name); }
  void request_exit(int) override {}

  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  void post_to_main_after(std::chrono::milliseconds, std::function<void()> fn) override { post_to_main(std::move(fn)); }
  void deliver(std::string batch_json, std::function<void()> done) override {
    for (auto& entry : nlohmann::json::parse(batch_json)) delivered_.push_back(entry[2]);
    done();
  }

  std::optional<nlohmann::json> last_emitted(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = last_emitted_.find(name);
    if (it == last_emitted_.end()) return std::nullopt;
    return nlohmann::json::parse(it->second);
  }
  // Subscribes to `name` now and answers every payload the page would be handed.
  std::vector<nlohmann::json> listen_late(const std::string& name) {
    delivered_.clear();
    hub_.listen(name, 1);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (posted_.empty()) break;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
    return delivered_;
  }

 private:
  bridge::EventHub hub_{*this};
  std::mutex mu_;
  std::map<std::string, std::string> last_emitted_;
  std::deque<std::function<void()>> posted_;
  std::vector<nlohmann::json> delivered_;
};

// A transfer's last event reaches a listener that subscribed after the transfer ended, however
// large it is: a long path in every event, a long failure message from the server.
TEST(SftpStandin, ALateListenerGetsTheLastEventOfEveryTransfer) {
  const std::string long_path = "/d/" + std::string(4049, 'n');  // 4,052 bytes
  const std::string long_message(6000, 'm');
  const std::string long_name(4000, 'l');
  struct Case {
    const char* label;
    bool upload;
    std::string remote_path;
    std::string refuse_open;
    std::string local_name;
    std::string outcome;  // "done" or the error
  };
  const Case cases[] = {
      {"download of a 4,052-byte path", false, long_path, "", "f", "done"},
      {"upload to a 4,052-byte path", true, long_path, "", "f", "done"},
      {"download refused with a 6,000-byte message", false, "/d/f", long_message, "f",
       "SFTP error: Failure: " + long_message},
      {"upload refused with a 6,000-byte message", true, "/u/f", long_message, "f",
       "SFTP error: Failure: " + long_message},
      {"download to a local name too long", false, long_path, "", long_name,
       "IO error: File name too long (os error 36)"},
  };
  // The transfers let go of held events a minute later, through the handle: it outlives the test.
  static auto& app = *new HubApp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TransferServer server{test::random_bytes(40'000, 5), 0100644, c.refuse_open, -1, {}, {}, 0};
    StandinPeer peer({}, [&](StandinPeer& p, const PeerRequest& r) { server.on_request(p, r); });
    auto client = start(peer);
    ASSERT_TRUE(client);
    auto session = std::make_shared<SftpSession>(client);
    test::TempDir dir;
    write_local(dir / "f", server.content);
    const std::string id = "5a1e0000-0000-4000-8000-00000000000" + std::to_string(n++);
    const std::string event = progress_event_name(id);
    if (c.upload) start_upload(session, app, id, (dir / c.local_name).string(), c.remote_path);
    else start_download(session, app, id, c.remote_path, (dir / c.local_name).string());
    ASSERT_TRUE(test::eventually([&] {
      auto last = app.last_emitted(event);
      return last && ((*last)["done"] == true || last->contains("error"));
    }));

    const auto delivered = app.listen_late(event);
    ASSERT_FALSE(delivered.empty()) << "nothing reached the late listener";
    EXPECT_EQ(delivered.back(), *app.last_emitted(event));
    EXPECT_EQ(delivered.back()["remotePath"], c.remote_path);
    if (c.outcome == "done") {
      EXPECT_EQ(delivered.back()["done"], true);
      EXPECT_EQ(delivered.back()["transferred"], 40'000);
    } else {
      EXPECT_EQ(delivered.back()["error"], c.outcome);
    }
  }
}

// An upload goes to a temporary name in the target's folder and takes the target's place only
// once complete: in one step where the server offers OpenSSH's rename, else by removing the
// target first; an existing target's mode is set on the temporary file; a failed upload removes
// the temporary file and leaves the target alone, unless the target was removed for a rename that
// then failed: the temporary file then stays, and the failure names it.
TEST(SftpStandin, AnUploadReplacesItsTargetOnlyWhenComplete) {
  struct Case {
    const char* label;
    bool posix_rename;
    std::string target;
    int writes_before_failure;
    std::vector<std::string> expected;  // requests after the upload's OPEN, with their paths
    bool refuse_rename = false;
    bool keeps_temporary = false;
  };
  const Case cases[] = {
      {"a new target, OpenSSH's rename", true, "/u/new", -1, {"CLOSE", "RENAME+ tmp /u/new"}},
      {"an existing target, OpenSSH's rename", true, "/d/old", -1, {"FSETSTAT 0640", "CLOSE", "RENAME+ tmp /d/old"}},
      {"an existing target, plain RENAME", false, "/d/old", -1,
       {"FSETSTAT 0640", "CLOSE", "REMOVE /d/old", "RENAME tmp /d/old"}},
      {"a write fails", true, "/d/old", 2, {"FSETSTAT 0640", "CLOSE", "REMOVE tmp"}},
      {"OpenSSH's rename fails", true, "/d/old", -1, {"FSETSTAT 0640", "CLOSE", "RENAME+ tmp /d/old", "REMOVE tmp"},
       true},
      {"a plain RENAME fails after the target went", false, "/d/old", -1,
       {"FSETSTAT 0640", "CLOSE", "REMOVE /d/old", "RENAME tmp /d/old"}, true, true},
      {"a plain RENAME fails onto no target", false, "/u/new", -1,
       {"CLOSE", "REMOVE /u/new", "RENAME tmp /u/new", "REMOVE tmp"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TransferServer server{"", 0100640, "", c.writes_before_failure, {}, {}, 0};
    server.refuse_rename = c.refuse_rename;
    StandinPeer::Hello hello;
    if (c.posix_rename) hello.extensions = {{std::string(kPosixRenameExtension), std::string(kPosixRenameVersion)}};
    StandinPeer peer(hello, [&](StandinPeer& p, const PeerRequest& r) { server.on_request(p, r); });
    auto client = start(peer, ClientOptions{});
    ASSERT_TRUE(client);
    auto session = std::make_shared<SftpSession>(client);
    test::TempDir dir;
    write_local(dir / "f", test::random_bytes(3 << 20, 6));
    static auto& app = *new test::FakeAppHandle;
    const std::string id = std::string("0b0e0000-0000-4000-8000-0000000000") + char('a' + (&c - cases)) + "0";
    start_upload(session, app, id, (dir / "f").string(), c.target);
    const auto last = last_event(app, id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->contains("error"), c.writes_before_failure >= 0 || c.refuse_rename) << *last;
    // The removal of a failed upload's file goes out after its event.
    if (c.expected.back() == "REMOVE tmp") {
      ASSERT_TRUE(test::eventually([&] { return server.requests().back().type == PacketType::Remove; }));
    }

    const auto asked = server.requests();
    ASSERT_GE(asked.size(), 2u);
    // The target itself is looked at, not what a link there leads to.
    EXPECT_EQ(asked[0].type, PacketType::Lstat);
    EXPECT_EQ(asked[0].first_string(), c.target);
    ASSERT_EQ(asked[1].type, PacketType::Open);
    const std::string temporary = asked[1].first_string();
    const std::string folder = c.target.substr(0, c.target.rfind('/') + 1);
    EXPECT_EQ(temporary.rfind(folder + ".pelorn-", 0), 0u) << temporary;
    EXPECT_EQ(temporary.size(), folder.size() + 8 + kUploadTemporaryRandomChars + 5) << temporary;
    EXPECT_EQ(read_u32(asked[1].after_strings(1).data()), kOpenWrite | kOpenCreate | kOpenTruncate | kOpenExclusive);
    if (c.keeps_temporary) {
      EXPECT_EQ(last->value("error", ""), "SFTP error: Failure: rename refused; " + c.target +
                                              " was removed for the rename, and the new content is kept in " + temporary);
    }

    std::vector<std::string> after_open;
    const auto named = [&](const std::string& path) { return path == temporary ? std::string("tmp") : path; };
    for (std::size_t i = 2; i < asked.size(); ++i) {
      const PeerRequest& r = asked[i];
      switch (r.type) {
        case PacketType::Fsetstat: {
          const std::string_view attrs = r.after_strings(1);
          EXPECT_EQ(read_u32(attrs.data()), kAttrPermissions);
          after_open.push_back(fmt::format("FSETSTAT {:04o}", read_u32(attrs.data() + 4)));
          break;
        }
        case PacketType::Close: after_open.push_back("CLOSE"); break;
        case PacketType::Remove: after_open.push_back("REMOVE " + named(r.first_string())); break;
        case PacketType::Rename: after_open.push_back("RENAME " + named(r.string_at(0)) + " " + named(r.string_at(1))); break;
        case PacketType::Extended:
          EXPECT_EQ(r.first_string(), kPosixRenameExtension);
          after_open.push_back("RENAME+ " + named(r.string_at(1)) + " " + named(r.string_at(2)));
          break;
        default: after_open.push_back("other " + std::to_string(int(r.type)));
      }
    }
    EXPECT_EQ(after_open, c.expected);
  }
}

// The server goes away right after answering a pipeline's worth of READs or WRITEs, so the
// transfer meets the end between its requests, while it reads or writes its local file: it ends
// with the cause of the end, not with the refusal of the request it would have sent next.
TEST(SftpStandin, AConnectionEndingBetweenRequestsEndsTheTransferWithItsCause) {
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    for (int round = 0; round < 10; ++round) {
      TransferServer server{std::string(20 << 20, 'x'), 0100644, "", -1, {}, {}, 0};
      server.hang_up_after = int(kTransferDepth);
      StandinPeer peer({}, [&](StandinPeer& p, const PeerRequest& r) { server.on_request(p, r); });
      auto client = start(peer);
      ASSERT_TRUE(client);
      auto session = std::make_shared<SftpSession>(client);
      test::TempDir dir;
      static auto& app = *new test::FakeAppHandle;
      const std::string id = fmt::format("0c0e0000-0000-4000-8000-0000000000{}{}", upload ? 'a' : 'b', round);
      if (upload) {
        write_local(dir / "f", std::string(20 << 20, 'y'));
        start_upload(session, app, id, (dir / "f").string(), "/u/new");
      } else {
        start_download(session, app, id, "/d/f", (dir / "down").string());
      }
      const auto last = last_event(app, id);
      ASSERT_TRUE(last);
      // The end is met on reading (the peer's close) or on writing into the closed socket, by
      // timing; an upload's temporary file could not be removed over the gone connection, and the
      // text goes on to say where it is.
      const std::string text = last->value("error", "");
      const bool names_the_cause = text.starts_with("SFTP error: recv none message") ||
                                   (text.starts_with("SFTP error: I/O: ") && text.size() > 20 && text[17] != ';');
      EXPECT_TRUE(names_the_cause) << *last;
    }
  }
}

// The target's folder refuses the temporary file, and the server's LSTAT does not say what the
// target is: the folder's refusal is the upload's answer, and nothing is opened in place.
TEST(SftpStandin, AnUploadTheFolderRefusesKeepsTheRefusalWhenTheTargetIsNotDescribed) {
  Attributes size_only;
  size_only.size = 12;
  struct Case {
    const char* label;
    std::function<std::string(std::uint32_t)> lstat;
  };
  const Case cases[] = {
      {"attributes without a mode", [&](std::uint32_t id) { return test::attrs_reply(id, size_only); }},
      {"a refusal to look", [](std::uint32_t id) { return test::status_reply(id, StatusCode::PermissionDenied, "no"); }},
  };
  static auto& app = *new test::FakeAppHandle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TransferServer server{"", 0100644, "read-only folder", -1, {}, {}, 0, c.lstat};
    StandinPeer peer({}, [&](StandinPeer& p, const PeerRequest& r) { server.on_request(p, r); });
    auto client = start(peer);
    ASSERT_TRUE(client);
    test::TempDir dir;
    write_local(dir / "f", "new contents");
    const std::string id = std::string("1a5f0000-0000-4000-8000-00000000000") + char('0' + (&c - cases));
    start_upload(std::make_shared<SftpSession>(client), app, id, (dir / "f").string(), "/d/old");
    std::optional<nlohmann::json> last;
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& [name, payload] : app.events())
        if (name == progress_event_name(id)) last = nlohmann::json::parse(payload);
      return last && ((*last)["done"] == true || last->contains("error"));
    }));
    EXPECT_EQ((*last)["error"], "SFTP error: Failure: read-only folder") << *last;
    const auto asked = server.requests();
    // Once with the open of the temporary file, and once more before writing in place.
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const PeerRequest& r) { return r.type == PacketType::Lstat; }), 2);
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const PeerRequest& r) { return r.type == PacketType::Open; }), 1);
  }
}

TEST(SftpStandin, LimitsAreAskedForOnlyInVersionOne) {
  const Limits small{40'000, 32'768, 16'384, 8};
  struct Case {
    const char* version;
    bool asked;
    std::size_t read, write;
  };
  const Case cases[] = {
      {"1", true, 32'768, 16'384},
      {"2", false, kDefaultTransferLength, kDefaultTransferLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    StandinPeer peer({{{"limits@openssh.com", c.version}}, small}, [](StandinPeer&, const PeerRequest&) {});
    auto client = start(peer);
    ASSERT_TRUE(client);
    const auto seen = peer.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), PacketType::Extended), c.asked ? 1 : 0);
    EXPECT_EQ(client->read_length(), c.read);
    EXPECT_EQ(client->write_length(), c.write);
  }
}

TEST(SftpStandin, TheServersHandleLimitIsKeptWithoutAsking) {
  std::atomic<bool> release{false};
  std::optional<std::uint32_t> held_opendir;
  StandinPeer peer(
      {{{"limits@openssh.com", "1"}}, Limits{0, 0, 0, 1}},
      [&](StandinPeer& p, const PeerRequest& r) {
        switch (r.type) {
          case PacketType::Opendir: held_opendir = r.id; return;
          case PacketType::Readdir: return p.send(test::status_reply(r.id, StatusCode::Eof));
          case PacketType::Stat: return p.send(test::attrs_reply(r.id, {}));
          case PacketType::Open: return p.send(test::handle_reply(r.id, "f"));
          case PacketType::Read: return p.send(test::status_reply(r.id, StatusCode::Eof));
          default: return p.send(test::status_reply(r.id, StatusCode::Ok));
        }
      },
      [&](StandinPeer& p) {
        if (held_opendir && release) p.send(test::handle_reply(*std::exchange(held_opendir, std::nullopt), "d"));
      });
  auto client = start(peer);
  ASSERT_TRUE(client);
  auto session = std::make_shared<SftpSession>(client);
  auto first = asio::co_spawn(util::runtime().io(), ssh::detail::as_optional(session->list_dir("/held")), asio::use_future);
  ASSERT_TRUE(test::eventually([&] {
    const auto seen = peer.seen();
    return std::count(seen.begin(), seen.end(), PacketType::Opendir) == 1;
  }));

  EXPECT_EQ(text_of(test::run(session->list_dir("/other"))), "SFTP error: Limit exceeded: Handle limit reached");
  EXPECT_EQ(text_of(test::run(session->read_file("/f"))), "SFTP error: Limit exceeded: handle limit reached");
  EXPECT_EQ(text_of(test::run(session->write_file("/f", {1}))), "SFTP error: Limit exceeded: handle limit reached");
  test::FakeAppHandle app;
  test::TempDir dir;
  start_download(session, app, "7e0a1b2c-0000-4000-8000-000000000002", "/f", (dir / "f").string());
  ASSERT_TRUE(test::eventually([&] { return app.event_count() == 1; }));
  EXPECT_EQ(nlohmann::json::parse(app.events()[0].second)["error"], "SFTP error: Limit exceeded: handle limit reached");
  EXPECT_FALSE(fs::exists(dir / "f"));
  const auto seen = peer.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), PacketType::Opendir), 1) << "refused without a request";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), PacketType::Open), 0);

  release = true;
  auto listed = *first.get();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(text_of(test::run(session->read_file("/f"))), "ok") << "the listing's close gave its handle back";
}

TEST(SftpStandin, AtMostFourTransfersRunAtOnceAndTheRestWaitInOrder) {
  // Every read is held until `release`: what was opened by then shows how many transfers run.
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<PeerRequest> held;
  StandinPeer peer(
      {{}, std::nullopt},
      [&](StandinPeer& p, const PeerRequest& r) {
        switch (r.type) {
          case PacketType::Stat: {
            Attributes a;
            a.permissions = 0100644;
            a.size = 1;
            return p.send(test::attrs_reply(r.id, a));
          }
          case PacketType::Open: {
            std::lock_guard lock(mu);
            opened.push_back(r.first_string());
            return p.send(test::handle_reply(r.id, r.first_string()));
          }
          case PacketType::Read: return held.push_back(r);
          default: return p.send(test::status_reply(r.id, StatusCode::Ok));
        }
      },
      [&](StandinPeer& p) {
        if (!release) return;
        for (const auto& r : held) {
          if (r.offset() == 0) p.send(test::data_reply(r.id, "x"));
          else p.send(test::status_reply(r.id, StatusCode::Eof, "EOF"));
        }
        held.clear();
      });
  auto client = start(peer);
  ASSERT_TRUE(client);
  auto session = std::make_shared<SftpSession>(client);
  test::FakeAppHandle app;
  test::TempDir dir;
  constexpr int kTransfers = 10;
  std::vector<std::string> paths;
  for (int i = 0; i < kTransfers; ++i) {
    paths.push_back("/remote/" + std::to_string(i));
    start_download(session, app, "c3d2e1f0-0000-4000-8000-00000000010" + std::to_string(i), paths.back(),
                   (dir / std::to_string(i)).string());
  }
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return opened.size() == kMaxRunningTransfers;
  }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened.size(), kMaxRunningTransfers) << "the others wait without a handle";
  }

  release = true;
  ASSERT_TRUE(test::eventually([&] {
    const auto events = app.events();
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
             return e.second.find("\"done\":true") != std::string::npos;
           }) == kTransfers;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, paths) << "turns are taken in the order asked";
  for (int i = 0; i < kTransfers; ++i) EXPECT_EQ(test::read_file(dir / std::to_string(i)), "x");
}

TEST(SftpStandin, TimeoutCountsFromTheLastProgress) {
  // Slow requests are answered one per 120 ms; silent ones never.
  std::vector<std::uint32_t> slow;
  auto last_answer = std::chrono::steady_clock::now();
  StandinPeer peer(
      {},
      [&](StandinPeer&, const PeerRequest& r) {
        if (r.first_string().rfind("/slow", 0) == 0) slow.push_back(r.id);
      },
      [&](StandinPeer& p) {
        if (slow.empty() || std::chrono::steady_clock::now() - last_answer < 120ms) return;
        last_answer = std::chrono::steady_clock::now();
        p.send(test::status_reply(slow.front(), StatusCode::Ok));
        slow.erase(slow.begin());
      });
  auto client = start(peer, ClientOptions{300ms});
  ASSERT_TRUE(client);
  auto session = std::make_shared<SftpSession>(client);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(test::run(session->mkdir("/silent"))), "SFTP error: Timeout");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);

  // Eight at once take about a second: each answer is progress, so none times out behind the others.
  std::vector<std::future<std::optional<SftpResult<void>>>> pending;
  for (int i = 0; i < 8; ++i)
    pending.push_back(asio::co_spawn(util::runtime().io(), ssh::detail::as_optional(session->mkdir("/slow" + std::to_string(i))),
                                     asio::use_future));
  for (auto& f : pending) EXPECT_EQ(text_of(*f.get()), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

TEST(SftpStandin, RepliesOfTheWrongKindAndStrayRepliesAreNamed) {
  StandinPeer peer({}, [](StandinPeer& p, const PeerRequest& r) {
    switch (r.type) {
      case PacketType::Mkdir: return p.send(test::handle_reply(r.id, "h"));
      case PacketType::Rmdir:
        p.send(test::status_reply(r.id + 1000, StatusCode::Failure, "not yours"));
        return p.send(test::status_reply(r.id, StatusCode::Ok));
      case PacketType::Realpath: return p.send(test::name_reply(r.id, {}));
      case PacketType::Remove: return p.send(test::status_reply(r.id, StatusCode::NoSuchFile, "gone"));
      case PacketType::Rename: return p.send(test::status_reply(r.id, StatusCode(42), "odd"));
      default: return p.send(test::status_reply(r.id, StatusCode::OpUnsupported, "unsupported"));
    }
  });
  auto client = start(peer);
  ASSERT_TRUE(client);
  auto session = std::make_shared<SftpSession>(client);
  EXPECT_EQ(text_of(test::run(session->mkdir("/d"))), "SFTP error: Unexpected packet");
  EXPECT_EQ(text_of(test::run(session->remove("/d", true))), "ok") << "a reply for no request is passed over";
  EXPECT_EQ(text_of(test::run(session->canonicalize("."))), "SFTP error: no file");
  EXPECT_EQ(text_of(test::run(session->remove("/f", false))), "SFTP error: No such file: gone");
  EXPECT_EQ(text_of(test::run(session->rename("/a", "/b"))), "SFTP error: Unknown status 42: odd");
}

TEST(SftpStandin, AnOversizedLengthEndsTheSessionBeforeAnyAllocation) {
  StandinPeer peer({}, [](StandinPeer& p, const PeerRequest&) { p.send(std::string("\x7f\xff\xff\xff\x65", 5)); });
  auto client = start(peer);
  ASSERT_TRUE(client);
  auto session = std::make_shared<SftpSession>(client);
  g_largest_array = 0;
  EXPECT_EQ(text_of(test::run(session->mkdir("/d"))), "SFTP error: packet length 2147483647 out of range");
  EXPECT_LT(g_largest_array.load(), std::size_t(1) << 20);
  EXPECT_EQ(text_of(test::run(session->mkdir("/d"))), "SFTP error: session closed");
}

TEST(SftpStandin, AServerThatGoesAwayFailsWhatWaits) {
  StandinPeer peer({}, [](StandinPeer& p, const PeerRequest&) { p.hang_up(); });
  auto client = start(peer);
  ASSERT_TRUE(client);
  auto session = std::make_shared<SftpSession>(client);
  EXPECT_EQ(text_of(test::run(session->mkdir("/d"))), "SFTP error: recv none message");
  EXPECT_EQ(text_of(test::run(session->mkdir("/d"))), "SFTP error: session closed");
  EXPECT_EQ(text_of(test::run(session->close(Clock::now() + 1s))), "ok") << "an ended session counts as closed";
}

// Its SSH connection may end while the channel opens: the client's first look at the stream finds
// the end before anything was sent.
TEST(SftpStandin, AStreamThatHasEndedFailsTheStartAtOnce) {
  StandinPeer peer({}, [](StandinPeer&, const PeerRequest&) {});
  peer.hang_up();
  auto started = asio::co_spawn(util::runtime().io(), ssh::detail::as_optional(Client::start(peer.client_stream())),
                                asio::use_future);
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready) << "the start never answered";
  const auto outcome = std::move(*started.get());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text, "recv none message");
}

}  // namespace
}  // namespace pelorn::sftp
