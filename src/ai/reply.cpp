#include "ai/reply.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "bridge/args.hpp"
#include "util/http_error.hpp"

namespace pelorn::ai {

namespace {

// Replies are parsed with simdjson: the general JSON reader spends tens of milliseconds on an
// answer of a megabyte, longer than its transfer. simdjson refuses integers beyond 64 bits, which
// are valid JSON; such rare replies go to the general reader. Both refuse nesting deeper than this.
constexpr size_t kMaxDepth = bridge::kMaxJsonDepth;

// One step of an answer path: a member by name, or (no name) the first element of an array.
struct Step {
  std::string_view member;
};
constexpr Step kFirst{};

// Walks a parsed reply of either reader. A repeated member name means its last value.
struct SimdNode {
  simdjson::dom::element e;
  std::optional<SimdNode> first() const {
    simdjson::dom::array a;
    if (e.get_array().get(a) != simdjson::SUCCESS || a.size() == 0) return std::nullopt;
    return SimdNode{*a.begin()};
  }
  std::optional<SimdNode> member(std::string_view name) const {
    simdjson::dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
    std::optional<SimdNode> found;
    for (auto field : o)
      if (field.key == name) found = SimdNode{field.value};
    return found;
  }
  std::optional<std::string> text() const {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return std::string(s);
  }
};

struct TreeNode {
  const bridge::JValue* v;
  std::optional<TreeNode> first() const {
    if (v->kind != bridge::JValue::Kind::Array || v->items.empty()) return std::nullopt;
    return TreeNode{&v->items.front()};
  }
  std::optional<TreeNode> member(std::string_view name) const {
    if (!v->is_object()) return std::nullopt;
    const bridge::JValue* m = v->find(name);
    if (!m) return std::nullopt;
    return TreeNode{m};
  }
  std::optional<std::string> text() const {
    if (v->kind != bridge::JValue::Kind::String) return std::nullopt;
    return v->string;
  }
};

template <class Node>
std::optional<std::string> text_at(const Node& root, std::initializer_list<Step> path) {
  std::optional<Node> at = root;
  for (const Step& step : path) {
    at = step.member.empty() ? at->first() : at->member(step.member);
    if (!at) return std::nullopt;
  }
  return at->text();
}

template <class Node>
std::optional<std::string> answer_at(RequestStyle style, const Node& reply) {
  switch (style) {
    case RequestStyle::ChatCompletions:
    case RequestStyle::LocalEngine:
      return text_at(reply, {{"choices"}, kFirst, {"message"}, {"content"}});
    case RequestStyle::Messages:
      return text_at(reply, {{"content"}, kFirst, {"text"}});
    case RequestStyle::GenerateContent:
      return text_at(reply, {{"candidates"}, kFirst, {"content"}, {"parts"}, kFirst, {"text"}});
    case RequestStyle::Generate:
      break;
  }
  return text_at(reply, {{"response"}});
}

// The reply of a parsed body (nullptr: not JSON).
template <class Node>
Result<std::string> read_parsed(RequestStyle style, long status, const Node* reply, std::string_view shown_url) {
  if (status < 200 || status > 299) {
    if (reply) {
      if (auto message = text_at(*reply, {{"error"}, {"message"}})) return fail(std::move(*message));
      if (auto error = text_at(*reply, {{"error"}})) return fail(std::move(*error));
    }
    return fail(fmt::format("HTTP status {} for url ({})", status, shown_url));
  }
  if (!reply) return fail(util::http::HttpError::decode().text());
  if (style != RequestStyle::Generate) {
    if (auto message = text_at(*reply, {{"error"}, {"message"}})) return fail(std::move(*message));
  }
  return answer_at(style, *reply).value_or(std::string());
}

}  // namespace

Result<std::string> read_reply(RequestStyle style, long status, std::string_view body, std::string_view shown_url) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto error = parser.allocate(std::max<size_t>(body.size(), 1), kMaxDepth);
  if (!error) error = parser.parse(body.data(), body.size()).get(root);
  if (!error) {
    const SimdNode node{root};
    return read_parsed(style, status, &node, shown_url);
  }
  if (error == simdjson::NUMBER_ERROR) {
    if (auto tree = bridge::parse_json(body)) {
      const TreeNode node{&*tree};
      return read_parsed(style, status, &node, shown_url);
    }
  }
  return read_parsed<SimdNode>(style, status, nullptr, shown_url);
}

}  // namespace pelorn::ai
