/*
 * Checks how embedded page files are looked up, decompressed and given a MIME type, first on small
 * tables built in memory, then on the table compiled into the test binary. The in-memory tables
 * are compressed here with the brotli encoder, so lookups and decompressed bytes can be compared
 * with content the test itself chose. The tests of the compiled table compare it with the build
 * folder named by PELORN_DIST_DIR, in both directions, and read the window icon's header bytes.
 * They hold only while that folder is the one the table was generated from.
 */
#include "app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace pelorn::app {
namespace {

namespace fs = std::filesystem;

std::string brotli(std::string_view raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  std::string out(size, '\0');
  // `size` goes in as the capacity of `out` and comes back as the number of bytes written, which
  // is why the string is cut to it afterwards.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table built the way the generator builds one, from in-memory files.
class SyntheticTable {
 public:
  // Two passes are needed: growing `entries_` moves its strings, and a short string such as
  // "/guide" may keep its characters inside the object, so a view taken during the first loop
  // could be left dangling.
  SyntheticTable(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [path, content] : files) {
      entries_.push_back({path, content, brotli(content)});
    }
    for (const auto& e : entries_) {
      // Every entry is labelled "text/html" whatever its path, as no test on these tables compares
      // the type. The last field is the uncompressed size, which decompress is tested against.
      table_.push_back({e.path, "text/html", reinterpret_cast<const unsigned char*>(e.br.data()),
                        e.br.size(), e.content.size()});
    }
  }
  std::span<const EmbeddedAsset> assets() const { return table_; }

 private:
  struct Entry {
    std::string path, content, br;
  };
  std::vector<Entry> entries_;  // complete before `table_` takes views into it
  std::vector<EmbeddedAsset> table_;
};

// A miss becomes "(none)", so hits and misses compare as plain text and a failure prints the path
// that was found.
std::string resolved_path(std::span<const EmbeddedAsset> assets, std::string_view request) {
  const EmbeddedAsset* hit = resolve_asset(assets, request);
  return hit ? std::string(hit->path) : "(none)";
}

TEST(AssetLookup, FallsBackThroughHtmlThenFolderIndexThenTheDocument) {
  // "/about" and "/guide" each have two candidates here, so the cases below show which one wins
  // and not merely that something is found.
  const SyntheticTable table({
      {"/index.html", "<!doctype html>document"},
      {"/about.html", "about"},
      {"/about/index.html", "about folder"},
      {"/docs/index.html", "docs"},
      {"/guide", "guide without extension"},
      {"/guide.html", "guide page"},
      {"/assets/index-DoCC5uQy.js", "script"},
  });
  struct Case {
    const char* request;
    const char* expect;
  };
  // Queries and fragments play no part in the match: "/docs?tab=1#top" is looked up as "/docs",
  // which has neither an exact entry nor "/docs.html", so it ends at "/docs/index.html".
  // "/settings" matches nothing on the way and falls through to the document.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/assets/index-DoCC5uQy.js", "/assets/index-DoCC5uQy.js"},
      {"/assets/index-DoCC5uQy.js?v=3", "/assets/index-DoCC5uQy.js"},
      {"/about", "/about.html"},  // ".html" is tried before the folder's index
      {"/about#team", "/about.html"},
      {"/guide", "/guide"},  // the exact key wins over every fallback
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs?tab=1#top", "/docs/index.html"},
      {"/?q=1", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(resolved_path(table.assets(), c.request), c.expect);
  }
}

TEST(AssetLookup, OnlyTheDocumentMakesUnknownPathsResolve) {
  // Without "/index.html" in the table the last fallback has nothing to return, so an unknown path
  // gives null.
  const SyntheticTable table({{"/assets/app.css", "body{}"}});
  EXPECT_EQ(resolved_path(table.assets(), "/settings"), "(none)");
  EXPECT_EQ(resolved_path(table.assets(), "/assets/app.css"), "/assets/app.css");
  EXPECT_EQ(find_asset(table.assets(), "/assets/app"), nullptr);
}

TEST(AssetDecompression, GivesBackTheOriginalBytes) {
  std::string binary;
  // 7919 is odd, so the products modulo 256 run through all 256 byte values before repeating (0,
  // 239, 222, ...). The 4096 bytes hold each value 16 times, zero bytes included.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
  const std::string text(100000, 'x');
  const SyntheticTable table({{"/empty", ""}, {"/binary", binary}, {"/text", text}});

  // Same order as the table above, since entries are matched by index.
  const std::string expected[] = {"", binary, text};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(table.assets()[i].path);
    EXPECT_EQ(decompress(table.assets()[i]), expected[i]);
  }
}

TEST(AssetDecompression, RefusesDamagedEntries) {
  const std::string content = "<!doctype html><title>Pelorn</title>" + std::string(500, 'a');
  const std::string br = brotli(content);
  const auto* bytes = reinterpret_cast<const unsigned char*>(br.data());
  const std::string garbage = "this is not a brotli stream at all";

  struct Case {
    const char* label;
    EmbeddedAsset asset;
  };
  // Each of the first three cases changes one field of an entry that is otherwise good. The
  // content is 36 + 500 = 536 bytes long, so the wrong recorded sizes are 535 and 537.
  const Case cases[] = {
      {"stream cut short", {"/", "", bytes, br.size() - 1, content.size()}},
      {"recorded size too small", {"/", "", bytes, br.size(), content.size() - 1}},
      {"recorded size too large", {"/", "", bytes, br.size(), content.size() + 1}},
      {"not brotli",
       {"/", "", reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size(), 10}},
  };
  // The undamaged entry has to decompress first; otherwise the refusals below could come from a
  // bad stream and prove nothing about the damage.
  ASSERT_EQ(decompress({"/", "", bytes, br.size(), content.size()}), content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decompress(c.asset), std::nullopt);
  }
}

// --- the table compiled into this binary from the page's build output ----------------------

std::string read_bytes(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, with no error of its own.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string expected_mime(const std::string& path) {
  static const std::map<std::string, std::string> kByExtension = {
      {".html", "text/html"},   {".js", "text/javascript"},  {".css", "text/css"},
      {".woff2", "font/woff2"}, {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  // Only the last extension counts and case matters: "/assets/index-DoCC5uQy.js" gives ".js". A
  // page build that gains a new file type needs a row above, unless the type is meant to be
  // application/octet-stream.
  auto it = kByExtension.find(fs::path(path).extension().string());
  return it == kByExtension.end() ? "application/octet-stream" : it->second;
}

TEST(EmbeddedAssets, HoldEveryFileOfThePageBuildUnchanged) {
  const fs::path dist = PELORN_DIST_DIR;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The key is the path below the build folder with forward slashes and a leading one:
    // assets/app.js becomes "/assets/app.js".
    const std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    SCOPED_TRACE(key);
    const EmbeddedAsset* asset = find_asset(embedded_assets(), key);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->mime, expected_mime(key));
    auto content = decompress(*asset);
    ASSERT_TRUE(content.has_value());
    EXPECT_TRUE(*content == read_bytes(entry.path()));  // EXPECT_EQ would print megabytes
  }
  // The loop proves that each file has an entry; equal counts then rule out entries with no file
  // behind them.
  EXPECT_EQ(embedded_assets().size(), files);
  ASSERT_NE(find_asset(embedded_assets(), "/index.html"), nullptr);
  EXPECT_EQ(resolve_asset(embedded_assets(), "/")->path, "/index.html");
}

TEST(EmbeddedAssets, WindowIconIsA256PixelRgbaPng) {
  const auto png = window_icon_png();
  const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes are the 8 of the signature plus a whole IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum). Stopping here on a shorter icon keeps the reads below, up to index 25, in range.
  ASSERT_GE(png.size(), 33u);
  EXPECT_TRUE(std::equal(std::begin(kSignature), std::end(kSignature), png.begin()));
  // The first chunk is IHDR: length, type, then width and height as big-endian 32-bit numbers,
  // bit depth and colour type (6 = RGBA).
  auto u32 = [&](size_t at) {
    // Each byte is widened to unsigned before the shift, as a byte of 0x80 or more shifted by 24
    // would not fit an int. The bytes 00 00 01 00 give 1 << 8 = 256.
    return uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 |
           uint32_t{png[at + 3]};
  };
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(u32(16), 256u);
  EXPECT_EQ(u32(20), 256u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
}

}  // namespace
}  // namespace pelorn::app
