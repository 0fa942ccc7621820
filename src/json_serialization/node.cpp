/*
 * Builds a tree from JSON text and writes it back as text. parseJsonNode sets up a reader and
 * hands it to readNode, which calls itself for each element and member; appendText walks the
 * finished tree the same way, adding to one shared string. Syntax, depth and count rules are left
 * to the reader.
 */
#include "json_serialization/node.hpp"

#include <charconv>

#include "json_serialization/json.hpp"

namespace json_serialization {

// Searches the members in order, so the cost grows with their number. A repeated name keeps its
// first place and takes the last value: a, b, a set to 1, 2, 3 leaves a=3, b=2. The reference
// returned may dangle after a later add, as the vector can reallocate.
JsonNode& JsonNode::add(std::string_view name, JsonNode value) {
  for (auto& m : members_) {
    if (m.first == name) {
      m.second = std::move(value);
      return m.second;
    }
  }
  members_.emplace_back(std::string(name), std::move(value));
  return members_.back().second;
}

const JsonNode* JsonNode::find(std::string_view name) const noexcept {
  if (kind_ != JsonNodeKind::Object) return nullptr;
  for (const auto& m : members_)
    if (m.first == name) return &m.second;
  return nullptr;
}

void JsonNode::appendText(std::string& out) const {
  switch (kind_) {
    case JsonNodeKind::Null: out += "null"; return;
    case JsonNodeKind::Bool: out += bool_ ? "true" : "false"; return;
    case JsonNodeKind::Int: out += std::to_string(int_); return;
    case JsonNodeKind::Float: {
      char buf[32];
      // Gives the shortest text that reads back as the same double, without a terminator; r.ptr
      // marks its end.
      auto r = std::to_chars(buf, buf + sizeof buf, float_);
      out.append(buf, r.ptr);
      return;
    }
    case JsonNodeKind::String: addEscapedJson(out, str_); return;
    case JsonNodeKind::Array: {
      out += '[';
      for (size_t i = 0; i < elems_.size(); ++i) {
        if (i) out += ',';
        elems_[i].appendText(out);
      }
      out += ']';
      return;
    }
    case JsonNodeKind::Object: {
      out += '{';
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        addEscapedJson(out, members_[i].first);
        out += ':';
        members_[i].second.appendText(out);
      }
      out += '}';
      return;
    }
  }
}

std::string JsonNode::toText() const {
  std::string out;
  appendText(out);
  return out;
}

namespace {

JsonNode readNode(JsonReader<Json>& r) {
  switch (r.tokKind()) {
    case JsonValueKind::Null: r.parseNull(); return JsonNode();
    case JsonValueKind::Bool: return JsonNode::of(r.parseBool());
    case JsonValueKind::String: return JsonNode::of(std::string_view(r.parseString()));
    case JsonValueKind::Number: {
      const JsonNumber& n = r.scanNumberValue();
      // The spelling decides the kind: 15 becomes Int, 15.0 and 1e3 become Float. Passing false
      // allows the full int64_t range.
      if (n.fraction.empty() && !n.hasExponent) return JsonNode::of(r.toInt(n, false));
      return JsonNode::ofFloat(r.toFloat(n));
    }
    case JsonValueKind::Array: {
      JsonNode a = JsonNode::newArray();
      r.parseArray([&] { a.push(readNode(r)); });
      return a;
    }
    case JsonValueKind::Object: {
      JsonNode o = JsonNode::newObject();
      // parseObject holds the name in a string of its own, so the view outlives the nested read.
      r.parseObject([&](std::string_view name) { o.add(name, readNode(r)); });
      return o;
    }
  }
  r.raiseUnexpectedValue("value expected");
}

}  // namespace

JsonNode parseJsonNode(std::string_view text) {
  auto s = streams::unsafeMemoryInput(text);
  JsonReader<Json> r(s);
  r.setDecodedSizeLimit(JsonReader<Json>::decodedSizeLimitFor(text.size()));
  JsonNode n = readNode(r);
  if (r.lex.nonwsc() != JsonLexer::eof) r.raiseUnexpectedValue("unexpected data after the JSON value");
  return n;
}

}  // namespace json_serialization
