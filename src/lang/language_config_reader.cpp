#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "lang/language_config.h"

namespace {

// The parsed text as the reading rules need it: object members in file order with duplicates
// kept, and integers told apart from other numbers.
struct JsonValue {
  enum class Kind { null, boolean, integer, other_number, string, array, object };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  std::string text = {};
  std::vector<JsonValue> elements = {};
  std::vector<std::pair<std::string, JsonValue>> members = {};
};

// The format has four levels of containers; anything deeper is only ever checked for its kind,
// so its content is skipped rather than kept (a deeply nested text cannot exhaust the stack).
constexpr size_t kKeptLevels = 4;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add({}); }
  bool boolean(bool) override { return add({.kind = JsonValue::Kind::boolean}); }
  bool number_integer(number_integer_t value) override {
    return add({.kind = JsonValue::Kind::integer, .integer = value});
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return add({.kind = JsonValue::Kind::other_number});
    return add({.kind = JsonValue::Kind::integer, .integer = static_cast<std::int64_t>(value)});
  }
  bool number_float(number_float_t, const string_t&) override { return add({.kind = JsonValue::Kind::other_number}); }
  bool string(string_t& value) override { return add({.kind = JsonValue::Kind::string, .text = std::move(value)}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JsonValue::Kind::object); }
  bool key(string_t& value) override {
    if (skipped_levels_ == 0) open_.back()->members.emplace_back(std::move(value), JsonValue{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  std::expected<JsonValue, std::string> result() {
    if (!error_.empty()) return std::unexpected(error_);
    if (!root_) return std::unexpected(std::string("no JSON value"));
    return std::move(*root_);
  }

 private:
  // Where the next value goes: the root, the last key of an open object, or the end of an open array.
  JsonValue* slot() {
    if (open_.empty()) {
      root_ = std::make_unique<JsonValue>();
      return root_.get();
    }
    JsonValue* container = open_.back();
    if (container->kind == JsonValue::Kind::object) return &container->members.back().second;
    return &container->elements.emplace_back();
  }
  bool add(JsonValue value) {
    if (skipped_levels_ == 0) *slot() = std::move(value);
    return true;
  }
  bool open(JsonValue::Kind kind) {
    if (skipped_levels_ > 0 || open_.size() == kKeptLevels) {
      if (skipped_levels_++ == 0) slot()->kind = kind;
      return true;
    }
    JsonValue* target = slot();
    target->kind = kind;
    open_.push_back(target);
    return true;
  }
  bool close() {
    if (skipped_levels_ > 0)
      --skipped_levels_;
    else
      open_.pop_back();
    return true;
  }

  std::unique_ptr<JsonValue> root_;
  std::vector<JsonValue*> open_;
  size_t skipped_levels_ = 0;
  std::string error_;
};

using Status = std::expected<void, std::string>;

Status unusable(std::string why) { return std::unexpected(std::move(why)); }

Status read_text(const JsonValue& value, std::string& out) {
  if (value.kind != JsonValue::Kind::string) return unusable("expected a string");
  out = value.text;
  return {};
}

Status read_text_list(const JsonValue& value, std::vector<std::string>& out) {
  if (value.kind != JsonValue::Kind::array) return unusable("expected an array of strings");
  std::vector<std::string> texts;
  for (const auto& element : value.elements)
    if (auto read = read_text(element, texts.emplace_back()); !read) return read;
  out = std::move(texts);
  return {};
}

Status read_integer(const JsonValue& value, std::int64_t& out) {
  if (value.kind != JsonValue::Kind::integer) return unusable("expected a signed 64-bit integer");
  out = value.integer;
  return {};
}

// A map keeps the last of two equal keys.
template <typename T>
Status read_map(const JsonValue& value, std::map<std::string, T>& out,
                const std::function<Status(const JsonValue&, T&)>& read_value) {
  if (value.kind != JsonValue::Kind::object) return unusable("expected an object");
  std::map<std::string, T> entries;
  for (const auto& [key, member] : value.members) {
    T item{};
    if (auto read = read_value(member, item); !read) return unusable(key + ": " + read.error());
    entries.insert_or_assign(key, std::move(item));
  }
  out = std::move(entries);
  return {};
}

struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const JsonValue&)> read;
};

// A record is an object of its fields (unknown keys skipped, a repeated key rejected) or an
// array of them in field order, trailing defaulted fields left off.
Status read_record(const JsonValue& value, const std::vector<Field>& fields) {
  std::vector<bool> seen(fields.size(), false);
  if (value.kind == JsonValue::Kind::object) {
    for (const auto& [key, member] : value.members) {
      size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) continue;
      if (seen[i]) return unusable("duplicate field `" + key + "`");
      if (auto read = fields[i].read(member); !read) return unusable(key + ": " + read.error());
      seen[i] = true;
    }
  } else if (value.kind == JsonValue::Kind::array) {
    if (value.elements.size() > fields.size()) return unusable("too many elements");
    for (size_t i = 0; i < value.elements.size(); ++i) {
      if (auto read = fields[i].read(value.elements[i]); !read)
        return unusable(std::string(fields[i].key) + ": " + read.error());
      seen[i] = true;
    }
  } else {
    return unusable("expected an object");
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return unusable("missing field `" + std::string(fields[i].key) + "`");
  return {};
}

Status read_backend_messages(const JsonValue& value, BackendMessages& out) {
  BackendMessages messages;
  std::vector<Field> fields;
  for (const auto& [key, member] : kBackendMessageKeys)
    fields.push_back({key, false, [&messages, member](const JsonValue& v) { return read_text(v, messages.*member); }});
  if (auto read = read_record(value, fields); !read) return read;
  out = std::move(messages);
  return {};
}

Status read_language_entry(const JsonValue& value, LanguageEntry& out) {
  LanguageEntry entry;
  const std::vector<Field> fields = {
      {"name", true, [&](const JsonValue& v) { return read_text(v, entry.name); }},
      {"aria_labels", false,
       [&](const JsonValue& v) { return read_map<std::string>(v, entry.aria_labels, read_text); }},
      {"suspended_text", false, [&](const JsonValue& v) { return read_text_list(v, entry.suspended_text); }},
      {"number_units", false,
       [&](const JsonValue& v) { return read_map<std::int64_t>(v, entry.number_units, read_integer); }},
      {"backend_messages", false, [&](const JsonValue& v) { return read_backend_messages(v, entry.backend_messages); }},
  };
  if (auto read = read_record(value, fields); !read) return read;
  out = std::move(entry);
  return {};
}

Status read_language_config(const JsonValue& value, LanguageConfig& out) {
  const std::vector<Field> fields = {
      {"current_language", true, [&](const JsonValue& v) { return read_text(v, out.current_language); }},
      {"default_language", true, [&](const JsonValue& v) { return read_text(v, out.default_language); }},
      {"languages", true,
       [&](const JsonValue& v) { return read_map<LanguageEntry>(v, out.languages, read_language_entry); }},
  };
  return read_record(value, fields);
}

}  // namespace

std::expected<LanguageConfig, std::string> parse_language_config(std::string_view text) {
  // The JSON library would skip a byte-order mark; for this file it is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before the value"));
  // The JSON library takes a NUL byte for the end of the input, so text after one would go
  // unseen; valid JSON never holds a raw NUL, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in the text"));
  TreeBuilder builder;
  try {
    nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  auto tree = builder.result();
  if (!tree) return std::unexpected(tree.error());
  LanguageConfig config;
  if (auto read = read_language_config(*tree, config); !read) return std::unexpected(read.error());
  return config;
}
