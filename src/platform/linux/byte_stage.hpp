#pragma once
// Byte contents of a megabyte and more (a font file) cross between the page and the backend
// beside the message text rather than inside it: as base64 in a string, every copy WebKit and the
// script engine make on the way costs a third more than the bytes, and a 24 MiB font left five of
// them in this process at once. The page fetches a reply's bytes from, and posts an argument's
// bytes in pieces to, the application's own scheme; the message names them by a token. Used on
// the main thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorn::platform::linux_shell {

class ByteStage {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing the page sends is larger; a declared size above it is refused.
  static constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 30;
  // What the page has not picked up (it reloaded in between) or not finished (it gave up) by then
  // is dropped the next time something is staged.
  static constexpr std::chrono::seconds kKeptFor{60};

  explicit ByteStage(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Keeps a reply's bytes for the page to fetch; the token that names them.
  std::string keep(std::vector<std::uint8_t> bytes);
  // Starts bytes the page sends in pieces, `size` in all; nullopt for a size above kMaxSize.
  std::optional<std::string> open(std::uint64_t size);
  // Adds the next piece; false for an unknown token or more bytes than were declared.
  bool append(std::string_view token, std::span<const std::uint8_t> piece);
  // Hands over and forgets the bytes of a token, once all of them are there; nullopt otherwise.
  std::optional<std::vector<std::uint8_t>> take(std::string_view token);

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    Clock::time_point touched;
  };
  std::string add(Entry entry);

  std::function<Clock::time_point()> now_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace pelorn::platform::linux_shell
