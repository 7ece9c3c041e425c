#include "platform/linux/byte_stage.hpp"

#include <utility>

#include "util/uuid.hpp"

namespace pelorn::platform::linux_shell {

std::string ByteStage::keep(std::vector<std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  return add(Entry{std::move(bytes), size, {}});
}

std::optional<std::string> ByteStage::open(std::uint64_t size) {
  if (size > kMaxSize) return std::nullopt;
  Entry entry;
  // Reserved whole: growing by pieces would copy the bytes again and again.
  entry.bytes.reserve(size);
  entry.size = size;
  return add(std::move(entry));
}

bool ByteStage::append(std::string_view token, std::span<const std::uint8_t> piece) {
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  if (piece.size() > entry.size - entry.bytes.size()) {
    entries_.erase(it);
    return false;
  }
  entry.bytes.insert(entry.bytes.end(), piece.begin(), piece.end());
  entry.touched = now_();
  return true;
}

std::optional<std::vector<std::uint8_t>> ByteStage::take(std::string_view token) {
  auto it = entries_.find(token);
  if (it == entries_.end() || it->second.bytes.size() != it->second.size) return std::nullopt;
  std::vector<std::uint8_t> bytes = std::move(it->second.bytes);
  entries_.erase(it);
  return bytes;
}

std::string ByteStage::add(Entry entry) {
  const auto now = now_();
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.touched > kKeptFor; });
  entry.touched = now;
  std::string token = util::random_uuid();
  entries_.emplace(token, std::move(entry));
  return token;
}

}  // namespace pelorn::platform::linux_shell
