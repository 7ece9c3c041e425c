/*
 * Turns the JSON text of a call into a JValue tree and decodes values of that tree into C++ types,
 * with an error text when a value is refused. parse_json runs nlohmann's event parser over a
 * TreeBuilder, which grows the tree from the root while a stack of pointers tracks the open
 * containers. Arrays hold raw bytes until an element arrives that is not an integer from 0 to 255,
 * and a packed placeholder is swapped for its bytes when its object closes. The Decode functions
 * then read the finished tree without changing it, and invalid_args frames their messages with the
 * key and the command.
 */
#include "bridge/args.hpp"

#include <array>
#include <set>
#include <nlohmann/json.hpp>

#include "bridge/json_writer.hpp"

namespace pelorn::bridge {
namespace {

// Builds a JValue tree from the SAX events, keeping repeated keys and refusing deep nesting.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(PackedBytes packed) : packed_(std::move(packed)) {}

  // Holds a complete tree after sax_parse has returned true; on failure it may be partly built, so
  // parse_json then returns `error` instead.
  JValue root;
  std::string error;

  bool null() override { return put(JValue{}); }
  bool boolean(bool v) override {
    JValue j;
    j.kind = JValue::Kind::Bool;
    j.boolean = v;
    return put(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    JValue j;
    // The sign picks the kind, so the decoders can treat Int as strictly negative. The parser
    // reports "-0" through this signed event with the value 0, and it becomes Uint 0 like a plain
    // 0.
    if (v < 0) {
      j.kind = JValue::Kind::Int;
      j.int_value = v;
    } else {
      j.kind = JValue::Kind::Uint;
      j.uint_value = static_cast<uint64_t>(v);
    }
    return put(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JValue j;
    j.kind = JValue::Kind::Uint;
    j.uint_value = v;
    return put(std::move(j));
  }
  bool number_float(number_float_t v, const string_t&) override {
    JValue j;
    j.kind = JValue::Kind::Float;
    j.float_value = v;
    return put(std::move(j));
  }
  bool string(string_t& v) override {
    JValue j;
    j.kind = JValue::Kind::String;
    j.string = std::move(v);
    return put(std::move(j));
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    JValue j;
    j.kind = JValue::Kind::Object;
    return open(std::move(j));
  }
  bool key(string_t& k) override {
    // One slot is enough at any depth: place() uses up the key of a nested object when that object
    // opens, before the first inner key arrives here.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JValue j;
    j.kind = JValue::Kind::Array;
    return open(std::move(j));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Appends `v` to the innermost open container (or makes it the root) and returns where it went
  // (nullptr for a byte kept in an array's compact form).
  JValue* place(JValue&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JValue* top = stack_.back();
    // The result is nullptr just for a small integer, so open(), which places containers, gets a
    // real pointer to push on the stack.
    if (top->kind == JValue::Kind::Array) return top->items.push_back(std::move(v));
    top->members.push_back({std::move(pending_key_), std::move(v)});
    return &top->members.back().second;
  }
  bool put(JValue&& v) {
    place(std::move(v));
    return true;
  }
  bool open(JValue&& v) {
    // The check comes before the push: 128 containers may be open at once and the 129th is
    // refused. Returning false stops the parser, and the text in `error` is kept. Code that walks
    // the tree by recursion relies on this bound.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error = "JSON nested too deeply";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    // The parser reports ends in balance with starts, so the stack is not empty here. The
    // placeholder check has to wait for this point, as the number of members is not known earlier.
    JValue* closed = stack_.back();
    stack_.pop_back();
    if (closed->kind == JValue::Kind::Object) take_packed(*closed);
    return true;
  }

  // {"$bytes": i} stands for the i-th packed byte array.
  void take_packed(JValue& v) {
    // An object that fails one of these tests stays an ordinary object. With two packed arrays,
    // {"$bytes": 1} becomes the second one, while {"$bytes": 2} and {"$bytes": 1, "x": 0} are left
    // as they are.
    if (v.members.size() != 1 || v.members[0].first != kPackedKey) return;
    const JValue& index = v.members[0].second;
    if (index.kind != JValue::Kind::Uint || index.uint_value >= packed_.size() || taken_.contains(index.uint_value))
      return;
    // Recorded because the bytes are moved out below. A second placeholder with the same index
    // would otherwise turn into a moved-from array; instead it stays an object.
    taken_.insert(index.uint_value);
    // `index` refers into v.members, so it must be read before the members are cleared. The node
    // changes kind in place, and its parent needs no update.
    v.items = JArray::of_bytes(std::move(packed_[index.uint_value]));
    v.members.clear();
    v.kind = JValue::Kind::Array;
  }

  static constexpr std::string_view kPackedKey = "$bytes";
  PackedBytes packed_;
  std::set<uint64_t> taken_;

  // Pointers stay valid: a container's children are only appended to while it is the innermost
  // open one, and the containers above it are not touched until it is closed.
  std::vector<JValue*> stack_;
  std::string pending_key_;
};

std::string debug_quoted(std::string_view s) {
  // Debug-style quoting of a text as the decoder messages show it: "80", "a\"b".
  std::string out = "\"";
  // Works byte by byte: UTF-8 sequences and control characters other than those listed pass
  // through unchanged.
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(ch);
    }
  }
  out += "\"";
  return out;
}

// Wrong kind and wrong range give different messages: for u8, 256 and -1 are an invalid value,
// while a string or a Float is an invalid type. A Float is refused even when it is whole, such as
// 5.0. The cast comes after the range check, so it cannot cut off bits.
template <class T>
Result<T> unsigned_in_range(const JValue& v, std::string_view expected, uint64_t max) {
  switch (v.kind) {
    case JValue::Kind::Uint:
      if (v.uint_value > max) return fail(invalid_value(v, expected));
      return static_cast<T>(v.uint_value);
    case JValue::Kind::Int: return fail(invalid_value(v, expected));
    default: return fail(invalid_type(v, expected));
  }
}

template <class T>
Result<T> signed_in_range(const JValue& v, std::string_view expected, int64_t min, int64_t max) {
  switch (v.kind) {
    case JValue::Kind::Uint:
      // Compared as unsigned, because a Uint above INT64_MAX would turn negative if it were cast
      // first and could then pass as a small number. This needs `max` to be non-negative.
      if (v.uint_value > static_cast<uint64_t>(max)) return fail(invalid_value(v, expected));
      return static_cast<T>(v.uint_value);
    case JValue::Kind::Int:
      if (v.int_value < min || v.int_value > max) return fail(invalid_value(v, expected));
      return static_cast<T>(v.int_value);
    default: return fail(invalid_type(v, expected));
  }
}

// The elements of a compact array, as JValues: one immortal node per byte value.
const std::array<JValue, 256>& byte_values() {
  // Built once, on first use, and kept until the program ends, so a reference from
  // JArray::operator[] into this table does not depend on the array it was read from.
  static const std::array<JValue, 256> values = [] {
    std::array<JValue, 256> out;
    for (unsigned i = 0; i < out.size(); ++i) {
      out[i].kind = JValue::Kind::Uint;
      out[i].uint_value = i;
    }
    return out;
  }();
  return values;
}

}  // namespace

// There is no bounds check: `i` must be below size(), and front() needs a non-empty array.
const JValue& JArray::operator[](size_t i) const { return compact_ ? byte_values()[bytes_[i]] : values_[i]; }

// Starts compact and changes form at most once. For [1, 2, 300] the first two are stored as bytes;
// 300 does not fit, so 1 and 2 are copied to nodes and 300 follows them. Later small integers are
// then stored as nodes too. The returned pointer holds until the next push_back, which may move
// the nodes.
JValue* JArray::push_back(JValue&& v) {
  if (compact_) {
    if (v.kind == JValue::Kind::Uint && v.uint_value <= 0xFF) {
      bytes_.push_back(static_cast<uint8_t>(v.uint_value));
      return nullptr;
    }
    // Not all bytes after all: the elements so far become nodes of their own.
    values_.reserve(bytes_.size() + 1);
    for (uint8_t b : bytes_) values_.push_back(byte_values()[b]);
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<uint8_t>().swap(bytes_);
    compact_ = false;
  }
  values_.push_back(std::move(v));
  return &values_.back();
}

JArray JArray::of_bytes(std::vector<uint8_t> bytes) {
  JArray out;
  // `compact_` is true by default, so filling bytes_ is all that is needed.
  out.bytes_ = std::move(bytes);
  return out;
}

const JValue* JValue::find(std::string_view key) const {
  // Searches from the back so that the last of several equal keys wins: {"a": 1, "a": 2} gives 2
  // for "a".
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Result<JValue> parse_json(std::string_view text, PackedBytes packed) {
  TreeBuilder builder(std::move(packed));
  // The two flags ask for strict parsing, where text after the first JSON value is an error, and
  // for comments to be refused.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  // `error` is set by the parser's own report or by a handler that returned false; the fixed text
  // covers a failure that left none.
  if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

std::string describe_unexpected(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null: return "null";
    case JValue::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case JValue::Kind::Int: return "integer `" + std::to_string(v.int_value) + "`";
    case JValue::Kind::Uint: return "integer `" + std::to_string(v.uint_value) + "`";
    case JValue::Kind::Float: return "floating point `" + format_double(v.float_value) + "`";
    case JValue::Kind::String: return "string " + debug_quoted(v.string);
    case JValue::Kind::Array: return "sequence";
    case JValue::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const JValue& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const JValue& v, std::string_view expected) {
  return "invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

Result<std::string> Decode<std::string>::from(const JValue& v) {
  if (v.kind != JValue::Kind::String) return fail(invalid_type(v, "a string"));
  return v.string;
}

Result<std::vector<uint8_t>> Decode<std::vector<uint8_t>>::from(const JValue& v) {
  if (v.kind == JValue::Kind::Array) {
    // Copies the bytes in one go. An array without the compact form holds at least one element
    // outside 0 to 255, so decode_list below fails on it and its message describes the first such
    // element.
    if (const auto* bytes = v.items.bytes()) return *bytes;
  }
  return detail::decode_list<uint8_t>(v);
}

Result<bool> Decode<bool>::from(const JValue& v) {
  if (v.kind != JValue::Kind::Bool) return fail(invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<double> Decode<double>::from(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Float: return v.float_value;
    case JValue::Kind::Int: return static_cast<double>(v.int_value);
    // Integers are accepted as well as fractions, but above 2^53 a double cannot hold each of
    // them, so the result may be rounded.
    case JValue::Kind::Uint: return static_cast<double>(v.uint_value);
    default: return fail(invalid_type(v, "f64"));
  }
}

Result<uint8_t> Decode<uint8_t>::from(const JValue& v) { return unsigned_in_range<uint8_t>(v, "u8", 0xFF); }
Result<uint16_t> Decode<uint16_t>::from(const JValue& v) {
  return unsigned_in_range<uint16_t>(v, "u16", 0xFFFF);
}
Result<uint32_t> Decode<uint32_t>::from(const JValue& v) {
  return unsigned_in_range<uint32_t>(v, "u32", 0xFFFFFFFFull);
}
Result<uint64_t> Decode<uint64_t>::from(const JValue& v) {
  // With this maximum the upper check cannot fail, so among integers just the negative ones are
  // refused.
  return unsigned_in_range<uint64_t>(v, "u64", UINT64_MAX);
}
Result<int32_t> Decode<int32_t>::from(const JValue& v) {
  return signed_in_range<int32_t>(v, "i32", INT32_MIN, INT32_MAX);
}
Result<int64_t> Decode<int64_t>::from(const JValue& v) {
  return signed_in_range<int64_t>(v, "i64", INT64_MIN, INT64_MAX);
}

// Gives the position of the matching text in `variants`, so the caller's order decides what the
// number means. The match is exact, including case: with {"password", "key"}, "key" gives 1 and
// "Key" is an error that quotes it.
Result<size_t> decode_variant(const JValue& v, std::initializer_list<std::string_view> variants) {
  if (v.kind != JValue::Kind::String) return fail(invalid_type(v, "variant identifier"));
  size_t index = 0;
  for (auto name : variants) {
    if (v.string == name) return index;
    ++index;
  }
  std::string text = "unknown variant `" + v.string + "`, expected ";
  std::vector<std::string_view> names(variants);
  if (names.size() == 1) {
    text += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    text += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    text += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) text += ", ";
      text += "`" + std::string(names[i]) + "`";
    }
  }
  return fail(std::move(text));
}

namespace detail {
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
// read_record passes the index of the first field with no element, which equals the array's
// length: two values for a record of three required fields report length 2 and 3 elements.
std::string invalid_length_struct(size_t position, std::string_view record, size_t fields) {
  return "invalid length " + std::to_string(position) + ", expected struct " + std::string(record) + " with " +
         std::to_string(fields) + " elements";
}
std::string invalid_length_fewer(size_t length) {
  return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
}
std::string invalid_type_struct(const JValue& v, std::string_view record) {
  return invalid_type(v, "struct " + std::string(record));
}
}  // namespace detail

// `detail` is appended unchanged, so a decoder message reaches the page with its own wording after
// the frame.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return text;
}

}  // namespace pelorn::bridge
