/*
 * Anonymizes, empties, checks, builds, measures and prints the publish-subscribe RPC records,
 * keeping no static state of its own between calls. The builders take their parts by value where
 * they can move them into a fresh record, and the shorter overloads wrap a single item and hand it
 * to the list form. Sizes go through one checked addition, with a list template that calls back
 * into the byteSize overload of its element. Log text is put together by two small helpers, one
 * for named fields and one for lists, which nest to follow the shape of the record.
 */
#include "zeze2r/protocols/pubsub/rpc/messages.hpp"

#include <iterator>
#include <span>

#include "results/checked.hpp"
#include "results/try.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r::pubsub {

using results::err;
using results::ok;

// Payload and topic are left as they were. The message is taken by value, so a caller that passes
// an lvalue keeps its original, and one that moves it in pays for no copy.
Message anonymize(Message msg, bool anonymize) {
  if (anonymize) {
    msg.fromPeer = MessageSender{};
    msg.seqno.clear();
    msg.signature.clear();
    msg.key.clear();
  }
  return msg;
}

RPCMsg anonymize(RPCMsg msg, bool anonymize) {
  // The flag parameter hides the function of the same name, so the call below has to be qualified.
  // Each element is moved into the call and then assigned the result, which leaves no moved-from
  // entry in the list.
  if (anonymize)
    for (auto& m : msg.messages) m = pubsub::anonymize(std::move(m), true);
  return msg;
}

void clearRpc(RPCMsg& msg) {
  // Lists longer than a few entries let their room go: one large RPC must
  // not hold memory until the next.
  constexpr size_t kKeptEntries = 4;
  if (msg.subscriptions.capacity() > kKeptEntries) msg.subscriptions = {};
  else msg.subscriptions.clear();
  if (msg.messages.capacity() > kKeptEntries) msg.messages = {};
  else msg.messages.clear();
  // Resetting makes these parts absent, not merely empty, so an RPC read next does not seem to
  // carry a control or extension record left from the last one.
  msg.control.reset();
  msg.partialMessageExtension.reset();
  msg.testExtension.reset();
  msg.pingpongExtension.reset();
  msg.preambleExtension.reset();
}

// The switch has no default, which lets the compiler warn when an enumerator is added without a
// name. The last return is reached only by a value outside the enumerators. The results are string
// literals, so callers may keep the pointers.
const char* enumName(RpcDecodeErrorKind k) noexcept {
  switch (k) {
    case RpcDecodeErrorKind::Malformed: return "Malformed";
    case RpcDecodeErrorKind::InvalidPeerId: return "InvalidPeerId";
    case RpcDecodeErrorKind::TooManyRecords: return "TooManyRecords";
    case RpcDecodeErrorKind::MissingTopic: return "MissingTopic";
  }
  return "Unknown";
}

// Only the presence of the topic is tested; an unset subscribe flag is no error here.
results::Result<void, RpcDecodeError> validate(const SubOpts& sub) {
  if (!sub.topic) return err(RpcDecodeError{RpcDecodeErrorKind::MissingTopic, "Subsciption topic must be set"});
  return ok();
}

// Control and extension records are not looked at, so an RPC with neither subscriptions nor
// messages passes.
results::Result<void, RpcDecodeError> validate(const RPCMsg& msg) {
  for (const auto& sub : msg.subscriptions) {
    auto r = validate(sub);
    SVP_TRY(r);
  }
  for (const auto& m : msg.messages)
    if (m.topic.empty()) return err(RpcDecodeError{RpcDecodeErrorKind::MissingTopic, "Message topic must be set"});
  return ok();
}

// ---- constructors ----

RPCMsg withSubscriptions(std::vector<SubOpts> subs) {
  RPCMsg r;
  r.subscriptions = std::move(subs);
  return r;
}

RPCMsg withMessages(std::vector<Message> msgs) {
  RPCMsg r;
  // MessageList has another allocator than the vector passed in, so the buffer itself cannot be
  // taken over. The move iterators move the messages one by one instead of copying them.
  r.messages.assign(std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
  return r;
}

RPCMsg withMessages(Message msg) {
  RPCMsg r;
  r.messages.push_back(std::move(msg));
  return r;
}

RPCMsg withControl(ControlMessage control) {
  RPCMsg r;
  r.control = std::move(control);
  return r;
}

RPCMsg withPong(Bytes pong) {
  RPCMsg r;
  // emplace creates the extension record and returns a reference to it, so the record is present
  // with pong set and ping unset.
  r.pingpongExtension.emplace().pong = std::move(pong);
  return r;
}

RPCMsg withPreamble(std::vector<Preamble> preambles) {
  RPCMsg r;
  r.preambleExtension.emplace().preamble = std::move(preambles);
  return r;
}

RPCMsg withPreamble(const std::string& topic, const MessageId& id, uint64_t length) {
  return withPreamble(std::vector<Preamble>{Preamble{topic, id, static_cast<uint32_t>(length)}});
}

// There must be at least as many ids as messages: with three messages and two ids, at(2) throws
// std::out_of_range. Surplus ids are ignored. The announced length is that of the payload alone,
// without topic or signature.
RPCMsg withPreamble(const std::vector<Message>& msgs, const std::vector<MessageId>& ids) {
  std::vector<Preamble> list;
  list.reserve(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i)
    list.push_back(Preamble{msgs[i].topic, ids.at(i), static_cast<uint32_t>(msgs[i].data.size())});
  return withPreamble(std::move(list));
}

RPCMsg withIMReceiving(std::vector<IMReceiving> entries) {
  RPCMsg r;
  r.preambleExtension.emplace().imreceiving = std::move(entries);
  return r;
}

// Both optionals are copied as they stand, so a length unset in the preamble stays unset in the
// reply. The topic is not carried over.
RPCMsg withIMReceiving(const Preamble& preamble) {
  return withIMReceiving(std::vector<IMReceiving>{IMReceiving{preamble.messageID, preamble.messageLength}});
}

// All ids go into a single entry. An empty list still yields one entry, with no ids in it.
ControlMessage withIWant(std::vector<MessageId> ids) {
  ControlMessage c;
  c.iwant.push_back(ControlIWant{std::move(ids)});
  return c;
}

ControlMessage withIWant(MessageId id) { return withIWant(std::vector<MessageId>{std::move(id)}); }

ControlMessage withIDontWant(std::vector<MessageId> ids) {
  ControlMessage c;
  c.idontwant.push_back(ControlIWant{std::move(ids)});
  return c;
}

ControlMessage withIDontWant(MessageId id) { return withIDontWant(std::vector<MessageId>{std::move(id)}); }

ControlMessage withGraft(std::string topic) {
  ControlMessage c;
  c.graft.push_back(ControlGraft{std::move(topic)});
  return c;
}

ControlMessage withPrune(std::string topic, uint64_t backoff, std::vector<PeerInfoMsg> peers) {
  ControlMessage c;
  // The aggregate is filled in the order its fields are declared, with peers before backoff, which
  // differs from the order of the parameters.
  c.prune.push_back(ControlPrune{std::move(topic), std::move(peers), backoff});
  return c;
}

ControlMessage withExtensions(ControlExtensions extensions) {
  ControlMessage c;
  c.extensions = extensions;
  return c;
}

// ---- sizes ----

namespace {
// The operands are added as signed 64-bit values, so the limit of a sum is 2^63 - 1 and not the
// full range of size_t.
size_t add(size_t a, size_t b) {
  return static_cast<size_t>(results::addChecked(static_cast<int64_t>(a), static_cast<int64_t>(b)));
}
// Works for a list of any record that has a byteSize overload, whatever the allocator of the
// vector. An empty list gives 0.
template <class List>
size_t sumOf(const List& list) {
  size_t total = 0;
  for (const auto& e : list) total = add(total, byteSize(e));
  return total;
}
// Ids are plain byte vectors without a byteSize overload, so sumOf does not fit them and their
// lengths are added directly.
size_t idsSize(const std::vector<MessageId>& ids) {
  size_t total = 0;
  for (const auto& id : ids) total = add(total, id.size());
  return total;
}
}  // namespace

// Sums the lengths of the six fields. A 38-byte sender, 1000 bytes of data, an 8-byte sequence
// number, a 64-byte signature, a 36-byte key and a 5-byte topic give 1151.
size_t byteSize(const Message& m) {
  size_t n = add(m.fromPeer.data.size(), m.data.size());
  n = add(n, m.seqno.size());
  n = add(n, m.signature.size());
  n = add(n, m.key.size());
  return add(n, m.topic.size());
}
size_t byteSize(const std::vector<Message>& msgs) { return sumOf(msgs); }
size_t byteSize(const MessageList& msgs) { return sumOf(msgs); }
// The topic counts once, however many ids follow: a 4-byte topic with three 20-byte ids gives 64.
size_t byteSize(const ControlIHave& ihave) { return add(ihave.topicID.size(), idsSize(ihave.messageIDs)); }
size_t byteSize(const std::vector<ControlIHave>& ihaves) { return sumOf(ihaves); }
size_t byteSize(const ControlIWant& iwant) { return idsSize(iwant.messageIDs); }
size_t byteSize(const std::vector<ControlIWant>& iwants) { return sumOf(iwants); }

// ---- short log forms ----

namespace {

// The qualification is needed here and in text: the shortLog overloads of this namespace would
// otherwise hide those of the outer one.
std::string hex(std::span<const uint8_t> b) { return zeze2r::shortLog(b); }
std::string text(const std::string& s) { return zeze2r::shortLog(std::string_view(s)); }

// "(a: x, b: y)"
struct Form {
  std::string out = "(";
  bool first = true;
  // Returns the form itself so that calls can be chained. Names and values are appended as given,
  // without quoting or escaping.
  Form& field(std::string_view name, const std::string& value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    out += value;
    return *this;
  }
  std::string done() { return out + ")"; }
};

// Takes the entries by index, so the list needs size() and operator[]. An empty list gives "[]".
template <class List, class F>
std::string listOf(const List& list, F each) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += each(list[i]);
  }
  return out + "]";
}

std::string idList(const std::vector<MessageId>& ids) {
  return listOf(ids, [](const MessageId& id) { return hex(id); });
}

// Subscriptions show their optionals as "ok(true)" or "none()", unlike the bare value or "<unset>"
// that shortLog gives.
std::string optText(const std::optional<bool>& v) {
  return v ? std::string("ok(") + (*v ? "true" : "false") + ")" : "none()";
}
std::string optText(const std::optional<std::string>& v) { return v ? "ok(" + *v + ")" : "none()"; }

std::string subOpts(const SubOpts& s) {
  return Form()
      .field("subscribe", optText(s.subscribe))
      .field("topic", optText(s.topic))
      .field("requestsPartial", optText(s.requestsPartial))
      .field("supportsSendingPartial", optText(s.supportsSendingPartial))
      .done();
}

// A missing record is replaced by a default one, so it prints just like a present record with no
// flag set.
std::string extensionsForm(const std::optional<ControlExtensions>& e) {
  ControlExtensions x = e.value_or(ControlExtensions{});
  return Form()
      .field("partialMessageExtension", shortLog(x.partialMessageExtension))
      .field("testExtension", shortLog(x.testExtension))
      .field("pingpongExtension", shortLog(x.pingpongExtension))
      .field("preambleExtension", shortLog(x.preambleExtension))
      .done();
}

}  // namespace

std::string shortLog(const std::optional<Bytes>& v) { return v ? hex(*v) : "<unset>"; }
std::string shortLog(const std::optional<std::string>& v) { return v ? text(*v) : "<unset>"; }
std::string shortLog(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "<unset>"; }
// The record has no fields, so its presence is all there is to show.
std::string shortLog(const std::optional<TestExtensionRPC>& v) { return v ? "()" : "<unset>"; }

std::string shortLog(const MessageSender& sender) { return zeze2r::shortLog(PeerId(sender)); }

std::string shortLog(const Message& m) {
  return Form()
      .field("fromPeer", shortLog(m.fromPeer))
      .field("data", hex(m.data))
      .field("seqno", hex(m.seqno))
      .field("topic", m.topic)
      .field("signature", hex(m.signature))
      .field("key", hex(m.key))
      .done();
}

// Prune entries show their topic but not peers or backoff, and idontwant entries are not printed,
// so a record holding only those looks empty in the log.
std::string shortLog(const ControlMessage& c) {
  return Form()
      .field("ihave",
             listOf(c.ihave,
                    [](const ControlIHave& e) {
                      return Form().field("topic", text(e.topicID)).field("messageIDs", idList(e.messageIDs)).done();
                    }))
      .field("iwant",
             listOf(c.iwant,
                    [](const ControlIWant& e) { return Form().field("messageIDs", idList(e.messageIDs)).done(); }))
      .field("graft",
             listOf(c.graft, [](const ControlGraft& e) { return Form().field("topic", text(e.topicID)).done(); }))
      .field("prune",
             listOf(c.prune, [](const ControlPrune& e) { return Form().field("topic", text(e.topicID)).done(); }))
      .field("extensions", extensionsForm(c.extensions))
      .done();
}

// The message length is not part of the text, here or in the IMReceiving form.
std::string shortLog(const Preamble& p) {
  return Form().field("topic", shortLog(p.topicID)).field("messageID", shortLog(p.messageID)).done();
}

std::string shortLog(const IMReceiving& e) { return Form().field("messageID", shortLog(e.messageID)).done(); }

std::string shortLog(const PartialMessageExtensionRPC& e) {
  return Form()
      .field("topicID", shortLog(e.topicID))
      .field("groupID", shortLog(e.groupID))
      .field("partialMessage", shortLog(e.partialMessage))
      .field("partsMetadata", shortLog(e.partsMetadata))
      .done();
}

std::string shortLog(const PingPongExtensionRPC& e) {
  return Form().field("ping", shortLog(e.ping)).field("pong", shortLog(e.pong)).done();
}

std::string shortLog(const PreambleExtensionRPC& e) {
  // shortLog is overloaded, so its bare name could not be deduced as the callable of listOf; the
  // lambdas pick the overload.
  return Form()
      .field("preamble", listOf(e.preamble, [](const Preamble& p) { return shortLog(p); }))
      .field("imreceiving", listOf(e.imreceiving, [](const IMReceiving& i) { return shortLog(i); }))
      .done();
}

// Absent control, partial message, ping-pong and preamble records are printed as empty ones, so
// the text does not tell the two apart. The test extension does keep the difference: "()" when
// present, "<unset>" when not.
std::string shortLog(const RPCMsg& m) {
  return Form()
      .field("subscriptions", listOf(m.subscriptions, subOpts))
      .field("messages", listOf(m.messages, [](const Message& x) { return shortLog(x); }))
      .field("control", shortLog(m.control.value_or(ControlMessage{})))
      .field("partialMessageExtension", shortLog(m.partialMessageExtension.value_or(PartialMessageExtensionRPC{})))
      .field("testExtension", shortLog(m.testExtension))
      .field("pingpongExtension", shortLog(m.pingpongExtension.value_or(PingPongExtensionRPC{})))
      .field("preambleExtension", shortLog(m.preambleExtension.value_or(PreambleExtensionRPC{})))
      .done();
}

}  // namespace zeze2r::pubsub
