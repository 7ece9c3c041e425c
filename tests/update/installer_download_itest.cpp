// Saving an installer from the stand-in release host (tests/fixtures/http_standin.py) into a
// Downloads folder of our own: progress, the refusals, and that nothing partial or unverified is
// ever left under the installer's name.
#include "update/installer_download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_size_limit.hpp"
#include "support/http_standin.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace pelorn::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(std::string_view text) {
  util::Sha256 hash;
  hash.update(text);
  return hash.hex_digest();
}

class InstallerDownload : public ::testing::Test {
 protected:
  // "ok:<saved path>" or the error text; the progress events land in `events`.
  std::string download(const std::string& url, const std::string& filename, std::optional<std::uint64_t> size = {},
                       std::optional<std::string> sha256 = {}, std::chrono::milliseconds deadline = 20s) {
    auto saved = download_installer(downloads, {url, filename, size, std::move(sha256)}, deadline,
                                    [&](const DownloadProgress& p) { events.push_back(bridge::to_json_text(p)); });
    return saved ? "ok:" + saved->string() : saved.error();
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::HttpStandIn host;
  test::TempDir dir;
  std::optional<fs::path> downloads = dir.path();
  std::vector<std::string> events;
};

TEST_F(InstallerDownload, SavesTheFileAndReportsEachWholePercent) {
  host.answer({{"pieces", {"abc", "def", "ghij"}}, {"pause", 0.3}});
  const std::string text = "abcdefghij";
  EXPECT_EQ(download(host.url("/Pelorn_0.5.0_amd64.AppImage"), "Pelorn_0.5.0_amd64.AppImage", 10, sha256_of(text)),
            "ok:" + (dir / "Pelorn_0.5.0_amd64.AppImage").string());
  EXPECT_EQ(events, (std::vector<std::string>{R"({"received":3,"total":10,"progress":30})",
                                              R"({"received":6,"total":10,"progress":60})",
                                              R"({"received":10,"total":10,"progress":100})"}));
  EXPECT_EQ(file_text(dir / "Pelorn_0.5.0_amd64.AppImage"), text);
  EXPECT_EQ(folder(), std::vector<std::string>{"Pelorn_0.5.0_amd64.AppImage"});

  auto seen = host.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(test::HttpStandIn::header_of(seen[0], "user-agent"), "Pelorn-Updater/1.0");
}

TEST_F(InstallerDownload, ProgressNeedsAnAnnouncedLengthAndAWholePercent) {
  host.answer({{"chunked", true}, {"pieces", {"abc", "def"}}, {"pause", 0.2}});
  EXPECT_EQ(download(host.url("/a.deb"), "a.deb"), "ok:" + (dir / "a.deb").string());
  EXPECT_TRUE(events.empty()) << "no length, no events";
  EXPECT_EQ(file_text(dir / "a.deb"), "abcdef");

  host.answer({{"pieces", {std::string(5, 'a'), std::string(995, 'b')}}, {"pause", 0.3}});
  EXPECT_EQ(download(host.url("/b.deb"), "b.deb"), "ok:" + (dir / "b.deb").string());
  EXPECT_EQ(events, std::vector<std::string>{R"({"received":1000,"total":1000,"progress":100})"})
      << "half a percent is no event, and 0 is never sent";
}

TEST_F(InstallerDownload, FailuresLeaveNothingUnderTheNameAndKeepAnOlderFile) {
  std::ofstream(dir / "Pelorn.AppImage") << "older";
  struct Case {
    const char* label;
    json answer;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
    std::chrono::milliseconds deadline;
    std::string expect;
  };
  const Case cases[] = {
      {"404", {{"status", 404}}, {}, {}, 20s, "Download failed: HTTP 404 Not Found"},
      {"900 of 1000", {{"declared_length", 1000}, {"body", std::string(900, 'x')}}, {}, {}, 20s,
       "Incomplete: 900/1000 bytes"},
      {"deadline", {{"stall_after", {5, 3}}, {"body", std::string(100, 'x')}}, {}, {}, 1s,
       "Stream error: request or response body error"},
      {"size other than the release's", {{"body", "0123456789"}}, 11, {}, 20s,
       "Verification failed: 10 bytes where the release lists 11"},
      {"digest other than the release's", {{"body", "0123456789"}}, {}, sha256_of("012345678X"), 20s,
       "Verification failed: the SHA-256 digest differs from the release's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host.answer(c.answer);
    EXPECT_EQ(download(host.url("/Pelorn.AppImage"), "Pelorn.AppImage", c.size, c.sha256, c.deadline), c.expect);
    EXPECT_EQ(folder(), std::vector<std::string>{"Pelorn.AppImage"}) << "no temporary file left";
    EXPECT_EQ(file_text(dir / "Pelorn.AppImage"), "older");
  }

  // The file-size limit makes the system refuse the file half-way, as a full disk would.
  host.answer({{"repeat", {{"text", "0123456789abcdef"}, {"count", 1 << 20}}}});
  const std::string refused = [&] {
    test::FileSizeLimit limit(4096);
    return download(host.url("/Pelorn.AppImage"), "Pelorn.AppImage", {}, sha256_of("x"));
  }();
  EXPECT_EQ(refused, "Write error: File too large (os error 27)");
  EXPECT_EQ(folder(), std::vector<std::string>{"Pelorn.AppImage"});
  EXPECT_EQ(file_text(dir / "Pelorn.AppImage"), "older");

  // An upper-case digest is the same digest.
  std::string upper = sha256_of("0123456789");
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  host.answer({{"body", "0123456789"}});
  EXPECT_EQ(download(host.url("/Pelorn.AppImage"), "Pelorn.AppImage", 10, upper),
            "ok:" + (dir / "Pelorn.AppImage").string());
  EXPECT_EQ(file_text(dir / "Pelorn.AppImage"), "0123456789");
}

// The temporary name does not grow with the installer's: every name the folder takes can be saved.
TEST_F(InstallerDownload, NamesUpToTheFoldersLimitAreSaved) {
  const std::string longest = std::string(251, 'p') + ".deb";
  ASSERT_EQ(longest.size(), 255u);
  host.answer({{"body", "deb"}});
  EXPECT_EQ(download(host.url("/x"), longest), "ok:" + (dir / longest).string());
  EXPECT_EQ(file_text(dir / longest), "deb");
  host.answer({{"body", "deb"}});
  EXPECT_EQ(download(host.url("/x"), "q" + longest), "Failed to create file: File name too long (os error 36)");
  EXPECT_EQ(folder(), std::vector<std::string>{longest}) << "no temporary file left";
}

TEST_F(InstallerDownload, NamesAndAddressesAreCheckedBeforeAnyRequest) {
  const std::string url = host.url("/x");
  host.answer({{"body", "deb"}});
  EXPECT_EQ(download(url, "../../elsewhere/Pelorn.deb"), "ok:" + (dir / "Pelorn.deb").string())
      << "only the last part counts";
  EXPECT_EQ(folder(), std::vector<std::string>{"Pelorn.deb"});
  host.requests();

  for (const char* name : {"", "dir/", "fonts\\", ".", "a/..", "bad\nname.deb", "tab\t.deb"})
    EXPECT_EQ(download(url, name), "Invalid filename") << name;
  EXPECT_EQ(download(url, "a.deb", {}, "abc"), "Verification failed: the release's SHA-256 digest is malformed");
  downloads.reset();
  EXPECT_EQ(download(url, "a.deb"), "Cannot resolve Downloads directory");
  EXPECT_TRUE(host.requests().empty());

  downloads = dir.path();
  EXPECT_EQ(download("ftp://127.0.0.1/a.deb", "a.deb"), "Download request failed: builder error for url (ftp://127.0.0.1/a.deb)");
  EXPECT_EQ(download("http://127.0.0.1:9/a.deb", "a.deb"),
            "Download request failed: error sending request for url (http://127.0.0.1:9/a.deb)");
  // A signed address keeps its signature out of the text.
  EXPECT_EQ(download("http://127.0.0.1:9/a.deb?X-Amz-Signature=SECRET#frag", "a.deb"),
            "Download request failed: error sending request for url (http://127.0.0.1:9/a.deb)");
}

TEST_F(InstallerDownload, FollowsRedirectsOnlyToTheWeb) {
  host.answer({{"status", 302}, {"headers", {{"Location", "/real.deb"}}}});
  host.answer({{"body", "real"}});
  EXPECT_EQ(download(host.url("/latest.deb"), "latest.deb"), "ok:" + (dir / "latest.deb").string());
  EXPECT_EQ(file_text(dir / "latest.deb"), "real");

  host.answer({{"status", 302}, {"headers", {{"Location", "file:///etc/passwd?token=SECRET"}}}});
  EXPECT_EQ(download(host.url("/evil.deb"), "evil.deb"),
            "Download request failed: error following redirect for url (file:///etc/passwd)");
}

}  // namespace
}  // namespace pelorn::update
