#pragma once
// Decoding of command arguments. The page sends one JSON object; each argument is taken by its
// camelCase key and decoded by its type, with the error texts the page sees. Objects keep every
// key in order, duplicates included, so records can refuse a repeated field.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace pelorn::bridge {

struct JValue;

// The elements of a JSON array. File contents and terminal input arrive as arrays of byte values,
// where a tree node per element (over a hundred bytes each) would turn a 24 MiB font into gigabytes:
// an array whose elements are all integers 0 to 255 keeps them one byte each, and reading it
// gives the same integer values.
class JArray {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = JValue;
    using difference_type = std::ptrdiff_t;
    using pointer = const JValue*;
    using reference = const JValue&;
    const_iterator() = default;
    const_iterator(const JArray* array, size_t index) : array_(array), index_(index) {}
    reference operator*() const;
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++index_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const JArray* array_ = nullptr;
    size_t index_ = 0;
  };

  size_t size() const;
  bool empty() const { return size() == 0; }
  const JValue& operator[](size_t i) const;
  const JValue& front() const { return (*this)[0]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // The elements as byte values when every one is an integer 0 to 255 (an empty array too).
  const std::vector<uint8_t>* bytes() const { return compact_ ? &bytes_ : nullptr; }
  std::vector<uint8_t>* bytes() { return compact_ ? &bytes_ : nullptr; }

  // Appends `v` and returns where it is kept; nullptr when it went into the compact form.
  JValue* push_back(JValue&& v);
  // An array of these byte values.
  static JArray of_bytes(std::vector<uint8_t> bytes);

 private:
  std::vector<JValue> values_;
  std::vector<uint8_t> bytes_;
  bool compact_ = true;
};

struct JValue {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;     // Kind::Int (negative integers)
  uint64_t uint_value = 0;   // Kind::Uint (non-negative integers)
  double float_value = 0;    // Kind::Float (a fraction, an exponent, or beyond 64 bits)
  std::string string;
  JArray items;
  struct Member;  // {first: key, second: value}; a named struct so the type can refer to itself
  std::vector<Member> members;

  bool is_object() const { return kind == Kind::Object; }
  // The value under `key`; with a repeated key, the last one (as a JSON object would read).
  const JValue* find(std::string_view key) const;
  JValue* find(std::string_view key) { return const_cast<JValue*>(std::as_const(*this).find(key)); }
};

struct JValue::Member {
  std::string first;
  JValue second;
};

inline size_t JArray::size() const { return compact_ ? bytes_.size() : values_.size(); }
inline JArray::const_iterator::reference JArray::const_iterator::operator*() const { return (*array_)[index_]; }

// Byte arrays the page's client sent beside the JSON text of a call, already decoded; the text
// stands for the i-th one with the object {"$bytes": i}.
using PackedBytes = std::vector<std::vector<uint8_t>>;

// Parses one JSON text. Nesting deeper than kMaxDepth is refused, so hostile input cannot exhaust the stack.
// Each {"$bytes": i} with a packed array i becomes that array of byte values (each one used once).
inline constexpr int kMaxJsonDepth = 128;
Result<JValue> parse_json(std::string_view text, PackedBytes packed = {});

// How an unexpected value is named in decoder messages: "null", "boolean `true`",
// "integer `5`", "floating point `80.5`", "string \"80\"", "sequence", "map".
std::string describe_unexpected(const JValue& v);
std::string invalid_type(const JValue& v, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(const JValue& v, std::string_view expected);  // "invalid value: {}, expected {}"

// Decode<T>::from(value) gives the T or the decoder's message (without the "invalid args" frame).
template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  static Result<std::string> from(const JValue& v);
};
template <>
struct Decode<bool> {
  static Result<bool> from(const JValue& v);
};
template <>
struct Decode<double> {
  static Result<double> from(const JValue& v);
};
template <>
struct Decode<uint8_t> {
  static Result<uint8_t> from(const JValue& v);
};
template <>
struct Decode<uint16_t> {
  static Result<uint16_t> from(const JValue& v);
};
template <>
struct Decode<uint32_t> {
  static Result<uint32_t> from(const JValue& v);
};
template <>
struct Decode<int32_t> {
  static Result<int32_t> from(const JValue& v);
};
template <>
struct Decode<int64_t> {
  static Result<int64_t> from(const JValue& v);
};
template <>
struct Decode<uint64_t> {
  static Result<uint64_t> from(const JValue& v);
};
template <class T>
struct Decode<std::optional<T>> {
  static Result<std::optional<T>> from(const JValue& v) {
    if (v.kind == JValue::Kind::Null) return std::optional<T>{};
    auto r = Decode<T>::from(v);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(r).value());
  }
};
namespace detail {
template <class T>
Result<std::vector<T>> decode_list(const JValue& v) {
  if (v.kind != JValue::Kind::Array) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = Decode<T>::from(item);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}
}  // namespace detail

// Lists.
template <class T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> from(const JValue& v) { return detail::decode_list<T>(v); }
};
// Byte contents (an array of integers 0 to 255), taken whole from the array's compact form.
template <>
struct Decode<std::vector<uint8_t>> {
  static Result<std::vector<uint8_t>> from(const JValue& v);
};

// An enumeration read from one of its variant texts:
// "unknown variant `x`, expected `password` or `key`" / "expected one of `a`, `b`, `c`".
Result<size_t> decode_variant(const JValue& v, std::initializer_list<std::string_view> variants);

// ---- records ----------------------------------------------------------------------------------
// A record is read from an object (keys by exact name, unknown keys ignored, a repeated key
// refused) or from an array of its field values in declaration order.
//
//   template <> struct Decode<GroupInput> {
//     static Result<GroupInput> from(const JValue& v) {
//       return read_record<GroupInput>(v, "GroupInput",
//           required("name", &GroupInput::name),
//           with_default("color", &GroupInput::color, std::string("#6366f1")),
//           optional_field("parentId", &GroupInput::parent_id));
//     }
//   };
template <class R, class M>
struct FieldSpec {
  enum class Presence { Required, Default, Optional };
  std::string_view key;
  M R::*member;
  Presence presence;
  M fallback{};
};

template <class R, class M>
FieldSpec<R, M> required(std::string_view key, M R::*member) {
  return {key, member, FieldSpec<R, M>::Presence::Required, {}};
}
template <class R, class M, class D>
FieldSpec<R, M> with_default(std::string_view key, M R::*member, D&& fallback) {
  return {key, member, FieldSpec<R, M>::Presence::Default, M(std::forward<D>(fallback))};
}
template <class R, class M>
FieldSpec<R, std::optional<M>> optional_field(std::string_view key, std::optional<M> R::*member) {
  return {key, member, FieldSpec<R, std::optional<M>>::Presence::Optional, std::nullopt};
}

namespace detail {
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length_struct(size_t position, std::string_view record, size_t fields);
std::string invalid_length_fewer(size_t length);
std::string invalid_type_struct(const JValue& v, std::string_view record);

template <class R, class M>
Result<void> read_field(R& out, const FieldSpec<R, M>& spec, const JValue& v) {
  auto r = Decode<M>::from(v);
  if (!r) return fail(std::move(r).error());
  out.*(spec.member) = std::move(r).value();
  return {};
}
template <class R, class M>
Result<void> fill_absent(R& out, const FieldSpec<R, M>& spec) {
  using P = typename FieldSpec<R, M>::Presence;
  if (spec.presence == P::Required) return fail(missing_field(spec.key));
  out.*(spec.member) = spec.fallback;
  return {};
}
}  // namespace detail

template <class R, class... Specs>
Result<R> read_record(const JValue& v, std::string_view name, const Specs&... specs) {
  constexpr size_t kFields = sizeof...(Specs);
  R out{};
  if (v.kind == JValue::Kind::Object) {
    bool seen[kFields == 0 ? 1 : kFields] = {};
    for (const auto& member : v.members) {
      const std::string& key = member.first;
      const JValue& value = member.second;
      std::optional<std::string> error;
      size_t index = 0;
      bool matched = false;
      auto try_one = [&](const auto& spec) {
        if (!matched && !error && spec.key == key) {
          matched = true;
          if (seen[index]) {
            error = detail::duplicate_field(key);
          } else {
            seen[index] = true;
            auto r = detail::read_field(out, spec, value);
            if (!r) error = std::move(r).error();
          }
        }
        ++index;
      };
      (try_one(specs), ...);
      if (error) return fail(std::move(*error));
    }
    std::optional<std::string> error;
    size_t index = 0;
    auto settle = [&](const auto& spec) {
      if (!error && !seen[index]) {
        auto r = detail::fill_absent(out, spec);
        if (!r) error = std::move(r).error();
      }
      ++index;
    };
    (settle(specs), ...);
    if (error) return fail(std::move(*error));
    return out;
  }
  if (v.kind == JValue::Kind::Array) {
    std::optional<std::string> error;
    size_t index = 0;
    auto take = [&](const auto& spec) {
      if (error) return;
      using P = typename std::decay_t<decltype(spec)>::Presence;
      if (index < v.items.size()) {
        auto r = detail::read_field(out, spec, v.items[index]);
        if (!r) error = std::move(r).error();
      } else if (spec.presence == P::Default) {
        out.*(spec.member) = spec.fallback;
      } else {
        error = detail::invalid_length_struct(index, name, kFields);
      }
      ++index;
    };
    (take(specs), ...);
    if (error) return fail(std::move(*error));
    if (v.items.size() > kFields) return fail(detail::invalid_length_fewer(v.items.size()));
    return out;
  }
  return fail(detail::invalid_type_struct(v, name));
}

// ---- command arguments ------------------------------------------------------------------------
// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Takes argument `key` of `command` from the call's arguments. A key that is absent (or arguments
// that are no object) is none for an optional type and "missing required key" otherwise.
template <class T>
Result<T> take_arg(const JValue& args, std::string_view command, std::string_view key) {
  const JValue* v = args.is_object() ? args.find(key) : nullptr;
  if (!v) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      std::string detail = "command ";
      detail.append(command).append(" missing required key ").append(key);
      return fail(invalid_args(key, command, detail));
    }
  }
  auto r = Decode<T>::from(*v);
  if (!r) return fail(invalid_args(key, command, r.error()));
  return std::move(r).value();
}

// As take_arg, for arguments that are read once and then dropped: byte contents are moved out of
// `args` rather than copied, so a font file is not held twice while its command runs.
template <class T>
Result<T> consume_arg(JValue& args, std::string_view command, std::string_view key) {
  if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    JValue* v = args.is_object() ? args.find(key) : nullptr;
    if (v && v->kind == JValue::Kind::Array) {
      if (auto* bytes = v->items.bytes()) return std::move(*bytes);
    }
  }
  return take_arg<T>(std::as_const(args), command, key);
}

}  // namespace pelorn::bridge
