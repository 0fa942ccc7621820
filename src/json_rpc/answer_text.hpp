#pragma once
// What a server's answer says when it is no JSON-RPC answer, in a user's
// words: the shape of a body that does not decode (a web page, a text, JSON
// cut short) and the words of an HTTP error's body (a plan's limit). Every
// text taken from the body is shown safely: blanks collapsed, cut to a
// bound, the URL's secrets masked, control bytes escaped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json_rpc/errors.hpp"
#include "strelko/server_text.hpp"

namespace json_rpc {

// How a server's words are shown (strelko/server_text.hpp).
using strelko::kServerTextBytes;
using strelko::shownServerText;
// The most bytes of an HTTP error's body read for its words.
inline constexpr size_t kErrorBodyBytes = 4096;

// The body's shape and its words ("an HTML page \"Bad Gateway\"", "JSON cut
// short at byte 1184", "a text: \"upstream overloaded\""), none for a body
// that is JSON of a JSON-RPC message (it has "jsonrpc"), which failed in
// its details. `url` is the server's, whose secrets the words never show.
struct AnswerWhat {
  AnswerShape shape = AnswerShape::empty;
  std::string what;
};
std::optional<AnswerWhat> malformedAnswer(std::string_view body, std::string_view url);

// What an HTTP error's body says: the message of its JSON (an error
// object's, or a member "error" or "message"), the title of its web page,
// or its text; empty when it says nothing. Shown safely, as above.
std::string serverWords(std::string_view body, std::string_view url);

}  // namespace json_rpc
