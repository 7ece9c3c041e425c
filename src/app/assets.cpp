#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace pelorn::app {
namespace {

constexpr std::string_view kDocumentKey = "/index.html";

std::string_view without_query(std::string_view path) {
  return path.substr(0, std::min(path.find('?'), path.find('#')));
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() {
  return {kEmbeddedAssets, kEmbeddedAssetCount};
}

std::span<const unsigned char> window_icon_png() {
  return {kWindowIconPng, kWindowIconPngSize};
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view key) {
  auto it = std::find_if(assets.begin(), assets.end(),
                         [key](const EmbeddedAsset& a) { return a.path == key; });
  return it == assets.end() ? nullptr : &*it;
}

const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  std::string key(without_query(path));
  if (!key.starts_with('/')) key.insert(key.begin(), '/');

  if (auto* hit = find_asset(assets, key)) return hit;
  // A directory-style key ("/", "/docs/") already ends in the separator; adding another would
  // ask for "//index.html", which no build writes.
  const bool directory = key.ends_with('/');
  if (!directory) {
    if (auto* hit = find_asset(assets, key + ".html")) return hit;
  }
  if (auto* hit = find_asset(assets, key + (directory ? "index.html" : "/index.html"))) return hit;
  return find_asset(assets, kDocumentKey);
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  size_t decoded = out.size();
  // Decoding into a buffer of exactly the recorded size also refuses a stream that would run
  // longer: the decoder then reports that it needs more output instead of success.
  auto result = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

}  // namespace pelorn::app
