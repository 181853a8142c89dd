#pragma once
// Strict JSON: a document tree that keeps every member (duplicates included) and
// the exact kind of every number, typed readers over it, and a writer with the
// compact and the two-blank pretty layout.
#include "pursewarden/result.hpp"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pursewarden::json {

inline constexpr std::size_t max_depth = 128;

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
using JsonResult = Result<T, Error>;
using Status = Result<void, Error>;

class Value {
 public:
  enum class Type { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_string() const { return type_ == Type::String; }

  bool as_bool() const { return bool_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::int64_t as_negative() const { return negative_; }
  double as_float() const { return float_; }
  const std::string& as_string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // serde-like description for type errors: `string "x"`, `integer `-1``, `map`...
  std::string unexpected() const;

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_number(std::uint64_t v);
  static Value negative_number(std::int64_t v);
  static Value float_number(double v);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  std::vector<Value>& mutable_items() { return items_; }
  std::vector<Member>& mutable_members() { return members_; }

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t negative_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses one whole document: only JSON whitespace may follow the value. Invalid UTF-8,
// a byte order mark and nesting deeper than `max_depth` are refused.
JsonResult<Value> parse(std::string_view text);
// The same from a stream, read to its end; a read failure is an error too.
JsonResult<Value> parse(std::istream& in);

// Errors in the manner of the record readers.
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected);
Error unknown_variant(std::string_view name, std::string_view expected);
Error custom(std::string message);

// Readers of plain values.
JsonResult<std::uint64_t> read_u64(const Value& v);
JsonResult<std::int64_t> read_i64(const Value& v);
JsonResult<bool> read_bool(const Value& v);
JsonResult<std::string> read_string(const Value& v);
JsonResult<std::filesystem::path> read_path(const Value& v);

// A field of a record while its object is read: present at most once.
template <class T>
struct Slot {
  std::optional<T> value;
  bool seen() const { return value.has_value(); }
};

// Reads `v` with `reader` into `slot`, refusing a second occurrence of `key`.
template <class T, class F>
Status take(Slot<T>& slot, const Value& v, std::string_view key, F&& reader) {
  if (slot.seen()) return fail(duplicate_field(key));
  auto r = reader(v);
  if (!r) return fail(std::move(r).error());
  slot.value.emplace(std::move(r).value());
  return {};
}

// Reads an optional value: null gives none.
template <class F>
auto read_optional(const Value& v, F&& reader) -> JsonResult<std::optional<typename decltype(reader(v))::value_type>> {
  using T = typename decltype(reader(v))::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = reader(v);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}

template <class F>
auto read_list(const Value& v, F&& reader) -> JsonResult<std::vector<typename decltype(reader(v))::value_type>> {
  using T = typename decltype(reader(v))::value_type;
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto r = reader(item);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

template <class T>
JsonResult<T> required(Slot<T>& slot, std::string_view key) {
  if (!slot.seen()) return fail(missing_field(key));
  return std::move(*slot.value);
}

// Writes JSON in the compact layout or the pretty layout (two blanks per level).
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(std::uint64_t v);
  Writer& value(std::int64_t v);
  Writer& value(int v) { return value(static_cast<std::int64_t>(v)); }
  Writer& value(unsigned v) { return value(static_cast<std::uint64_t>(v)); }
  Writer& value(long long v) { return value(static_cast<std::int64_t>(v)); }
  Writer& value(unsigned long long v) { return value(static_cast<std::uint64_t>(v)); }
  Writer& value(bool v);
  Writer& null();
  Writer& path(const std::filesystem::path& p);
  // Inserts an already written JSON text as one value.
  Writer& raw(std::string_view json);
  template <class T, class F>
  Writer& optional(const std::optional<T>& v, F&& write) {
    if (v) write(*this, *v);
    else null();
    return *this;
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

  // False once a value could not be written exactly (a path that is not valid UTF-8,
  // which is then written lossy); the first such error.
  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  struct Frame {
    bool has_items = false;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

void write_string(std::string& out, std::string_view s);

}  // namespace pursewarden::json
