/*
 * Turns the body of a server's answer into short words for a user. Both entry points strip blanks
 * and sort the body by its first character into markup, plain text or JSON, and pass the text they
 * quote through shownServerText. malformedAnswer names what is wrong with the shape, while
 * serverWords looks for the message inside.
 */
#include "json_rpc/answer_text.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "json_serialization/node.hpp"
#include "serialization/errors.hpp"
#include "utils/asciitext.hpp"

namespace json_rpc {

using json_serialization::JsonNode;

namespace {

// The text of a web page's <title>, or empty; looked for in its first
// 64 KiB, letters of the tags in any case.
std::string_view htmlTitle(std::string_view page) {
  page = page.substr(0, 65536);
  // Offsets found in the lowered copy are applied to the original page, so lowering must keep each
  // byte in its place.
  const std::string lower = utils::toLowerAscii(page);
  const size_t open = lower.find("<title");
  if (open == std::string::npos) return {};
  const size_t start = lower.find('>', open);
  if (start == std::string::npos) return {};
  const size_t end = lower.find("</title", start);
  // For "<title>Hi</title>" start is 6 and end is 9, so two bytes from offset 7 are taken. Without
  // a closing tag the title runs to the end of the examined part.
  return page.substr(start + 1, (end == std::string::npos ? page.size() : end) - start - 1);
}

// Whether JSON text that does not parse ends inside a string or inside an
// object or array: cut short (a Content-Length too short, a connection cut
// by a proxy that still framed the body). A closer that matches nothing is
// no cut.
bool openAtEnd(std::string_view json) {
  // Holds the closers still awaited, innermost last. {"a":[1 leaves two and counts as cut, while
  // [1} meets the wrong closer and does not. Brackets inside strings are skipped, and the escape
  // flag keeps \" from ending a string.
  std::vector<char> open;
  bool inString = false;
  bool escaped = false;
  for (const char c : json) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{': open.push_back('}'); break;
      case '[': open.push_back(']'); break;
      case '}':
      case ']':
        if (open.empty() || open.back() != c) return false;
        open.pop_back();
        break;
      default: break;
    }
  }
  return inString || !open.empty();
}

bool hasJsonRpcMember(const JsonNode& node) {
  if (node.kind() == json_serialization::JsonNodeKind::Object) return node.find("jsonrpc") != nullptr;
  // For a batch, one element with the member is enough; an empty array has none.
  for (const JsonNode& e : node.elems())
    if (e.find("jsonrpc") != nullptr) return true;
  return false;
}

// A string member among `names` of `node`, in that order; null when none.
const JsonNode* stringMember(const JsonNode& node, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (const JsonNode* m = node.find(name); m && m->isString()) return m;
  return nullptr;
}

}  // namespace

std::optional<AnswerWhat> malformedAnswer(std::string_view body, std::string_view url) {
  const std::string_view text = utils::stripBlanks(body);
  if (text.empty()) return AnswerWhat{AnswerShape::empty, "an empty body"};
  if (text.front() == '<') {
    const std::string title = shownServerText(htmlTitle(text), url);
    return AnswerWhat{AnswerShape::html, title.empty() ? "an HTML page" : "an HTML page \"" + title + "\""};
  }
  // Only an object or array goes to the parser, so a bare 42 or "ok" is reported as text.
  if (text.front() != '{' && text.front() != '[')
    return AnswerWhat{AnswerShape::text, "a text: \"" + shownServerText(text, url) + "\""};
  JsonNode node;
  try {
    // Parses the unstripped body, the same bytes whose size is given as the place of the cut.
    node = json_serialization::parseJsonNode(body);
  } catch (const serialization::SerializationError& e) {
    if (openAtEnd(text))
      return AnswerWhat{AnswerShape::cutJson, "JSON cut short at byte " + std::to_string(body.size())};
    return AnswerWhat{AnswerShape::badJson, "JSON that does not parse: " + shownServerText(e.formatMsg("answer"), url)};
  }
  if (hasJsonRpcMember(node)) return std::nullopt;
  return AnswerWhat{AnswerShape::foreignJson, "JSON without \"jsonrpc\": " + shownServerText(node.toText(), url)};
}

std::string serverWords(std::string_view body, std::string_view url) {
  const std::string_view text = utils::stripBlanks(body);
  if (text.empty()) return {};
  if (text.front() == '<') return shownServerText(htmlTitle(text), url);
  if (text.front() != '{' && text.front() != '[') return shownServerText(text, url);
  JsonNode node;
  try {
    node = json_serialization::parseJsonNode(body);
  } catch (const serialization::SerializationError&) {
    return shownServerText(text, url);
  }
  // A batch is represented by its first element, and an empty one yields no words.
  const JsonNode* top = node.kind() == json_serialization::JsonNodeKind::Array
                            ? (node.elems().empty() ? nullptr : &node.elems().front())
                            : &node;
  if (!top) return {};
  const JsonNode* said = nullptr;
  // The message inside a structured error wins over members beside it:
  // {"error":{"message":"limit"},"message":"x"} gives "limit". A string error is left to the next
  // lookup, where it comes first.
  if (const JsonNode* error = top->find("error"); error && !error->isString())
    said = stringMember(*error, {"message", "detail"});
  if (!said) said = stringMember(*top, {"error", "message", "detail", "error_description"});
  if (said) return shownServerText(said->getStr(), url);
  // With no known member, the whole JSON is shown instead of nothing.
  return shownServerText(node.toText(), url);
}

}  // namespace json_rpc
