#pragma once
// JsonNode: a JSON value held as a tree, for documents whose shape is only
// known at run time. Objects keep their members in insertion order, and the
// text form is compact with members in that order.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json_serialization {

enum class JsonNodeKind : uint8_t { Null, Bool, Int, Float, String, Array, Object };

class JsonNode {
 public:
  using Member = std::pair<std::string, JsonNode>;

  JsonNode() = default;
  static JsonNode newObject() { return JsonNode(JsonNodeKind::Object); }
  static JsonNode newArray() { return JsonNode(JsonNodeKind::Array); }
  static JsonNode of(std::string_view s) {
    JsonNode n(JsonNodeKind::String);
    n.str_ = std::string(s);
    return n;
  }
  static JsonNode of(const char* s) { return of(std::string_view(s)); }
  static JsonNode of(bool b) {
    JsonNode n(JsonNodeKind::Bool);
    n.bool_ = b;
    return n;
  }
  static JsonNode of(int64_t i) {
    JsonNode n(JsonNodeKind::Int);
    n.int_ = i;
    return n;
  }
  static JsonNode ofFloat(double d) {
    JsonNode n(JsonNodeKind::Float);
    n.float_ = d;
    return n;
  }

  JsonNodeKind kind() const noexcept { return kind_; }
  bool isString() const noexcept { return kind_ == JsonNodeKind::String; }
  const std::string& getStr() const noexcept { return str_; }  // empty unless a string
  bool getBool() const noexcept { return bool_; }
  int64_t getInt() const noexcept { return int_; }
  double getFloat() const noexcept { return float_; }

  // Objects. `add` appends (a name already present is replaced in place).
  JsonNode& add(std::string_view name, JsonNode value);
  // The member's value, or null when absent or this is no object.
  const JsonNode* find(std::string_view name) const noexcept;
  const std::vector<Member>& members() const noexcept { return members_; }

  // Arrays.
  void push(JsonNode value) { elems_.push_back(std::move(value)); }
  const std::vector<JsonNode>& elems() const noexcept { return elems_; }
  size_t len() const noexcept { return kind_ == JsonNodeKind::Array ? elems_.size() : members_.size(); }

  // The compact text form.
  std::string toText() const;
  void appendText(std::string& out) const;

  bool operator==(const JsonNode&) const = default;

 private:
  explicit JsonNode(JsonNodeKind k) : kind_(k) {}
  JsonNodeKind kind_ = JsonNodeKind::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::string str_;
  std::vector<JsonNode> elems_;
  std::vector<Member> members_;
};

// One JSON document as a tree; raises the reader's errors on bad text or
// bytes after the value.
JsonNode parseJsonNode(std::string_view text);

}  // namespace json_serialization
