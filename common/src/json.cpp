// A SAX reader that builds the value itself, so that depth and duplicate keys
// are checked while parsing instead of after a full (possibly huge) tree exists.
#include "common/json.h"

#include "common/unicode.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <optional>
#include <set>
#include <vector>

namespace common::json {
namespace {

template <typename Json>
class StrictBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit StrictBuilder(ReadOptions options) : options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (options_.reject_duplicate_keys && !f.keys.insert(k).second) return fail("duplicate key \"" + k + "\"");
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.message.empty()) {
      error_.message = std::string(e.what()) + " (at byte " + std::to_string(position) + ")";
      error_.offset = position;
    }
    return false;
  }

  Json take() { return std::move(root_); }
  JsonError take_error() { return std::move(error_); }

 private:
  struct Frame {
    Json value;
    std::string key;
    std::set<std::string> keys;
  };

  bool open(Json container) {
    if (stack_.size() >= options_.max_depth) return fail("nesting deeper than " + std::to_string(options_.max_depth));
    stack_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  bool close() {
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array())
      f.value.push_back(std::move(v));
    else
      f.value[f.key] = std::move(v);  // a repeated key keeps its last value
    return true;
  }

  bool fail(std::string why) {
    error_ = JsonError{std::move(why), std::nullopt};
    return false;
  }

  ReadOptions options_;
  std::vector<Frame> stack_;
  Json root_;
  JsonError error_;
};

template <typename Json>
std::expected<Json, JsonError> read_as(std::string_view text, ReadOptions options) {
  // A NUL byte is never JSON (inside strings it must be escaped), but the
  // parser would take it for the end of the input.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(JsonError{"a NUL byte is not JSON", nul});
  StrictBuilder<Json> builder(options);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    JsonError error = builder.take_error();
    if (error.message.empty()) error.message = "not JSON";
    return std::unexpected(std::move(error));
  }
  return builder.take();
}

// nlohmann's serializer writing into a sink: numbers, and strings that are not valid
// UTF-8 (replaced as dump() replaces them).
class SinkAdapter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SinkAdapter(TextSink& sink) : sink_(sink) {}
  void write_character(char c) override { sink_.append(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t length) override { sink_.append(std::string_view(s, length)); }

 private:
  TextSink& sink_;
};

// The offset of the first byte at or after `from` that cannot be copied as it stands:
// a quotation mark, a backslash, a control character or a byte from 0x80 up.
std::size_t next_special(std::string_view text, std::size_t from) {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Signed: bytes from 0x80 up are negative and so below the space too.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                   _mm_cmplt_epi8(block, space));
    if (int mask = _mm_movemask_epi8(special)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
  }
  return i;
}

// The escape of an ASCII byte below 0x20, a quotation mark or a backslash, as dump()
// writes it.
std::string_view escape_of(unsigned char c, char (&buffer)[6]) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      constexpr char kHex[] = "0123456789abcdef";
      buffer[0] = '\\';
      buffer[1] = 'u';
      buffer[2] = '0';
      buffer[3] = '0';
      buffer[4] = kHex[c >> 4];
      buffer[5] = kHex[c & 15];
      return std::string_view(buffer, 6);
  }
}

// Walks a value and writes it as dump(-1) does, copying the runs of strings that need
// no escape straight from the value to the sink.
class FastWriter {
 public:
  explicit FastWriter(TextSink& sink) : sink_(sink) {}

  void value(const Value& v) {
    switch (v.type()) {
      case Value::value_t::object: {
        sink_.append("{");
        bool first = true;
        for (const auto& [key, member] : v.items()) {
          if (!first) sink_.append(",");
          first = false;
          string(key);
          sink_.append(":");
          value(member);
        }
        sink_.append("}");
        return;
      }
      case Value::value_t::array: {
        sink_.append("[");
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i > 0) sink_.append(",");
          value(v[i]);
        }
        sink_.append("]");
        return;
      }
      case Value::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Value::value_t::boolean:
        return sink_.append(v.get<bool>() ? "true" : "false");
      case Value::value_t::null:
        return sink_.append("null");
      default:  // numbers (and the binary and discarded kinds JSON text never holds)
        return library().dump(v, false, false, 0);
    }
  }

  void string(std::string_view text) {
    sink_.append("\"");
    std::size_t run = 0;
    for (std::size_t i = next_special(text, 0); i < text.size(); i = next_special(text, i)) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        auto length = unicode::utf8_sequence_length(text.substr(i));
        if (length == 0) return replace_invalid(text.substr(run), i - run);
        i += length;  // part of the run
        continue;
      }
      sink_.append(text.substr(run, i - run));
      char buffer[6];
      sink_.append(escape_of(c, buffer));
      run = ++i;
    }
    sink_.append(text.substr(run));
    sink_.append("\"");
  }

 private:
  // From a run whose first `valid` bytes are well-formed: the rest as dump() writes a
  // string that is not valid UTF-8, then the closing quotation mark. What dump() writes
  // for the part after a whole code point does not depend on what came before it.
  void replace_invalid(std::string_view rest, std::size_t valid) {
    sink_.append(rest.substr(0, valid));
    auto replaced =
        Value(std::string(rest.substr(valid))).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    sink_.append(std::string_view(replaced).substr(1));
  }

  nlohmann::detail::serializer<Value>& library() {
    if (!library_) {
      library_.emplace(std::make_shared<SinkAdapter>(sink_), ' ', nlohmann::json::error_handler_t::replace);
    }
    return *library_;
  }

  TextSink& sink_;
  std::optional<nlohmann::detail::serializer<Value>> library_;
};

// nlohmann's serializer writes through this into whichever string the
// current call appends to.
class AppendingAdapter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char c) override { out->push_back(c); }
  void write_characters(const char* s, std::size_t length) override { out->append(s, length); }
  std::string* out = nullptr;
};

// One compact writer per thread, so that a write sets up no serializer of
// its own (an adapter allocated, its buffers cleared) for every value.
struct CompactWriter {
  std::shared_ptr<AppendingAdapter> adapter = std::make_shared<AppendingAdapter>();
  nlohmann::detail::serializer<Value> serializer{adapter, ' ', nlohmann::json::error_handler_t::replace};
};

template <typename Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<Value, JsonError> read(std::string_view text, ReadOptions options) {
  return read_as<Value>(text, options);
}
std::expected<Ordered, JsonError> read_ordered(std::string_view text, ReadOptions options) {
  return read_as<Ordered>(text, options);
}

std::string write(const Value& value) {
  std::string text;
  append(text, value);
  return text;
}

void append(std::string& out, const Value& value) {
  // As dump(-1) does: compact, UTF-8 kept, invalid UTF-8 replaced.
  thread_local CompactWriter writer;
  writer.adapter->out = &out;
  writer.serializer.dump(value, false, false, 0);
}
std::string write(const Ordered& value) { return dump(value, -1); }
void write_to(const Value& value, TextSink& sink) { FastWriter(sink).value(value); }
void write_string_to(std::string_view text, TextSink& sink) { FastWriter(sink).string(text); }

std::string write_pretty(const Value& value, int indent) { return dump(value, indent); }
std::string write_pretty(const Ordered& value, int indent) { return dump(value, indent); }

}  // namespace common::json
