// Reads arbitrary bytes as each JSON-RPC envelope a peer can send: a request
// or batch (server side), a response or batch (HTTP client), a message that
// may be either (connections). Every input either decodes or raises a
// serialization error; a decoded request's answer, written back, decodes to
// the same id and result; a request decoded a call at a time comes out as
// decoded whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "json_rpc/private/jrpc_sys.hpp"

namespace {

using namespace json_rpc;

void check(bool ok) {
  if (!ok) std::abort();
}

void answerRoundTrip(const RequestRx2& req) {
  if (!req.id) return;
  ResponseTx resp;
  resp.kind = ResponseKind::rkResult;
  resp.result = JsonString{req.params.positional.empty() ? std::string("null")
                                                         : std::string(req.params.positional[0].param.text())};
  resp.id = *req.id;
  ResponseBatchRx back = decodeResponseBatch(encodeResponse(resp));
  check(back.kind == ReBatchKind::rbkSingle && back.single.id == resp.id);
  check(back.single.kind == ResponseKind::rkResult);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    RequestBatchRx r = decodeRequestBatch(text);
    if (r.kind == ReBatchKind::rbkSingle) {
      answerRoundTrip(r.single);
    } else {
      check(!r.many.empty());
      for (const auto& e : r.many) answerRoundTrip(e);
    }
    // Decoded in place, every parameter has the text of the copying decode.
    auto owner = std::make_shared<const std::string>(text);
    RequestBatchRx inPlace = decodeRequestBatch(*owner, RequestDecoding{owner});
    const auto& a = r.kind == ReBatchKind::rbkSingle ? std::vector<RequestRx2>{r.single} : r.many;
    const auto& b = inPlace.kind == ReBatchKind::rbkSingle ? std::vector<RequestRx2>{inPlace.single} : inPlace.many;
    check(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      check(a[i].params.positional.size() == b[i].params.positional.size());
      for (size_t k = 0; k < a[i].params.positional.size(); ++k)
        check(a[i].params.positional[k].param.text() == b[i].params.positional[k].param.text());
    }
  } catch (const serialization::SerializationError&) {
  }
  // Decoded a call at a time, the same outcome: the same error, or the same
  // calls with the same parameters.
  std::string whole, stepped;
  RequestBatchRx a, b;
  try {
    a = decodeRequestBatch(text);
  } catch (const serialization::SerializationError& e) {
    whole = e.formatMsg("msg");
  }
  try {
    RequestBatchDecoder decoder(text, {});
    while (!decoder.decodeSome(1 + size % 7)) {
    }
    b = decoder.take();
  } catch (const serialization::SerializationError& e) {
    stepped = e.formatMsg("msg");
  }
  check(whole == stepped);
  check(a.kind == b.kind && a.many.size() == b.many.size() && decodedBytes(a) == decodedBytes(b));
  try {
    ResponseBatchRx r = decodeResponseBatch(text);
    if (r.kind == ReBatchKind::rbkSingle) {
      if (r.single.kind == ResponseKind::rkError) encodeResponseError(r.single.error);
    } else {
      check(!r.many.empty());
    }
  } catch (const serialization::SerializationError&) {
  }
  try {
    BidiMessage m = decodeBidiMessage(text);
    if (m.kind == BidiMessageKind::bmRequest && m.request.kind == ReBatchKind::rbkMany) check(!m.request.many.empty());
    if (m.kind == BidiMessageKind::bmResponse && m.response.kind == ReBatchKind::rbkMany)
      check(!m.response.many.empty());
  } catch (const serialization::SerializationError&) {
  }
  return 0;
}
