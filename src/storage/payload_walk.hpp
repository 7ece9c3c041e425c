#pragma once
// One walk over a configuration payload's text (see config_export.hpp): its shape checked as the
// text streams by, and the elements of its groups or servers handed over one at a time, each
// reduced to the members the merge reads. Nothing of the text is kept behind the walk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "storage/config_export.hpp"
#include "util/result.hpp"

namespace pelorn::storage {

// The members of a group or server element that the merge reads. Nothing else of an element is
// kept, so an element's size in memory is bounded by these values' own text.
inline constexpr std::array<std::string_view, 6> kImportedGroupFields{"id",   "name",      "color",
                                                                      "icon", "parent_id", "sort_order"};
inline constexpr std::array<std::string_view, 14> kImportedServerFields{
    "id",       "name",     "host",       "port",     "username",    "auth_type", "password_enc",
    "key_path", "group_id", "sort_order", "proxy_id", "startup_cmd", "encoding",  "tags"};

// The array whose elements a walk hands over.
enum class PayloadArray { Servers, Groups, None };

// One element of `groups` or `servers`, reduced to its readable members: a text, or an integer
// within the signed 64-bit range. A member of any other kind (a fraction, a larger integer, a
// boolean, an array or object) is kept only as what a note calls it, and null as absent. A text is
// kept up to kMaxElementTextBytes of its own bytes (escapes read as what they stand for); a longer
// one marks the element as overlong. An element that is not an object has no members, and says
// what it is instead.
class Element {
 public:
  struct Other {
    std::string shown;     // as the file writes it, cut short
    bool integer = false;  // an integer beyond 64 bits
  };
  using Value = std::variant<std::string, std::int64_t, Other>;

  void clear() {
    members_.clear();
    overlong_ = {};
    not_object_.reset();
  }
  // A repeated member replaces the earlier one, as a JSON object would read.
  void forget(std::string_view name) {
    std::erase_if(members_, [&](const auto& m) { return m.first == name; });
  }
  void set(std::string_view name, Value value) { members_.emplace_back(name, std::move(value)); }
  // What its texts take, for keeping a batch of elements small.
  std::size_t text_bytes() const {
    std::size_t n = 0;
    for (const auto& [name, value] : members_)
      if (const auto* text = std::get_if<std::string>(&value)) n += text->size();
    return n;
  }

  // A text longer than the walk keeps: the member is absent, and the element is not to be merged.
  void set_overlong(std::string_view name) {
    forget(name);
    if (overlong_.empty()) overlong_ = name;
  }
  // The first such member, or empty.
  std::string_view overlong() const { return overlong_; }

  // The element is no object but `shown` ("1", "null", "[…]").
  void set_not_object(std::string shown) { not_object_ = std::move(shown); }
  const std::optional<std::string>& not_object() const { return not_object_; }

  const Value* member(std::string_view name) const {
    for (const auto& [n, v] : members_)
      if (n == name) return &v;
    return nullptr;
  }
  std::optional<std::string> text(std::string_view name) const {
    const Value* v = member(name);
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
  }
  std::optional<std::int64_t> integer(std::string_view name) const {
    const Value* v = member(name);
    if (!v || !std::holds_alternative<std::int64_t>(*v)) return std::nullopt;
    return std::get<std::int64_t>(*v);
  }

 private:
  std::vector<std::pair<std::string_view, Value>> members_;
  std::string_view overlong_;
  std::optional<std::string> not_object_;
};

// A text as a note quotes it: its start, as JSON writes it.
std::string shown_text(std::string_view text);

// Called with each element of the collected array; false stops the walk. The sink may take the
// element: the walk starts each one afresh.
using ElementSink = std::function<bool(Element&)>;

// Walks the whole text; `sink` is given each element of `collect`. Error: the decompressor's text,
// else the reader's, with its place ("missing field `servers` at line 1 column 42"); a sink that
// stops the walk ends it without one.
Result<void> walk_payload(const PayloadText& payload, PayloadArray collect, const ElementSink& sink);
// The same, each element of `servers` and of `groups` to its own sink, in the order of the text.
Result<void> walk_payload(const PayloadText& payload, const ElementSink& servers, const ElementSink& groups);

}  // namespace pelorn::storage
