// Model downloads through the command table against the stand-in model host: resume, hosts that
// ignore or garble ranges, probes without a length, mirrors, cancels, checksums, wrong sizes, TLS
// and redirects. Every failure must leave no final file; every success a byte-identical one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "support/command_call.hpp"
#include "support/env_override.hpp"
#include "support/fake_app_handle.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"

namespace pelorn {
namespace {

using nlohmann::json;
using test::HttpStandIn;
namespace fs = std::filesystem;

// Bytes that differ along the file, so a misplaced piece shows.
std::string model_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  util::Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A host that serves `bytes` as a download host does: lengths on HEAD, ranges on GET.
json file_answer(std::string_view bytes, json extra = json::object()) {
  json a = {{"body_b64", base64(bytes)}, {"ranged", true}};
  a.update(extra);
  return a;
}

std::vector<std::string> methods_and_ranges(const json& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests)
    out.push_back(r["method"].get<std::string>() + " " + HttpStandIn::header_of(r, "Range").value_or("-"));
  return out;
}

class ModelDownload : public ::testing::Test {
 protected:
  ModelDownload() : data_env_("XDG_DATA_HOME", data_.path().string()), home_env_("HOME", home_.path().string()) {}

  fs::path models() const { return data_.path() / "pelorn" / "models"; }
  fs::path final_file(const std::string& id) const { return models() / (id + ".gguf"); }
  fs::path temp_file(const std::string& id) const { return models() / (id + ".tmp"); }

  json args(const std::string& id, const std::string& url, json extra = json::object()) {
    json a = {{"modelId", id}, {"url", url}, {"sha256", "placeholder_x"}};
    a.update(extra);
    return a;
  }
  bridge::Answer download(const json& a) {
    return test::call_command({state_.state(), app_}, "local_ai_download_model", a.dump());
  }
  std::future<bridge::Answer> start(const json& a) {
    return test::start_command({state_.state(), app_}, "local_ai_download_model", a.dump());
  }
  bridge::Answer cancel(const std::string& id) {
    return test::call_command({state_.state(), app_}, "local_ai_cancel_download", json{{"modelId", id}}.dump());
  }
  // The progress events of one model, as (bytes_downloaded, total_bytes).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress(const std::string& event_name) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& [name, payload] : app_.events()) {
      if (name != event_name) continue;
      auto p = json::parse(payload);
      out.emplace_back(p["bytes_downloaded"].get<std::uint64_t>(), p["total_bytes"].get<std::uint64_t>());
    }
    return out;
  }
  // Waits until `id`'s download has written something.
  void wait_for_progress(const std::string& event_name) {
    for (int i = 0; i < 500 && progress(event_name).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(progress(event_name).empty()) << "no progress event";
  }
  void prepare_models() { fs::create_directories(models()); }

  test::TempDir data_;
  test::TempDir home_;
  test::EnvOverride data_env_;
  test::EnvOverride home_env_;
  test::TestAppState state_;
  test::FakeAppHandle app_;
  HttpStandIn host_;
};

TEST_F(ModelDownload, ResumesFromTheTemporaryFileAndNamesItsEventWithoutDots) {
  const auto bytes = model_bytes(5000);
  prepare_models();
  write(temp_file("qwen2.5-x"), bytes.substr(0, 1000));
  host_.set_default(file_answer(bytes));

  auto a = download(args("qwen2.5-x", host_.url("/m.gguf")));
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, "null");
  EXPECT_EQ(read_file(final_file("qwen2.5-x")), bytes);
  EXPECT_FALSE(fs::exists(temp_file("qwen2.5-x")));
  EXPECT_EQ(methods_and_ranges(host_.requests()), (std::vector<std::string>{"HEAD -", "GET bytes=1000-"}));

  auto events = progress("local-ai://download/qwen2-5-x");
  ASSERT_FALSE(events.empty());
  EXPECT_GT(events.front().first, 1000u);  // counts the earlier part
  EXPECT_EQ(events.back(), std::make_pair(std::uint64_t{5000}, std::uint64_t{5000}));
  auto last = json::parse(app_.events().back().second);
  EXPECT_EQ(last["model_id"], "qwen2.5-x");
  EXPECT_EQ(last["percent_complete"], 1.0);
  EXPECT_EQ(app_.events().back().second.find("{\"model_id\""), 0u) << "keys in their order";
}

TEST_F(ModelDownload, StartsFromZeroWithoutATemporaryFileAndOverAHostThatIgnoresTheRange) {
  const auto bytes = model_bytes(70000);
  host_.set_default(file_answer(bytes));
  ASSERT_TRUE(download(args("m", host_.url("/m.gguf"))).ok);
  EXPECT_EQ(methods_and_ranges(host_.requests()), (std::vector<std::string>{"HEAD -", "GET bytes=0-"}));
  EXPECT_EQ(read_file(final_file("m")), bytes);

  // A partial file of something else and a host that answers 200 with the whole file.
  write(temp_file("n"), std::string(1000, 'x'));
  host_.set_default({{"body_b64", base64(bytes)}});
  ASSERT_TRUE(download(args("n", host_.url("/n.gguf"))).ok);
  EXPECT_EQ(read_file(final_file("n")), bytes);
}

// The disk is set writing the file while the rest arrives, a few MiB at a time, from wherever a
// resume begins (here not on a page boundary): the file still arrives whole and in place.
TEST_F(ModelDownload, ALargeResumedDownloadIsWrittenOutAsItArrivesAndArrivesWhole) {
  const auto bytes = model_bytes(40 << 20);
  const std::size_t kept = (3 << 20) + 5;
  prepare_models();
  write(temp_file("big"), bytes.substr(0, kept));
  write(home_.path() / "served.gguf", bytes);
  host_.set_default({{"file", (home_.path() / "served.gguf").string()}, {"ranged", true}});

  ASSERT_TRUE(download(args("big", host_.url("/big.gguf"))).ok);
  EXPECT_EQ(methods_and_ranges(host_.requests()), (std::vector<std::string>{"HEAD -", "GET bytes=3145733-"}));
  EXPECT_TRUE(read_file(final_file("big")) == bytes);
}

TEST_F(ModelDownload, TemporaryFileOfTheWholeSizeIsFinishedWithoutARequestAndALongerOneStartsOver) {
  const auto bytes = model_bytes(3000);
  prepare_models();
  write(temp_file("whole"), bytes);
  host_.set_default(file_answer(bytes));
  ASSERT_TRUE(download(args("whole", host_.url("/w"))).ok);
  EXPECT_EQ(methods_and_ranges(host_.requests()), (std::vector<std::string>{"HEAD -"}));
  EXPECT_EQ(progress("local-ai://download/whole"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3000, 3000}}));
  EXPECT_EQ(read_file(final_file("whole")), bytes);

  write(temp_file("long"), bytes + "tail");
  ASSERT_TRUE(download(args("long", host_.url("/l"))).ok);
  EXPECT_EQ(methods_and_ranges(host_.requests()), (std::vector<std::string>{"HEAD -", "GET bytes=0-"}));
  EXPECT_EQ(read_file(final_file("long")), bytes);
}

TEST_F(ModelDownload, SizeComesFromTheGetProbeWhenHeadGivesNoUsableLength) {
  const auto bytes = model_bytes(4000);
  const json heads[] = {{{"body_b64", base64(bytes)}, {"chunked", true}},
                        {{"body_b64", base64(bytes)}, {"declared_length", 0}},
                        {{"status", 404}, {"body_b64", base64(bytes)}}};
  int n = 0;
  for (const auto& head : heads) {
    const std::string id = "probe" + std::to_string(n++);
    host_.answer(head);
    host_.answer(file_answer(bytes));  // the GET probe, dropped after its head
    host_.answer(file_answer(bytes));
    auto a = download(args(id, host_.url("/p")));
    ASSERT_TRUE(a.ok) << head.dump() << ": " << a.body;
    EXPECT_EQ(methods_and_ranges(host_.requests()), (std::vector<std::string>{"HEAD -", "GET -", "GET bytes=0-"}));
    EXPECT_EQ(read_file(final_file(id)), bytes);
  }
}

TEST_F(ModelDownload, ProbesThatFindNoSizeFail) {
  struct Case {
    json get_probe;
    std::string error;
  } cases[] = {
      {{{"body", "abc"}, {"chunked", true}}, "Server did not provide content length for {}"},
      {{{"status", 404}, {"body", "gone"}}, "Server returned error status 404 Not Found for {}"},
      {{{"status", 599}, {"body", "odd"}}, "Server returned error status 599 <unknown status code> for {}"},
  };
  for (const auto& c : cases) {
    host_.answer({{"chunked", true}, {"body", ""}});
    host_.answer(c.get_probe);
    const auto url = host_.url("/x");
    auto a = download(args("x", url));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, fmt::format(fmt::runtime(c.error), url));
    EXPECT_FALSE(fs::exists(final_file("x")));
    host_.requests();
  }
}

TEST_F(ModelDownload, NotFoundWithoutAMirrorFailsAndWithOneTheMirrorResumesTheSameFile) {
  const auto bytes = model_bytes(6000);
  host_.set_default({{"status", 404}, {"body", "no"}});
  auto a = download(args("m", host_.url("/m.gguf")));
  EXPECT_EQ(a.body, "Server returned error status 404 Not Found for " + host_.url("/m.gguf"));

  // The primary drops the connection part-way; the mirror continues from there.
  host_.set_default(file_answer(bytes));
  host_.answer(file_answer(bytes));
  host_.answer(file_answer(bytes, {{"stall_after", {2500, 0}}}));
  HttpStandIn mirror;
  mirror.set_default(file_answer(bytes));
  a = download(args("m", host_.url("/m.gguf"), {{"mirrorUrl", mirror.url("/models/m.gguf")}}));
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(methods_and_ranges(mirror.requests()), (std::vector<std::string>{"HEAD -", "GET bytes=2500-"}));
  EXPECT_EQ(read_file(final_file("m")), bytes);
}

TEST_F(ModelDownload, DroppedConnectionKeepsWhatArrivedAndTheRetryResumes) {
  const auto bytes = model_bytes(200000);
  host_.answer(file_answer(bytes));
  host_.answer(file_answer(bytes, {{"stall_after", {100000, 0}}}));
  auto a = download(args("d", host_.url("/d")));
  EXPECT_EQ(a.body, "Download error: request or response body error");
  EXPECT_EQ(fs::file_size(temp_file("d")), 100000u);
  EXPECT_FALSE(fs::exists(final_file("d")));

  host_.set_default(file_answer(bytes));
  host_.requests();
  ASSERT_TRUE(download(args("d", host_.url("/d"))).ok);
  EXPECT_EQ(methods_and_ranges(host_.requests()), (std::vector<std::string>{"HEAD -", "GET bytes=100000-"}));
  EXPECT_EQ(read_file(final_file("d")), bytes);
}

TEST_F(ModelDownload, CancelEndsThePrimaryAttemptWithoutAskingTheMirrorAndARetryResumes) {
  const auto bytes = model_bytes(400000);
  host_.set_default(file_answer(bytes, {{"piece_size", 8192}, {"pause", 0.05}}));
  HttpStandIn mirror;
  mirror.set_default(file_answer(bytes));

  auto running = start(args("c", host_.url("/c"), {{"mirrorUrl", mirror.url("/models/c")}}));
  wait_for_progress("local-ai://download/c");
  const auto asked = std::chrono::steady_clock::now();
  auto cancelled = cancel("c");
  EXPECT_TRUE(cancelled.ok) << cancelled.body;
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  auto a = running.get();
  EXPECT_EQ(a.body, "Download cancelled");
  EXPECT_TRUE(mirror.requests().empty());
  const auto kept = fs::file_size(temp_file("c"));
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(read_file(temp_file("c")), bytes.substr(0, kept));
  EXPECT_FALSE(fs::exists(final_file("c")));

  EXPECT_EQ(cancel("c").body, "No active download for model: c");
  host_.set_default(file_answer(bytes));
  host_.requests();
  ASSERT_TRUE(download(args("c", host_.url("/c"))).ok);
  EXPECT_EQ(methods_and_ranges(host_.requests())[1], "GET bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(final_file("c")), bytes);
}

TEST_F(ModelDownload, CancelEndsTheMirrorAttemptAndAStalledTransferAtOnce) {
  const auto bytes = model_bytes(100000);
  host_.set_default({{"status", 500}, {"body", ""}});
  HttpStandIn mirror;
  mirror.answer(file_answer(bytes));
  mirror.answer(file_answer(bytes, {{"stall_after", {30000, 30}}}));  // then silence
  auto running = start(args("s", host_.url("/s"), {{"mirrorUrl", mirror.url("/models/s")}}));
  wait_for_progress("local-ai://download/s");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(cancel("s").ok);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(running.get().body, "Download cancelled");
  EXPECT_EQ(fs::file_size(temp_file("s")), 30000u);
}

TEST_F(ModelDownload, ACancelSentRightAfterTheDownloadCancelsIt) {
  host_.set_default(file_answer(model_bytes(100000), {{"piece_size", 8192}, {"pause", 0.05}}));
  auto running = start(args("quick", host_.url("/quick")));
  EXPECT_TRUE(cancel("quick").ok);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(running.get().body, "Download cancelled");
  EXPECT_FALSE(fs::exists(final_file("quick")));
}

TEST_F(ModelDownload, APasswordOrATokenInAUrlIsInNoAnswerAndNoLogLine) {
  host_.set_default({{"status", 404}, {"body", ""}});
  const std::string mirror = host_.url("/m.gguf");
  auto with_password = [](const std::string& url, const std::string& user_info) {
    return "http://" + user_info + "@" + url.substr(std::string("http://").size());
  };
  util::log::init("trace", "never");
  testing::internal::CaptureStderr();
  auto a = download(args("p", "http://user:PASS1@127.0.0.1:9/x.gguf?token=TOKEN1",
                         {{"mirrorUrl", with_password(mirror, "u:PASS2") + "?download=1&sig=TOKEN2#TOKEN3"}}));
  // A host that refuses the probe, then one that redirects to a signed address and fails there.
  host_.answer({{"status", 302}, {"headers", {{"Location", host_.url("/signed/q.gguf?X-Amz-Signature=TOKEN4")}}}});
  host_.answer({{"status", 302}, {"headers", {{"Location", "ftp://127.0.0.1/q.gguf?X-Amz-Signature=TOKEN5"}}}});
  auto b = download(args("q", host_.url("/q.gguf?token=TOKEN6")));
  auto c = download(args("r", "http://127.0.0.1:9/r.gguf?token=TOKEN7"));
  const std::string logged = testing::internal::GetCapturedStderr();
  util::log::init(std::nullopt, std::nullopt);
  EXPECT_EQ(a.body, "Server returned error status 404 Not Found for " + mirror);
  EXPECT_EQ(b.body, "Failed to get file size from " + host_.url("/q.gguf") +
                        ": error following redirect for url (ftp://127.0.0.1/q.gguf)");
  EXPECT_EQ(c.body, "Failed to get file size from http://127.0.0.1:9/r.gguf: error sending request for url "
                    "(http://127.0.0.1:9/r.gguf)");
  for (const char* line : {"URL: http://127.0.0.1:9/x.gguf\n", "Failed to get file size from http://127.0.0.1:9/x.gguf: "
                                                                "error sending request for url (http://127.0.0.1:9/x.gguf)\n"})
    EXPECT_NE(logged.find(line), std::string::npos) << line << logged;
  EXPECT_NE(logged.find("retrying with mirror URL: " + mirror + "\n"), std::string::npos) << logged;
  for (const char* secret : {"PASS1", "PASS2", "TOKEN1", "TOKEN2", "TOKEN3", "TOKEN4", "TOKEN5", "TOKEN6", "TOKEN7",
                             "download=1"}) {
    for (const auto* answer : {&a, &b, &c}) EXPECT_EQ(answer->body.find(secret), std::string::npos) << answer->body;
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
}

TEST_F(ModelDownload, ASecondDownloadOfAnIdStopsTheFirstAndResumesItsFile) {
  const auto bytes = model_bytes(400000);
  host_.answer(file_answer(bytes));
  host_.answer(file_answer(bytes, {{"piece_size", 8192}, {"pause", 0.05}}));
  auto first = start(args("twice", host_.url("/t")));
  wait_for_progress("local-ai://download/twice");
  host_.set_default(file_answer(bytes));
  auto second = download(args("twice", host_.url("/t")));
  ASSERT_TRUE(second.ok) << second.body;
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(first.get().body, "Download cancelled");
  const auto seen = methods_and_ranges(host_.requests());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[3], "GET bytes=0-") << "the second resumes what the first wrote";
  EXPECT_EQ(read_file(final_file("twice")), bytes);
  EXPECT_EQ(cancel("twice").body, "No active download for model: twice");
}

TEST_F(ModelDownload, ChecksumsAreComparedExactlyUnlessPlaceholders) {
  const auto bytes = model_bytes(5000);
  const auto digest = sha256_hex(bytes);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  host_.set_default(file_answer(bytes));
  struct Case {
    std::string expected;
    bool ok;
  } cases[] = {{digest, true}, {"placeholder_any", true}, {"sha256_any", true},
               {upper, false}, {"PLACEHOLDER_any", false}, {std::string(64, '0'), false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "sum" + std::to_string(n++);
    auto a = download(args(id, host_.url("/s"), {{"sha256", c.expected}}));
    EXPECT_EQ(a.ok, c.ok) << c.expected << ": " << a.body;
    EXPECT_EQ(fs::exists(final_file(id)), c.ok);
    EXPECT_FALSE(fs::exists(temp_file(id))) << "a mismatching file is no start for a resume";
    if (!c.ok) {
      EXPECT_EQ(a.body, "SHA256 mismatch: expected " + c.expected + ", got " + digest);
    }
  }
}

TEST_F(ModelDownload, WrongSizesAndRangesNeverGiveAFinalFile) {
  const auto bytes = model_bytes(5000);
  const json whole = {{"body_b64", base64(bytes)}};  // 200 with all of it, whatever was asked
  struct Case {
    std::string name;
    json head, get;
    std::string error;
    bool temp_kept;
  } cases[] = {
      {"host says more than it sends", file_answer(bytes, {{"declared_length", 6000}}), whole,
       "Downloaded file size mismatch: expected 6000 bytes, got 5000", true},
      {"host sends more than it said", file_answer(bytes, {{"declared_length", 4000}}), whole,
       "Downloaded file size mismatch: expected 4000 bytes, got 5000", false},
      {"body shorter than its length", file_answer(bytes), {{"body_b64", base64(bytes)}, {"declared_length", 5500}},
       "Download error: request or response body error", true},
  };
  for (const auto& c : cases) {
    host_.answer(c.head);
    host_.answer(c.get);
    auto a = download(args("w", host_.url("/w")));
    EXPECT_EQ(a.body, c.error) << c.name;
    EXPECT_FALSE(fs::exists(final_file("w"))) << c.name;
    EXPECT_EQ(fs::exists(temp_file("w")), c.temp_kept) << c.name;
    fs::remove(temp_file("w"));
  }
}

TEST_F(ModelDownload, PartialAnswerThatDoesNotContinueTheFileLeavesItUntouched) {
  const auto bytes = model_bytes(5000);
  const auto url = host_.url("/r");
  const std::pair<json, std::string> cases[] = {
      {file_answer(bytes, {{"content_range", "bytes 0-4999/5000"}}), "bytes 0-4999/5000"},
      {file_answer(bytes, {{"content_range", "bytes 1000-4999/9000"}}), "bytes 1000-4999/9000"},
      {{{"status", 206}, {"body", "xyz"}}, "none"},
  };
  prepare_models();
  for (const auto& [get, shown] : cases) {
    write(temp_file("r"), bytes.substr(0, 1000));
    host_.answer(file_answer(bytes));
    host_.answer(get);
    auto a = download(args("r", url));
    EXPECT_EQ(a.body, "Unexpected Content-Range from " + url + ": " + shown);
    EXPECT_EQ(read_file(temp_file("r")), bytes.substr(0, 1000));
    EXPECT_FALSE(fs::exists(final_file("r")));
  }
}

TEST_F(ModelDownload, SelfSignedHostIsRefusedAndRedirectsToAnotherPortAreFollowed) {
  HttpStandIn tls(HttpStandIn::Transport::SelfSignedTls);
  const auto url = tls.url("/m.gguf");
  auto a = download(args("t", url));
  EXPECT_EQ(a.body, "Failed to get file size from " + url + ": error sending request for url (" + url + ")");
  EXPECT_FALSE(fs::exists(temp_file("t")));

  const auto bytes = model_bytes(3000);
  HttpStandIn storage;
  storage.set_default(file_answer(bytes));
  host_.set_default({{"status", 302}, {"headers", {{"Location", storage.url("/blob/1")}}}, {"body", ""}});
  a = download(args("r", host_.url("/m.gguf")));
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(read_file(final_file("r")), bytes);
  EXPECT_EQ(methods_and_ranges(storage.requests()), (std::vector<std::string>{"HEAD -", "GET bytes=0-"}));
}

TEST_F(ModelDownload, IdsThatAreNoPlainFileNamesAreRefusedBeforeAnything) {
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "a\\b", "c:d", ".", "..", std::string("a\0b", 3)}) {
    auto a = download(args(id, host_.url("/x")));
    EXPECT_EQ(a.body, "Invalid model id: " + id);
  }
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_FALSE(fs::exists(data_.path() / "pelorn" / "x.tmp"));
}

TEST_F(ModelDownload, TestAddressCopiesTheTestModelWithoutANetwork) {
  const auto bytes = model_bytes(150000);
  fs::create_directories(home_.path() / ".pelorn" / "models");
  write(home_.path() / ".pelorn" / "models" / "test-model.gguf", bytes);
  auto a = download(args("local", "test://anything"));
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(read_file(final_file("local")), bytes);
  EXPECT_FALSE(fs::exists(temp_file("local")));
  EXPECT_EQ(progress("local-ai://download/local").back(), std::make_pair(std::uint64_t{150000}, std::uint64_t{150000}));
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(ModelDownload, ProgressEventsAreSpacedWhileChunksArriveFaster) {
  const auto bytes = model_bytes(512 * 1024);
  host_.set_default(file_answer(bytes, {{"piece_size", 4096}, {"pause", 0.005}}));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(download(args("p", host_.url("/p"))).ok);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  const auto events = progress("local-ai://download/p");
  ASSERT_GE(events.size(), 2u);
  // 128 pieces of 4 KiB arrive; the page gets the first, at most one per 100 ms, and the last.
  EXPECT_LE(events.size(), static_cast<std::size_t>(took.count() / 100 + 2));
  EXPECT_LT(events.size(), 100u);
  EXPECT_EQ(events.back().first, bytes.size());
}

}  // namespace
}  // namespace pelorn
