#include "storage/payload_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "util/gzip.hpp"
#include "util/utf8.hpp"

namespace pelorn::storage {

namespace {

constexpr std::array<std::string_view, 4> kPayloadMembers{"servers", "groups", "portForwards", "settings"};
constexpr std::size_t kServers = 0;
constexpr std::size_t kGroups = 1;
constexpr std::size_t kNoMember = kPayloadMembers.size();

// Far deeper than any payload we write (three levels); keeps a hostile text from making the
// reader track an unbounded nesting.
constexpr int kMaxPayloadDepth = 128;

// What of one text the reader keeps (a longer one is cut short, and its element skipped), and how
// far the text may run on outside texts without a string or number beginning. nlohmann's lexer
// holds the whole of a string or number as it reads it, and everything read since the last one
// began, for its error messages: without these bounds a small file that inflates to one endless
// text or run of spaces makes it hold hundreds of megabytes, several times over once it reports
// the fault. No catalogue of ours comes near either (a server's name, a group's colour).
constexpr std::size_t kMaxTextBytes = kMaxElementTextBytes;
constexpr std::size_t kMaxStretchBytes = std::size_t{64} << 10;

// The pieces of the member in a scratch file, read from its start.
util::GunzipInput spooled_input(const util::ScratchFile& file) {
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kPiece);
  return [&file, buffer, offset = std::uint64_t{0}]() mutable -> Result<std::span<const std::uint8_t>> {
    PELORN_TRY_ASSIGN(const std::size_t n, file.read_at(offset, *buffer));
    offset += n;
    return std::span<const std::uint8_t>(buffer->data(), n);
  };
}

// The pieces of a payload's text in order: the text at once, or what its member inflates to.
class PieceSource {
 public:
  explicit PieceSource(const PayloadText& payload) : json_(payload.json()) {
    if (auto member = payload.gzip_member()) gunzip_ = std::make_unique<util::GunzipReader>(*member);
    if (const auto* spooled = payload.spooled_member())
      gunzip_ = std::make_unique<util::GunzipReader>(spooled_input(*spooled));
  }
  // The next piece, empty at the end, or the decompressor's error.
  Result<std::string_view> next() {
    if (!gunzip_) return std::exchange(json_, std::string_view());
    auto piece = gunzip_->next();
    if (!piece) return fail(std::move(piece).error());
    return std::string_view(reinterpret_cast<const char*>(piece->data()), piece->size());
  }

 private:
  std::string_view json_;
  std::unique_ptr<util::GunzipReader> gunzip_;
};

// Where the reader is in the text, which nlohmann's SAX interface does not say: the iterator it
// reads through keeps count, piece by piece, so an error's place can be named without the text.
// It also follows the text's strings (their quotes and escapes) to hold the reader to the bounds
// above.
class PayloadCursor {
 public:
  explicit PayloadCursor(PieceSource& source) : source_(source) {}

  // The end as the reader sees it: also where the text went past a bound.
  bool at_end() { return stopped_ || source_at_end(); }
  char current() const { return piece_[at_]; }
  void advance() {
    const char c = piece_[at_++];
    if (in_string_)
      follow_string(c);
    else
      follow_outside(c);
  }

  // The line of what was read last (from 1) and the characters read on it.
  std::pair<std::size_t, std::size_t> place() const {
    const std::string_view read = piece_.substr(0, at_);
    const std::size_t line = 1 + lines_before_ + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t offset = piece_start_ + at_;
    if (const std::size_t newline = read.rfind('\n'); newline != read.npos) return {line, at_ - newline - 1};
    if (last_newline_) return {line, offset - *last_newline_ - 1};
    return {line, offset};
  }

  // The decompressor's error, once a piece could not be read.
  const std::optional<std::string>& error() const { return error_; }
  // Why the reader was given no more of the text, with the place, when it ran on past a bound.
  const std::optional<std::string>& overrun() const { return overrun_; }
  // Whether the string read last was longer than kMaxTextBytes (and cut short).
  bool string_cut() const { return string_cut_; }

  // Reads what is left, so that a damage of the member past the place the reader stopped at is
  // still found.
  Result<void> read_to_end() {
    while (!source_at_end()) at_ = piece_.size();
    if (error_) return fail(*error_);
    return {};
  }

 private:
  bool source_at_end() {
    while (at_ == piece_.size()) {
      if (ended_) return true;
      pull();
    }
    return false;
  }

  void follow_outside(char c) {
    const bool digit = c >= '0' && c <= '9';
    const bool number_begins = !in_number_ && (digit || c == '-');
    in_number_ = number_begins || (in_number_ && (digit || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'));
    if (c == '"' || number_begins) stretch_ = 0;  // where the lexer starts a token afresh
    if (c == '"') {
      in_string_ = true;
      string_bytes_ = 0;
      string_cut_ = false;
      return;
    }
    if (++stretch_ > kMaxStretchBytes) {
      const auto [line, column] = place();
      overrun_ = fmt::format("more than {} bytes without a string or number beginning at line {} column {}",
                             kMaxStretchBytes, line, column);
      stopped_ = true;
    }
  }

  // The text's length is that of its own UTF-8 bytes, an escape counting as what it stands for, so
  // that the bound is the one the catalogue's saves keep to whatever the writer escaped.
  void follow_string(char c) {
    if (escape_left_ != 0) {
      if (escape_left_ == kEscapeBegun) {
        escape_left_ = c == 'u' ? 4 : 0;
        code_unit_ = 0;
        after_high_surrogate_ = false;
        if (escape_left_ == 0) ++string_bytes_;
      } else {
        code_unit_ = code_unit_ * 16 + hex_value(c);
        if (--escape_left_ == 0) {
          after_high_surrogate_ = code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF;
          // Each half of a surrogate pair stands for two of its character's four bytes.
          const bool surrogate = code_unit_ >= 0xD800 && code_unit_ <= 0xDFFF;
          string_bytes_ += code_unit_ < 0x80 ? 1 : code_unit_ < 0x800 || surrogate ? 2 : 3;
        }
      }
      // A text of escapes alone must be cut as well, once an escape is whole.
      if (escape_left_ == 0) check_length();
      return;
    }
    if (c == '\\') {
      escape_left_ = kEscapeBegun;
      return;
    }
    if (c == '"') {
      in_string_ = false;
      return;
    }
    ++string_bytes_;
    after_high_surrogate_ = false;
    check_length();
  }

  // A text as long as the bound is whole if it ends here; one past it is too long wherever it ends.
  void check_length() {
    if (string_bytes_ >= kMaxTextBytes) cut_string(string_bytes_ > kMaxTextBytes);
  }

  // Skips the rest of the string up to its closing quote, at a place where what the reader has
  // of it is still a whole text: not inside an escape, a character's UTF-8 bytes or a surrogate
  // pair. The reader then reads a shorter string, and is told so. A text already past the bound
  // at its closing quote is told so with nothing skipped.
  void cut_string(bool past_bound) {
    if (after_high_surrogate_ || source_at_end() || (static_cast<unsigned char>(current()) & 0xC0) == 0x80) return;
    if (current() == '"') {
      if (past_bound) string_cut_ = true;
      return;
    }
    bool escaped = false;
    while (!source_at_end()) {
      const char c = current();
      if (c == '"' && !escaped) break;
      escaped = !escaped && c == '\\';
      ++at_;
    }
    string_cut_ = true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // not an escape the reader takes: it stops there itself
  }

  void pull() {
    lines_before_ += static_cast<std::size_t>(std::count(piece_.begin(), piece_.end(), '\n'));
    if (const std::size_t newline = piece_.rfind('\n'); newline != piece_.npos) last_newline_ = piece_start_ + newline;
    piece_start_ += piece_.size();
    piece_ = {};
    at_ = 0;
    auto next = source_.next();
    if (!next) error_ = std::move(next).error();
    if (!next || next->empty()) {
      ended_ = true;
      return;
    }
    piece_ = *next;
  }

  static constexpr int kEscapeBegun = -1;

  PieceSource& source_;
  std::string_view piece_;
  std::size_t at_ = 0;
  std::size_t piece_start_ = 0;  // characters before the piece
  std::size_t lines_before_ = 0;  // line feeds before the piece
  std::optional<std::size_t> last_newline_;  // offset of the last line feed before the piece
  bool ended_ = false;
  std::optional<std::string> error_;

  bool in_string_ = false;
  int escape_left_ = 0;  // kEscapeBegun after a backslash, then the hex digits of \u still to come
  unsigned code_unit_ = 0;
  bool after_high_surrogate_ = false;  // which must be followed by its low half
  std::size_t string_bytes_ = 0;
  bool string_cut_ = false;
  bool in_number_ = false;
  std::size_t stretch_ = 0;  // read outside strings since the last string or number began
  bool stopped_ = false;
  std::optional<std::string> overrun_;
};

// The reader's input: every copy reads through the one cursor; a default one is the end.
class CursorIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CursorIterator() = default;
  explicit CursorIterator(PayloadCursor* cursor) : cursor_(cursor) {}
  char operator*() const { return cursor_->current(); }
  CursorIterator& operator++() {
    cursor_->advance();
    return *this;
  }
  CursorIterator operator++(int) {
    CursorIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CursorIterator& other) const { return at_end() == other.at_end(); }

 private:
  bool at_end() const { return cursor_ == nullptr || cursor_->at_end(); }
  PayloadCursor* cursor_ = nullptr;
};

// A text quoted in the reader's messages as JSON would write it.
std::string json_quoted(std::string_view text) {
  std::string out;
  bridge::append_json_string(out, text);
  return out;
}

// A value as a note shows it: its start, as the file writes it.
constexpr std::size_t kShownBytes = 32;
std::string shown_as_written(std::string_view text) { return util::excerpt(text, kShownBytes); }

class PayloadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `sinks`: where the elements of `servers` and of `groups` go (an empty one: nowhere).
  PayloadReader(const PayloadCursor& cursor, std::array<ElementSink, 2> sinks)
      : cursor_(cursor), sinks_(std::move(sinks)) {}

  const std::string& error() const { return error_; }
  bool stopped_by_sink() const { return stopped_by_sink_; }

  bool null() override {
    return on_scalar([] { return std::string("null"); }, [] { return std::string("null"); }, nullptr);
  }
  bool boolean(bool v) override {
    auto shown = [v] { return std::string(v ? "true" : "false"); };
    Element::Value value(Element::Other{shown()});
    return on_scalar([v] { return fmt::format("boolean `{}`", v); }, shown, &value);
  }
  bool number_integer(number_integer_t v) override {
    Element::Value value(static_cast<std::int64_t>(v));
    return on_scalar([v] { return fmt::format("integer `{}`", v); }, [v] { return std::to_string(v); }, &value);
  }
  bool number_unsigned(number_unsigned_t v) override {
    auto describe = [v] { return fmt::format("integer `{}`", v); };
    auto shown = [v] { return std::to_string(v); };
    Element::Value value = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? Element::Value(Element::Other{shown(), true})
                               : Element::Value(static_cast<std::int64_t>(v));
    return on_scalar(describe, shown, &value);
  }
  bool number_float(number_float_t v, const string_t& written) override {
    auto shown = [&written] { return shown_as_written(written); };
    Element::Value value(Element::Other{shown()});
    return on_scalar([v] { return "floating point `" + bridge::format_double(v) + "`"; }, shown, &value);
  }
  bool string(string_t& v) override {
    if (depth_ == 3 && in_element_ && !field_.empty() && cursor_.string_cut()) {
      element_.set_overlong(field_);
      return true;
    }
    // Described before it is moved: only the root, a member's value and an element need that.
    std::string described = depth_ <= 1 ? "string " + json_quoted(v) : std::string();
    std::string shown = depth_ == 2 ? shown_text(v) : std::string();
    Element::Value value(std::move(v));
    return on_scalar([&] { return described; }, [&] { return shown; }, &value);
  }
  bool binary(binary_t&) override { return stop("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (depth_ == 1 && current_ != kNoMember) return stop(member_not_array("map"));
    if (depth_ == 2 && !count_element()) return false;
    if (depth_ == 2 && collecting()) {
      element_.clear();
      in_element_ = true;
    }
    if (depth_ == 3 && in_element_ && !field_.empty()) element_.set(field_, Element::Other{"{…}"});
    return open();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return stop("invalid type: sequence, expected struct ExportPayload");
    if (depth_ == 2 && !count_element()) return false;
    if (depth_ == 2 && collecting()) {
      element_.clear();
      element_.set_not_object("[…]");
      if (!deliver()) return false;
    }
    if (depth_ == 3 && in_element_ && !field_.empty()) element_.set(field_, Element::Other{"[…]"});
    return open();
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 0) {
      for (std::size_t m = 0; m < kPayloadMembers.size(); ++m)
        if (!seen_[m]) return stop(fmt::format("missing field `{}`", kPayloadMembers[m]));
    }
    if (depth_ == 2 && in_element_) {
      in_element_ = false;
      return deliver();
    }
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      const auto it = std::find(kPayloadMembers.begin(), kPayloadMembers.end(), name);
      current_ = static_cast<std::size_t>(it - kPayloadMembers.begin());
      if (current_ != kNoMember) {
        if (seen_[current_]) return stop(fmt::format("duplicate field `{}`", name));
        seen_[current_] = true;
      }
      wanted_ = current_ == kServers ? std::span<const std::string_view>(kImportedServerFields)
                : current_ == kGroups ? std::span<const std::string_view>(kImportedGroupFields)
                                      : std::span<const std::string_view>();
    } else if (depth_ == 3 && in_element_) {
      const auto it = std::find(wanted_.begin(), wanted_.end(), name);
      field_ = it == wanted_.end() ? std::string_view() : *it;
      element_.forget(field_);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann's text carries its own position; drop only its "[json.exception…] " tag.
    std::string_view what = e.what();
    if (const auto tag_end = what.find("] "); what.starts_with("[json.exception") && tag_end != what.npos)
      what.remove_prefix(tag_end + 2);
    error_ = std::string(what);
    return false;
  }

 private:
  bool collecting() const { return current_ < sinks_.size() && sinks_[current_]; }

  // `describe` names the value in the reader's errors, `show` in a note on an element that is this
  // value instead of an object; `readable` is the value as an element keeps it (taken from), or
  // null for one it keeps as absent.
  template <class Describe, class Show>
  bool on_scalar(const Describe& describe, const Show& show, Element::Value* readable) {
    if (depth_ == 0) return stop("invalid type: " + describe() + ", expected struct ExportPayload");
    if (depth_ == 1 && current_ != kNoMember) return stop(member_not_array(describe()));
    if (depth_ == 2 && !count_element()) return false;
    if (depth_ == 2 && collecting()) {
      element_.clear();
      element_.set_not_object(show());
      return deliver();
    }
    if (depth_ == 3 && in_element_ && !field_.empty() && readable) element_.set(field_, std::move(*readable));
    return true;
  }

  bool count_element() {
    if (current_ != kServers && current_ != kGroups) return true;
    if (++merged_elements_ <= kMaxImportElements) return true;
    return stop(fmt::format("too many groups and servers: at most {} can be imported", kMaxImportElements));
  }

  bool open() {
    if (++depth_ > kMaxPayloadDepth) return stop("recursion limit exceeded");
    return true;
  }

  bool deliver() {
    if (sinks_[current_](element_)) return true;
    stopped_by_sink_ = true;
    return false;
  }

  std::string member_not_array(std::string_view found) const {
    return fmt::format("invalid type: {}, expected a sequence", found);
  }

  // Adds the place the reader had reached, as "at line L column C" (both from 1).
  bool stop(std::string message) {
    const auto [line, column] = cursor_.place();
    error_ = fmt::format("{} at line {} column {}", message, line, column);
    return false;
  }

  const PayloadCursor& cursor_;
  const std::array<ElementSink, 2> sinks_;  // by kServers and kGroups
  std::span<const std::string_view> wanted_;  // of the member being read

  int depth_ = 0;
  std::array<bool, kPayloadMembers.size()> seen_{};
  std::size_t current_ = kNoMember;
  bool in_element_ = false;
  std::size_t merged_elements_ = 0;
  std::string_view field_;
  Element element_;
  std::string error_;
  bool stopped_by_sink_ = false;
};

// One walk over the payload. Error: the decompressor's text, else the reader's or the bound's the
// text ran past (a sink that stops the walk keeps its own).
Result<void> walk_payload_text(const PayloadText& payload, std::array<ElementSink, 2> sinks) {
  PieceSource source(payload);
  PayloadCursor cursor(source);
  PayloadReader reader(cursor, std::move(sinks));
  const bool ok = nlohmann::json::sax_parse(CursorIterator(&cursor), CursorIterator(), &reader,
                                            nlohmann::json::input_format_t::json, true, false);
  // A member that does not inflate is the file's first fault, wherever the damage lies: the text
  // read from it so far means nothing.
  if (cursor.error()) return fail(*cursor.error());
  if (cursor.overrun()) {
    PELORN_TRY(cursor.read_to_end());
    return fail(*cursor.overrun());
  }
  if (ok || reader.stopped_by_sink()) return {};
  PELORN_TRY(cursor.read_to_end());
  return fail(reader.error().empty() ? std::string("invalid JSON") : reader.error());
}

}  // namespace

std::string shown_text(std::string_view text) {
  if (text.size() <= kShownBytes) return json_quoted(text);
  return json_quoted(util::utf8_prefix(text, kShownBytes)) + "…";
}

Result<void> walk_payload(const PayloadText& payload, PayloadArray collect, const ElementSink& sink) {
  switch (collect) {
    case PayloadArray::Servers:
      return walk_payload_text(payload, {sink, ElementSink()});
    case PayloadArray::Groups:
      return walk_payload_text(payload, {ElementSink(), sink});
    case PayloadArray::None:
      break;
  }
  return walk_payload_text(payload, {ElementSink(), ElementSink()});
}

Result<void> walk_payload(const PayloadText& payload, const ElementSink& servers, const ElementSink& groups) {
  return walk_payload_text(payload, {ElementSink(servers), ElementSink(groups)});
}

}  // namespace pelorn::storage
