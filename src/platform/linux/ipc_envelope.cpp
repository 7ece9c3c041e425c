#include "platform/linux/ipc_envelope.hpp"

#include <nlohmann/json.hpp>

#include "bridge/events.hpp"

namespace pelorn::platform::linux_shell {
namespace {

// Walks a text that nlohmann has already accepted as JSON, so it only needs to find where each
// top-level member begins and ends; it never has to judge validity itself.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : text_(text) {}

  bool open_object() {
    skip_space();
    return take('{');
  }

  // The next member's raw key and value texts; false at the closing brace.
  bool next(std::string_view& key, std::string_view& value) {
    skip_space();
    if (take('}')) return false;
    take(',');
    skip_space();
    key = string_span();
    skip_space();
    take(':');
    skip_space();
    value = value_span();
    return true;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string_view string_span() {
    size_t start = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return text_.substr(start, pos_ - start);
  }
  std::string_view value_span() {
    size_t start = pos_;
    int depth = 0;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '"') {
        string_span();
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        if (--depth == 0) {
          ++pos_;
          break;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        break;
      }
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<IpcMessage> parse_ipc_message(std::string_view message, const TakeStaged& take_staged) {
  const size_t json_end = message.find(kPackedSeparator);
  const std::string_view text = message.substr(0, json_end);
  bridge::PackedBytes packed;
  for (size_t at = json_end; at != std::string_view::npos;) {
    const size_t next = message.find(kPackedSeparator, at + 1);
    const std::string_view part = message.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    std::optional<std::vector<std::uint8_t>> bytes;
    if (part.starts_with(kStagedMark)) {
      if (take_staged) bytes = take_staged(part.substr(1));
    } else {
      bytes = bridge::unpack_bytes(part);
    }
    if (!bytes) return std::nullopt;
    packed.push_back(std::move(*bytes));
    at = next;
  }
  if (!nlohmann::json::accept(text)) return std::nullopt;
  MemberScanner scanner(text);
  if (!scanner.open_object()) return std::nullopt;

  std::optional<std::string> cmd;
  std::optional<std::string_view> args;
  std::string_view raw_key, raw_value;
  while (scanner.next(raw_key, raw_value)) {
    // Keys may be written with escapes ("\u0063md"), so compare their decoded text.
    auto key = nlohmann::json::parse(raw_key).get<std::string>();
    if (key == "cmd") {
      auto value = nlohmann::json::parse(raw_value);
      if (cmd || !value.is_string()) return std::nullopt;
      cmd = value.get<std::string>();
    } else if (key == "args") {
      if (args) return std::nullopt;
      args = raw_value;
    }
  }
  if (!cmd) return std::nullopt;
  return IpcMessage{std::move(*cmd), args ? std::string(*args) : std::string("{}"), std::move(packed)};
}

std::string encode_ipc_answer(bridge::Answer answer) {
  // A reply of bytes is packed straight into the answer's one buffer, behind its kind.
  if (answer.ok && answer.packed) return bridge::pack_bytes(answer.data, "2");
  // In place: a reply can be tens of megabytes, and its buffer usually has room for one more.
  answer.body.insert(answer.body.begin(), answer.ok ? '1' : '0');
  return std::move(answer.body);
}

}  // namespace pelorn::platform::linux_shell
