// A SAX reader that builds the value itself, so that depth and duplicate keys
// are checked while parsing instead of after a full (possibly huge) tree exists.
#include "common/json.h"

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

// nlohmann's serializer writes through this: escaped strings in runs of up
// to its buffer's size, punctuation a character at a time.
class SinkAdapter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SinkAdapter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
  void write_character(char c) override { sink_(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t length) override { sink_(std::string_view(s, length)); }

 private:
  const std::function<void(std::string_view)>& sink_;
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
void write_to(const Value& value, const std::function<void(std::string_view)>& sink) {
  // As dump(-1) does: compact, UTF-8 kept, invalid UTF-8 replaced.
  nlohmann::detail::serializer<Value> serializer(std::make_shared<SinkAdapter>(sink), ' ',
                                                 nlohmann::json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

std::string write_pretty(const Value& value, int indent) { return dump(value, indent); }
std::string write_pretty(const Ordered& value, int indent) { return dump(value, indent); }

}  // namespace common::json
