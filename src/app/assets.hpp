#pragma once
// The page's build output and the window icon, compiled into the executable.
// The tables are generated at build time by tools/embedgen into the `pelorn_assets` library.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelorn::app {

struct EmbeddedAsset {
  std::string_view path;        // key as the web view requests it: "/index.html", "/assets/…"
  std::string_view mime;        // media type chosen from the file's extension
  const unsigned char* data;    // Brotli-compressed content
  std::size_t compressed_size;
  std::size_t size;             // exact size after decompression
};

// Defined by the generated sources.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
// The 256 × 256 RGBA application icon as a PNG file, also generated.
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

std::span<const EmbeddedAsset> embedded_assets();
std::span<const unsigned char> window_icon_png();

// The entry whose key is exactly `key`, or nullptr.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view key);

// The entry that answers a request for `path` (query and fragment ignored): the path itself,
// then path + ".html", path + "/index.html", and finally "/index.html", so that the page's own
// routes all land on the document. nullptr only when the table lacks "/index.html".
const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The entry's original bytes; nullopt when the stored stream is damaged or its length differs.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace pelorn::app
