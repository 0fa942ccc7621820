// The JSON-RPC envelope: what each reader accepts, the exact error it raises
// for what it refuses, and the exact compact text of what is written.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json_rpc/private/jrpc_sys.hpp"

namespace {

using namespace json_rpc;

// "Class: message" of the error a decode raises, or "ok".
std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const serialization::SerializationError& e) {
    return std::string(e.name()) + ": " + readerErrorText(e);
  }
}

struct Case {
  const char* input;
  const char* expected;
};

// decodeRequestBatch a call at a time; the steps it took.
RequestBatchRx decodeInSteps(std::string_view text, RequestDecoding how = {}, int* steps = nullptr) {
  RequestBatchDecoder decoder(text, std::move(how));
  int n = 1;
  while (!decoder.decodeSome(1)) ++n;
  if (steps) *steps = n;
  return decoder.take();
}

TEST(JrpcSys, RequestBatchOutcomes) {
  const std::string id257(257, 'a');
  const std::string id256(256, 'a');
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"m"})", "ok"},
      {R"({"jsonrpc":"2.0","method":"m","params":null,"id":null})", "ok"},
      {R"({"jsonrpc":"2.0","method":"m","params":5})",
       "InvalidRequestSysError: RequestParam must be either array or object, got=Number"},
      {R"({"jsonrpc":"2.0","method":"m","id":1.5})", "UnexpectedValueError: invalid integer value"},
      {R"({"jsonrpc":"2.0","method":"m","id":[]})",
       "InvalidRequestSysError: Invalid RequestId, must be Number, String, or Null, got=Array"},
      {R"({"jsonrpc":"2.0","method":"m","id":true})",
       "InvalidRequestSysError: Invalid RequestId, must be Number, String, or Null, got=Bool"},
      {R"({"jsonrpc":"2.0","method":"m","id":9223372036854775808})",
       "IntOverflowError: The value '9223372036854775808' is outside of the allowed range"},
      {R"({"jsonrpc":"1.0","method":"m"})",
       "InvalidRequestSysError: Invalid JSON-RPC version, want=\"2.0\" got=\"1.0\""},
      {R"({"jsonrpc":2,"method":"m"})", "InvalidRequestSysError: Invalid JSON-RPC version, want=\"2.0\" got=2"},
      {R"({"jsonrpc":2.0,"method":"m"})", "InvalidRequestSysError: Invalid JSON-RPC version, want=\"2.0\" got=2.0"},
      {R"({"jsonrpc":null,"method":"m"})", "InvalidRequestSysError: Invalid JSON-RPC version, want=\"2.0\" got=null"},
      {R"({"jsonrpc":"2.0"})",
       "IncompleteObjectError: Not all required fields were specified when reading 'RequestRx2'"},
      {R"({"method":"m"})", "IncompleteObjectError: Not all required fields were specified when reading 'RequestRx2'"},
      {R"({"jsonrpc":"2.0","method":5})", "UnexpectedValueError: string expected"},
      {R"({"jsonrpc":"2.0","method":"m","extra":{"deep":[1,2,{"x":null}]}})", "ok"},
      {"[]", "InvalidRequestSysError: Batch must contain at least one message"},
      {"5", "InvalidRequestSysError: RequestBatch must be either array or object, got=Number"},
      {R"([{"jsonrpc":"2.0","method":"m"},1])", "UnexpectedValueError: '{' expected"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\"", "UnexpectedValueError: '}' expected"},
      {"", "UnexpectedValueError: unknown character"},
      // The kind comes from the first byte alone.
      {"nonsense", "InvalidRequestSysError: RequestBatch must be either array or object, got=Null"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xff\xfe\"}", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { decodeRequestBatch(c.input); }), c.expected) << c.input;
    EXPECT_EQ(outcome([&] { decodeInSteps(c.input); }), c.expected) << "in steps: " << c.input;
  }
  auto withId = [](const std::string& id) { return R"({"jsonrpc":"2.0","method":"m","id":")" + id + "\"}"; };
  EXPECT_EQ(outcome([&] { decodeRequestBatch(withId(id256)); }), "ok");
  EXPECT_NE(outcome([&] { decodeRequestBatch(withId(id257)); }), "ok");
  // Nesting past 512 levels is refused by the reader, not by the stack.
  std::string deep = R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_EQ(outcome([&] { decodeRequestBatch(deep); }), "UnexpectedValueError: max depth of nested structure reached");
}

TEST(JrpcSys, RequestFields) {
  auto r =
      decodeRequestBatch(R"({"id":null,"method":"eth_call","params":[{"to":"0x1"}, "latest" ,7],"jsonrpc":"2.0"})");
  ASSERT_EQ(r.kind, ReBatchKind::rbkSingle);
  ASSERT_TRUE(r.single.id.has_value());
  EXPECT_EQ(r.single.id->kind, RequestIdKind::riNull);
  ASSERT_EQ(r.single.params.positional.size(), 3u);
  EXPECT_EQ(r.single.params.positional[0].kind, JsonValueKind::Object);
  EXPECT_EQ(r.single.params.positional[0].param.text(), R"({"to":"0x1"})");
  EXPECT_EQ(r.single.params.positional[1].param.text(), R"("latest")");
  EXPECT_EQ(r.single.params.positional[2].kind, JsonValueKind::Number);

  auto n = decodeRequestBatch(
      R"([{"jsonrpc":"2.0","method":"a","params":{"x":1,"x":2}},{"jsonrpc":"2.0","method":"b","id":"s"}])");
  ASSERT_EQ(n.kind, ReBatchKind::rbkMany);
  EXPECT_FALSE(n.many[0].id.has_value());  // a notification
  EXPECT_EQ(n.many[0].params.kind, RequestParamKind::rpNamed);
  ASSERT_EQ(n.many[0].params.named.size(), 2u);  // duplicates all stay, in order
  EXPECT_EQ(n.many[0].params.named[1].value.text, "2");
  EXPECT_EQ(n.many[1].id, RequestId::string("s"));
  // A repeated member: the last one wins.
  EXPECT_EQ(decodeRequestBatch(R"({"jsonrpc":"2.0","method":"a","method":"b"})").single.method, "b");
}

TEST(JrpcSys, ResponseBatchOutcomes) {
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":null,"id":1})", "ok"},
      {R"({"jsonrpc":"2.0","error":null,"id":1})",
       "IncompleteObjectError: Not all required fields were specified when reading 'Missing `result` or `error` "
       "field'"},
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":1,"message":"x"},"id":1})",
       "UnexpectedValueError: Both `result` and `error` fields present"},
      {R"({"jsonrpc":"2.0","result":1})",
       "IncompleteObjectError: Not all required fields were specified when reading 'Missing `id` field'"},
      {R"({"jsonrpc":null,"result":1,"id":1})",
       "IncompleteObjectError: Not all required fields were specified when reading 'Missing or invalid `jsonrpc` "
       "version'"},
      {R"({"jsonrpc":"2.0","error":{"code":"x","message":"m"},"id":1})", "UnexpectedValueError: number expected"},
      {R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":1})", "UnexpectedValueError: invalid integer value"},
      {R"({"jsonrpc":"2.0","error":{"code":1},"id":1})",
       "IncompleteObjectError: Not all required fields were specified when reading 'ResponseError'"},
      {"[]", "InvalidRequestSysError: Batch must contain at least one message"},
      {"\"x\"", "InvalidRequestSysError: ResponseBatch must be either array or object, got=String"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { decodeResponseBatch(c.input); }), c.expected) << c.input;
  }
  auto r = decodeResponseBatch(R"({"jsonrpc":"2.0","result":null,"id":"7"})");
  EXPECT_EQ(r.single.kind, ResponseKind::rkResult);
  EXPECT_EQ(r.single.result.text, "null");
  EXPECT_EQ(r.single.id, RequestId::string("7"));
  auto e = decodeResponseBatch(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"m","data":null},"id":null})");
  EXPECT_EQ(e.single.kind, ResponseKind::rkError);
  EXPECT_FALSE(e.single.error.data.has_value());  // null data is no data
  EXPECT_EQ(e.single.id.kind, RequestIdKind::riNull);
}

// A result is kept as compact JSON text: as it came where the server wrote
// it so, rewritten where it did not (blanks, escapes of plain characters).
TEST(JrpcSys, ResultTextIsCompact) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":["0x12",true,null,1.5,{}]})", R"({"a":["0x12",true,null,1.5,{}]})"},
      {R"( { "a" : [ "0x12" , true ] } )", R"({"a":["0x12",true]})"},
      {R"({"a":"x\u0041\/y\n"})", R"({"a":"xA/y\n"})"},
      {R"(["\"q\"", "0x"])", R"(["\"q\"","0x"])"},
  };
  for (const auto& [in, want] : cases) {
    auto r = decodeResponseBatch(R"({"jsonrpc":"2.0","id":1,"result":)" + in + "}");
    EXPECT_EQ(r.single.result.text, want) << in;
  }
}

TEST(JrpcSys, BidiMessageOutcomes) {
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","id":1})", "ok"},
      {R"({"jsonrpc":"2.0","result":1,"id":1})", "ok"},
      {R"({"method":"m","id":1})", "BidiMessageRequestError: Missing `jsonrpc` field"},
      {R"({"jsonrpc":"2.0","method":null,"result":1})", "BidiMessageResponseError: Missing `id` field"},
      {R"({"jsonrpc":"2.0","result":1,"error":{"code":1,"message":"x"},"id":1})",
       "BidiMessageResponseError: Both `result` and `error` fields present"},
      {R"({"result":1,"id":1})", "BidiMessageResponseError: Missing `jsonrpc` field"},
      {R"({"jsonrpc":"2.0","id":1})", "InvalidRequestSysError: Multiple missing fields"},
      {R"([{"jsonrpc":"2.0","method":"m"},{"jsonrpc":"2.0","result":1,"id":1}])",
       "InvalidRequestSysError: Mixed responses and requests batch"},
      {R"([{"jsonrpc":"2.0","id":1}])", "InvalidRequestSysError: Multiple missing fields"},
      {"[]", "InvalidRequestSysError: Batch must contain at least one message"},
      {"true", "InvalidRequestSysError: BidiMessage must be either array or object, got=Bool"},
      {"[1]", "UnexpectedValueError: '{' expected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { decodeBidiMessage(c.input); }), c.expected) << c.input;
  }
  auto m = decodeBidiMessage(
      R"([{"jsonrpc":"2.0","result":1,"id":3},{"jsonrpc":"2.0","error":{"code":5,"message":"x"},"id":9}])");
  ASSERT_EQ(m.kind, BidiMessageKind::bmResponse);
  ASSERT_EQ(m.response.many.size(), 2u);
  EXPECT_EQ(m.response.many[1].kind, ResponseKind::rkError);
  EXPECT_EQ(m.response.many[1].id.num, 9);
}

TEST(JrpcSys, WrittenForms) {
  ResponseTx ok;
  ok.kind = ResponseKind::rkResult;
  ok.result.text = "\"0x1\"";
  ok.id = RequestId::number(1);
  EXPECT_EQ(encodeResponse(ok), R"({"jsonrpc":"2.0","result":"0x1","id":1})");

  ResponseTx err;
  err.kind = ResponseKind::rkError;
  err.error = {-32700, "'{' expected", std::nullopt};
  EXPECT_EQ(encodeResponse(err), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"'{' expected"},"id":null})");
  err.error.data = JsonString{"null"};
  err.id = RequestId::string("a\"b");
  EXPECT_EQ(encodeResponse(err),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"'{' expected","data":null},"id":"a\"b"})");
  err.id = RequestId::number(-5);
  EXPECT_EQ(encodeResponse(err).substr(encodeResponse(err).size() - 8), R"("id":-5})");

  RequestParamsTx none;
  EXPECT_EQ(encodeRequest("eth_chainId", none, 5), R"({"jsonrpc":"2.0","method":"eth_chainId","id":5})");
  RequestParamsTx namedNone{RequestParamKind::rpNamed, {}, {}};
  EXPECT_EQ(encodeRequest("m", namedNone, 1), R"({"jsonrpc":"2.0","method":"m","id":1})");
  RequestParamsTx pos{RequestParamKind::rpPositional, {{"\"0xab\""}, {"{\"a\":1}"}}, {}};
  EXPECT_EQ(encodeRequest("m\"x", pos, 2), R"({"jsonrpc":"2.0","method":"m\"x","params":["0xab",{"a":1}],"id":2})");
  RequestParamsTx named{RequestParamKind::rpNamed, {}, {{"a\"", {"1"}}, {"b", {"[]"}}}};
  EXPECT_EQ(encodeRequest("m", named, 3), R"({"jsonrpc":"2.0","method":"m","params":{"a\"":1,"b":[]},"id":3})");
}

}  // namespace

// Decoded in place, a parameter is a view into the request text exactly
// when the text holds it as it would be written out; otherwise it is the
// same copy the plain decoding makes.
TEST(JrpcSys, InPlaceParametersBorrowWhatTheTextHoldsExactly) {
  struct Case {
    const char* param;
    bool borrowed;
  };
  const Case cases[] = {
      {R"("0xabcdef")", true},
      {R"({"to":"0x1","data":"0x00"})", true},
      {"[1,2,[3]]", true},
      {"-12.5e3", true},
      {"true", true},
      {"null", true},
      {R"({"to": "0x1"})", false},  // a blank the copy leaves out
      {R"("a\u0041")", false},      // an escape written out as the letter
      {"+5", false},
      {".5", false},
      {"[1,2,]", false},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"jsonrpc":"2.0","method":"m","params":[)" + std::string(c.param) + R"(],"id":1})";
    auto owner = std::make_shared<const std::string>(text);
    auto inPlace = decodeRequestBatch(*owner, RequestDecoding{owner});
    auto copied = decodeRequestBatch(text);
    const ParamText& p = inPlace.single.params.positional.at(0).param;
    EXPECT_EQ(p.text(), copied.single.params.positional.at(0).param.text()) << c.param;
    EXPECT_EQ(p.isBorrowed, c.borrowed) << c.param;
    if (p.isBorrowed) {
      EXPECT_EQ(p.text().data(), owner->data() + owner->find(c.param)) << c.param;
      EXPECT_EQ(inPlace.single.params.keep, owner) << c.param;
    }
  }
}

// A request or message text is one JSON value: anything after it but
// white space and comments refuses the whole text, in every decoding.
TEST(JrpcSys, TextAfterTheValueIsRefused) {
  const std::string one = R"({"jsonrpc":"2.0","method":"m","id":1})";
  const std::string refused = "UnexpectedValueError: unexpected text after the JSON value";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {one + "xyz", refused},
      {one + one, refused},
      {one + " " + one, refused},
      {"[" + one + "][" + one + "]", refused},
      {"[" + one + "] 1", refused},
      {one + ",", refused},
      {one + "}", refused},
      {one + std::string(1, '\0'), refused},
      {one + " \t\r\n", "ok"},
      {one + "// a note\n/* and another */", "ok"},
      {one + "/* not closed", "UnexpectedValueError: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto owner = std::make_shared<const std::string>(c.text);
    EXPECT_EQ(outcome([&] { decodeRequestBatch(c.text); }), c.expected) << c.text;
    EXPECT_EQ(outcome([&] { decodeRequestBatch(*owner, RequestDecoding{owner, 10}); }), c.expected) << c.text;
    EXPECT_EQ(outcome([&] { decodeInSteps(*owner, RequestDecoding{owner, 10}); }), c.expected) << c.text;
    EXPECT_EQ(outcome([&] { decodeBidiMessage(*owner, RequestDecoding{owner, 10}); }), c.expected) << c.text;
  }
}

// What a decoded request holds beyond its text: next to nothing where its
// parameters borrow from the text, their copies' room where they are
// copies (up to twice their size, as a copy grows).
TEST(JrpcSys, DecodedBytesCountTheCopiesNotTheBorrowed) {
  const std::string big(100000, 'a');
  const auto request = [&](const std::string& param) {
    return R"([{"jsonrpc":"2.0","method":"m","params":[)" + param + R"(],"id":1}])";
  };
  const auto owned = [](const std::string& text) { return std::make_shared<const std::string>(text); };
  const auto compact = owned(request(R"({"k":")" + big + R"("})"));
  const auto spaced = owned(request(R"({ "k" : ")" + big + R"(" })"));
  const size_t borrowed = decodedBytes(decodeRequestBatch(*compact, RequestDecoding{compact}));
  const size_t copiedAnyway = decodedBytes(decodeRequestBatch(*compact));
  const size_t copied = decodedBytes(decodeRequestBatch(*spaced, RequestDecoding{spaced}));
  EXPECT_LT(borrowed, 1024u);
  for (size_t n : {copiedAnyway, copied}) {
    EXPECT_GT(n, big.size());
    EXPECT_LT(n, 2 * big.size() + 1024);
  }
}

TEST(JrpcSys, BatchCallLimitStopsDecoding) {
  const std::string call = R"({"jsonrpc":"2.0","method":"m","id":1})";
  const std::string three = "[" + call + "," + call + "," + call + "]";
  EXPECT_EQ(decodeRequestBatch(three, RequestDecoding{nullptr, 3}).many.size(), 3u);
  EXPECT_THROW(decodeRequestBatch(three, RequestDecoding{nullptr, 2}), BatchTooLargeError);
  EXPECT_THROW(decodeInSteps(three, RequestDecoding{nullptr, 2}), BatchTooLargeError);
  EXPECT_THROW(decodeBidiMessage(three, RequestDecoding{nullptr, 2}), BatchTooLargeError);
}

// Step by step, a batch is decoded a call at a time (a step that reads
// past its bytes ends after that call), to what the whole decoding gives;
// a single request is one step.
TEST(JrpcSys, StepsDecodeACallAtATime) {
  const std::string batch = R"([{"jsonrpc":"2.0","method":"a","params":[1, {"x":2}],"id":1},)"
                            R"({"jsonrpc":"2.0","method":"b","params":{"y":[3]}},)"
                            R"({"jsonrpc":"2.0","method":"c","id":"s"}])";
  auto owner = std::make_shared<const std::string>(batch);
  int steps = 0;
  const RequestBatchRx stepped = decodeInSteps(*owner, RequestDecoding{owner}, &steps);
  EXPECT_EQ(steps, 4);  // one per call, and the end
  const RequestBatchRx whole = decodeRequestBatch(*owner, RequestDecoding{owner});
  ASSERT_EQ(stepped.many.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stepped.many[i].method, whole.many[i].method);
    EXPECT_EQ(stepped.many[i].id, whole.many[i].id);
    EXPECT_EQ(stepped.many[i].params.positional.size(), whole.many[i].params.positional.size());
    for (size_t k = 0; k < whole.many[i].params.positional.size(); ++k)
      EXPECT_EQ(stepped.many[i].params.positional[k].param, whole.many[i].params.positional[k].param);
    EXPECT_EQ(stepped.many[i].params.named.size(), whole.many[i].params.named.size());
  }
  EXPECT_EQ(decodedBytes(stepped), decodedBytes(whole));
  decodeInSteps(R"({"jsonrpc":"2.0","method":"a","id":1})", {}, &steps);
  EXPECT_EQ(steps, 1);
}
