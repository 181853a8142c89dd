/*
 * Parses JSON text into a Value tree and writes JSON text back out. parse first screens the raw
 * text for a byte order mark and NUL bytes. It then drives the nlohmann SAX parser with
 * TreeBuilder, which appends each event to the innermost open array or object and shortens library
 * error messages. The read_* helpers and the error constructors turn a Value into a typed result
 * or a message naming what was found and what was expected. Writer builds its output step by step:
 * inside an object each key must be followed by exactly one value, and every begin needs a
 * matching end.
 */
#include "pursewarden/json.hpp"

#include "pursewarden/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <istream>
#include <iterator>

namespace pursewarden::json {
namespace {

// Builds the document tree from parser events; refuses documents nested too deep.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // parse_impl reads root, error and too_deep after sax_parse returns; error stays empty unless a
  // callback recorded a message.
  Value root;
  std::string error;
  bool too_deep = false;

  bool null() override { return add(Value::null()); }
  bool boolean(bool v) override { return add(Value::boolean(v)); }
  bool number_integer(number_integer_t v) override {
    // Non-negative integers arrive as unsigned; a signed zero is "-0", which is no plain integer.
    if (v == 0) return add(Value::float_number(-0.0));
    return add(v > 0 ? Value::unsigned_number(static_cast<std::uint64_t>(v)) : Value::negative_number(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return add(Value::unsigned_number(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Value::float_number(v)); }
  bool string(string_t& v) override { return add(Value::string(std::move(v))); }
  // Binary values only come from the library's binary formats, never from input_format_t::json;
  // returning false stops the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::object({})); }
  bool key(string_t& k) override {
    // The key waits here until insert pairs it with the member's value, which the parser sends
    // next.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array({})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // position is the byte offset the library reports; the message is rewritten by describe and
    // the parse stops.
    error = describe(ex.what(), position);
    return false;
  }

  std::string_view text;

 private:
  // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
  // becomes "syntax error ... at line 1, column 5".
  static std::string describe(std::string_view what, std::size_t position) {
    auto at = what.find("parse error at ");
    if (at != std::string_view::npos) {
      auto where_start = at + std::string_view("parse error ").size();
      auto colon = what.find(": ", where_start);
      if (colon != std::string_view::npos)
        return std::string(what.substr(colon + 2)) + " " + std::string(what.substr(where_start, colon - where_start));
    }
    // "[json.exception.out_of_range.406] number overflow parsing '1e400'"
    auto bracket = what.find("] ");
    // Messages without a location lose their bracketed tag and get the byte position appended
    // instead.
    std::string detail = bracket == std::string_view::npos ? std::string(what) : std::string(what.substr(bracket + 2));
    return detail + " at byte " + std::to_string(position);
  }

  // Returns the stored value's address so open can push it. Pointers in stack_ stay valid because
  // only the innermost open container gains elements; any of its children that could move on
  // reallocation are already closed and off the stack. root is assigned only while no container is
  // open.
  Value* insert(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = stack_.back();
    if (parent->is_array()) {
      parent->mutable_items().push_back(std::move(v));
      return &parent->mutable_items().back();
    }
    parent->mutable_members().emplace_back(std::move(pending_key_), std::move(v));
    return &parent->mutable_members().back().second;
  }
  bool add(Value v) {
    insert(std::move(v));
    return true;
  }
  bool open(Value v) {
    // The depth is checked before insert, so a container that is too deep is never added, and
    // returning false aborts sax_parse.
    if (stack_.size() >= max_depth) {
      too_deep = true;
      error = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(insert(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
  std::string pending_key_;
};

std::string format_float(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e17) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

JsonResult<Value> parse_impl(std::string_view text, bool strict) {
  // The parser would skip a byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(Error{"expected value, found a byte order mark at line 1, column 1"});
  // The parser takes a NUL byte for the end of input; JSON text never holds one raw.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
    auto line_start = text.rfind('\n', nul);
    auto column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fail(Error{"invalid character NUL at line " + std::to_string(line) + ", column " + std::to_string(column)});
  }
  TreeBuilder builder;
  builder.text = text;
  // strict makes the parser require that the value ends the input.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, strict);
  if (!ok) {
    // A callback such as binary can stop the parse without a message, so a generic one is used.
    if (builder.error.empty()) builder.error = "invalid JSON";
    return fail(Error{builder.error});
  }
  return std::move(builder.root);
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}
Value Value::unsigned_number(std::uint64_t n) {
  Value v;
  v.type_ = Type::Unsigned;
  v.unsigned_ = n;
  return v;
}
Value Value::negative_number(std::int64_t n) {
  Value v;
  v.type_ = Type::Negative;
  v.negative_ = n;
  return v;
}
Value Value::float_number(double n) {
  Value v;
  v.type_ = Type::Float;
  v.float_ = n;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.string_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

// Describes a value for error messages, such as integer `42` or a quoted string; containers are
// named only as sequence or map.
std::string Value::unexpected() const {
  switch (type_) {
    case Type::Null: return "null";
    case Type::Bool: return std::string("boolean `") + (bool_ ? "true" : "false") + "`";
    case Type::Unsigned: return "integer `" + std::to_string(unsigned_) + "`";
    case Type::Negative: return "integer `" + std::to_string(negative_) + "`";
    case Type::Float: return "floating point `" + format_float(float_) + "`";
    case Type::String: return "string " + quote(string_);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

JsonResult<Value> parse(std::string_view text) {
  auto r = parse_impl(text, true);
  if (!r) {
    // Name trailing text the way the record readers' callers expect.
    auto& msg = r.error().message;
    if (msg.find("expected end of input") != std::string::npos) msg = "trailing characters: " + msg;
  }
  return r;
}

JsonResult<Value> parse(std::istream& in) {
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail(Error{"could not read the JSON input stream"});
  return parse(text);
}

Error missing_field(std::string_view key) { return Error{"missing field `" + std::string(key) + "`"}; }
Error duplicate_field(std::string_view key) { return Error{"duplicate field `" + std::string(key) + "`"}; }
Error invalid_type(const Value& v, std::string_view expected) {
  return Error{"invalid type: " + v.unexpected() + ", expected " + std::string(expected)};
}
Error invalid_value(const Value& v, std::string_view expected) {
  return Error{"invalid value: " + v.unexpected() + ", expected " + std::string(expected)};
}
Error invalid_length(std::size_t len, std::string_view expected) {
  return Error{"invalid length " + std::to_string(len) + ", expected " + std::string(expected)};
}
Error unknown_variant(std::string_view name, std::string_view expected) {
  return Error{"unknown variant `" + std::string(name) + "`, expected " + std::string(expected)};
}
Error custom(std::string message) { return Error{std::move(message)}; }

JsonResult<std::uint64_t> read_u64(const Value& v) {
  if (v.type() == Value::Type::Unsigned) return v.as_unsigned();
  // Negative integers have the right type but the wrong range, so they give invalid value. Floats,
  // including -0.0, and all other types give invalid type.
  if (v.type() == Value::Type::Negative) return fail(invalid_value(v, "u64"));
  return fail(invalid_type(v, "u64"));
}

JsonResult<std::int64_t> read_i64(const Value& v) {
  if (v.type() == Value::Type::Negative) return v.as_negative();
  if (v.type() == Value::Type::Unsigned) {
    // Values of 2^63 and above fit u64 but not i64, so they are an invalid value.
    if (v.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return fail(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  return fail(invalid_type(v, "i64"));
}

JsonResult<bool> read_bool(const Value& v) {
  if (v.type() == Value::Type::Bool) return v.as_bool();
  return fail(invalid_type(v, "a boolean"));
}

JsonResult<std::string> read_string(const Value& v) {
  if (v.is_string()) return v.as_string();
  return fail(invalid_type(v, "a string"));
}

JsonResult<std::filesystem::path> read_path(const Value& v) {
  if (v.is_string()) return std::filesystem::path(v.as_string());
  return fail(invalid_type(v, "path string"));
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.substr(start, i - start));
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
    start = i + 1;
  }
  out.append(s.substr(start));
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  // Two spaces per open container.
  out_.append(stack_.size() * 2, ' ');
}

// After a key, the value follows on the same line with no comma. Otherwise each value after the
// first in a container gets a comma, and in pretty mode each value starts on its own line. At top
// level nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& frame = stack_.back();
  if (frame.has_items) out_ += ',';
  frame.has_items = true;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({});
  return *this;
}

// Popping before the newline puts the closing brace at the parent's indent. In pretty mode, key a
// with value 1 gives {, newline, two spaces, "a": 1, newline, }. An empty object stays {}. A
// matching begin is required since stack_.back() is read.
Writer& Writer::end_object() {
  bool had = stack_.back().has_items;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({});
  return *this;
}

Writer& Writer::end_array() {
  bool had = stack_.back().has_items;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  write_string(out_, utf8_lossy(s));
  return *this;
}

Writer& Writer::value(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::value(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::path(const std::filesystem::path& p) {
  // Only the first error is kept, and the path is still written; the caller checks error_
  // afterwards.
  if (!is_valid_utf8(p.native()) && !error_) error_ = Error{"path contains invalid UTF-8 characters"};
  return value(path_text(p));
}

// The text is copied unchecked, with the same comma and indent handling as other values, so the
// caller must supply one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

}  // namespace pursewarden::json
