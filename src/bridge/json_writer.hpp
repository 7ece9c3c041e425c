#pragma once
// Compact JSON written straight into one string: records field by field in declaration order,
// optional fields as null, texts as UTF-8 with only quote, backslash and control characters escaped.
// A record type T is written by a free function `void write_json(JsonWriter&, const T&)` found by ADL.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorn::bridge {

class JsonWriter;

template <class T>
concept JsonRecord = requires(JsonWriter& w, const T& t) { write_json(w, t); };

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(double v);  // shortest round-trip form; NaN and infinities as null
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  JsonWriter& value(I v) {
    if constexpr (std::is_signed_v<I>)
      return write_signed(static_cast<long long>(v));
    else
      return write_unsigned(static_cast<unsigned long long>(v));
  }
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  template <class T>
  JsonWriter& value(const std::vector<T>& list) {
    begin_array();
    for (const auto& item : list) value(item);
    return end_array();
  }
  template <JsonRecord T>
  JsonWriter& value(const T& record) {
    write_json(*this, record);
    return *this;
  }
  // A complete JSON text written as it is (e.g. a payload built elsewhere).
  JsonWriter& raw(std::string_view json);

  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }
  // Lets go of the text written so far, once the caller handed it on: what is written next goes on
  // with the same JSON text.
  void clear_text() { out_.clear(); }

 private:
  void separator();
  JsonWriter& write_signed(long long v);
  JsonWriter& write_unsigned(unsigned long long v);

  std::string out_;
  bool need_comma_ = false;
};

// The JSON text of one value: to_json_text(std::string("a")) == "\"a\"".
template <class T>
std::string to_json_text(const T& v) {
  JsonWriter w;
  w.value(v);
  return std::move(w).str();
}

// Escapes `s` as a JSON string literal (with quotes) onto `out`; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);
// The bytes as a JSON array of numbers: "[0,9,255]".
std::string byte_array_json(std::span<const std::uint8_t> bytes);
// The shortest decimal text that reads back as `v` ("0.7", "4.0", "1e300").
std::string format_double(double v);

}  // namespace pelorn::bridge
