#include "zeze2r/multiaddress.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include "results/try.hpp"

namespace zeze2r {

namespace {

constexpr const char* kEmpty = "multiaddress: Address must not be empty!";
constexpr const char* kNoSlash = "multiaddress: Invalid MultiAddress, must start with `/`";
constexpr const char* kMalformed = "multiaddress: Malformed binary address!";
constexpr const char* kDecoding = "multiaddress: Decoding protocol error";
constexpr const char* kIncorrect = "multiaddress: Incorrect MultiAddress!";

std::string unsupported(std::string_view what, bool prefixed) {
  std::string s = prefixed ? "multiaddress: Unsupported protocol '" : "Unsupported protocol '";
  s += what;
  s += '\'';
  return s;
}

// One part at the position: its protocol and the bytes it spans. Iteration
// texts carry no prefix; `emptyOk` accepts an empty length-prefixed value.
struct PartView {
  const MAProtocol* proto = nullptr;
  size_t begin = 0, end = 0;  // the whole part in the buffer
  size_t valueBegin = 0;      // the value (after any length prefix)
};

MaResult<PartView> nextPart(VBuffer& vb, bool prefixed, bool emptyOk) {
  PartView p;
  p.begin = static_cast<size_t>(vb.offset);
  uint64_t code = 0;
  if (vb.readVarint(code) == -1) return results::err(std::string(prefixed ? kMalformed : kMalformed + 14));
  const MAProtocol& proto = protocolOf(MultiCodec{static_cast<int64_t>(code)});
  if (proto.kind == MAKind::KindNone) return results::err(unsupported(std::to_string(code), prefixed));
  p.proto = &proto;
  const char* decoding = prefixed ? kDecoding : kDecoding + 14;
  switch (proto.kind) {
    case MAKind::KindFixed:
      if (vb.unread().size() < static_cast<size_t>(proto.size)) return results::err(std::string(decoding));
      p.valueBegin = static_cast<size_t>(vb.offset);
      vb.offset += proto.size;
      break;
    case MAKind::KindLength:
    case MAKind::KindPath: {
      uint64_t n = 0;
      const int h = vb.peekVarint(n);
      if (h == -1 || n > vb.unread().size() - static_cast<size_t>(h) || (n == 0 && !emptyOk))
        return results::err(std::string(decoding));
      p.valueBegin = static_cast<size_t>(vb.offset) + static_cast<size_t>(h);
      vb.offset += h + static_cast<int64_t>(n);
      break;
    }
    default: p.valueBegin = static_cast<size_t>(vb.offset); break;
  }
  p.end = static_cast<size_t>(vb.offset);
  return results::ok(p);
}

MultiAddress partAddress(const VBuffer& vb, const PartView& p) {
  MultiAddress ma;
  ma.data = initVBuffer(std::span<const uint8_t>(vb.buffer).subspan(p.begin, p.end - p.begin));
  return ma;
}

// Calls f(part) for each part until f returns true; the first iteration
// error is returned.
template <class F>
MaResult<void> eachPart(const MultiAddress& ma, F&& f) {
  VBuffer vb = ma.data;
  while (!vb.unread().empty()) {
    auto p = nextPart(vb, false, false);
    SVP_TRY(p);
    if (f(vb, p.value())) break;
  }
  return results::ok();
}

}  // namespace

MaResult<MultiAddress> MultiAddress::init(std::string_view text) {
  if (text.empty() || text == "/") return results::err(kEmpty);
  if (text[0] != '/') return results::err(kNoSlash);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  MultiAddress ma;
  ma.data = initVBuffer(64);
  // Walk the pieces between slashes; `at` is the index of a piece's '/'.
  size_t at = 0;
  auto pieceAfter = [&](size_t slash, std::string_view& piece) {
    if (slash >= text.size()) return false;
    const size_t start = slash + 1;
    const size_t next = text.find('/', start);
    piece = text.substr(start, (next == std::string_view::npos ? text.size() : next) - start);
    return true;
  };
  std::string_view name;
  while (pieceAfter(at, name)) {
    const MAProtocol& proto = getProtocol(name);
    if (proto.kind == MAKind::KindNone) return results::err(unsupported(name, true));
    const size_t valueSlash = at + 1 + name.size();
    if (proto.kind == MAKind::KindMarker) {
      write(ma.data, proto.mcodec);
      at = valueSlash;
      continue;
    }
    if (proto.coder.stringToBuffer == nullptr)
      return results::err("multiaddress: Missing protocol '" + std::string(name) + "' transcoder");
    if (valueSlash >= text.size())
      return results::err("multiaddress: Missing protocol '" + std::string(name) + "' argument");
    // A path takes the rest of the text, its leading '/' included.
    std::string_view value;
    if (proto.kind == MAKind::KindPath) value = text.substr(valueSlash);
    else pieceAfter(valueSlash, value);
    write(ma.data, proto.mcodec);
    if (!proto.coder.stringToBuffer(value, ma.data)) {
      std::string msg = "multiaddress: Error encoding `";
      msg += name;
      msg += '/';
      msg += value;
      msg += '`';
      return results::err(std::move(msg));
    }
    if (proto.kind == MAKind::KindPath) break;
    at = valueSlash + 1 + value.size();
  }
  ma.data.finish();
  return results::ok(std::move(ma));
}

MaResult<MultiAddress> MultiAddress::init(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return results::err(kEmpty);
  MultiAddress ma;
  ma.data = initVBuffer(bytes);
  if (!validate(ma)) return results::err(kIncorrect);
  return results::ok(std::move(ma));
}

MaResult<MultiAddress> MultiAddress::init(MultiCodec codec, std::span<const uint8_t> value) {
  const MAProtocol& proto = protocolOf(codec);
  if (proto.kind == MAKind::KindNone) return results::err("multiaddress: Protocol not found");
  MultiAddress ma;
  ma.data = initVBuffer(64);
  write(ma.data, codec);
  switch (proto.kind) {
    case MAKind::KindFixed:
      if (value.size() != static_cast<size_t>(proto.size))
        return results::err("multiaddress: Incorrect fixed protocol value length");
      ma.data.writeArray(value);
      break;
    case MAKind::KindLength:
    case MAKind::KindPath:
      if (value.empty()) return results::err("multiaddress: Value must not be empty array");
      ma.data.writeSeq(value);
      break;
    default:
      if (!value.empty()) return results::err("multiaddress: Value must be empty for markers");
      break;
  }
  ma.data.finish();
  return results::ok(std::move(ma));
}

MaResult<MultiAddress> MultiAddress::init(MultiCodec codec, int64_t value) {
  if (codec != mc::tcp && codec != mc::udp && codec != mc::dccp && codec != mc::sctp)
    return results::err("multiaddress: Incorrect protocol for integer value");
  const uint8_t port[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return init(codec, std::span<const uint8_t>(port));
}

std::string toString(const MultiAddress& ma) {
  VBuffer vb = ma.data;
  std::string out;
  std::string value;
  while (!vb.unread().empty()) {
    uint64_t code = 0;
    if (vb.readVarint(code) == -1) return kMalformed;
    const MAProtocol& proto = protocolOf(MultiCodec{static_cast<int64_t>(code)});
    if (proto.kind == MAKind::KindNone) return unsupported(std::to_string(code), true);
    const std::string_view name = toString(proto.mcodec);
    out += '/';
    out += name;
    if (proto.kind == MAKind::KindMarker) continue;
    if (proto.coder.bufferToString == nullptr)
      return "multiaddress: Missing protocol '" + std::string(name) + "' coder";
    value.clear();
    if (!proto.coder.bufferToString(vb, value)) return kDecoding;
    if (value.empty()) continue;
    if (!(proto.kind == MAKind::KindPath && value[0] == '/')) out += '/';
    out += value;
  }
  return out;
}

std::string shortLog(std::span<const MultiAddress> addresses) {
  std::string out;
  const size_t shown = std::min<size_t>(addresses.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ',';
    out += toString(addresses[i]);
  }
  if (addresses.size() > 5) out += ",...(+" + std::to_string(addresses.size() - 5) + " more)";
  return out;
}

bool validate(const MultiAddress& ma) {
  VBuffer vb = ma.data;
  while (!vb.unread().empty()) {
    uint64_t code = 0;
    if (vb.readVarint(code) == -1) return false;
    const MAProtocol& proto = protocolOf(MultiCodec{static_cast<int64_t>(code)});
    if (proto.kind == MAKind::KindNone) return false;
    if (proto.kind == MAKind::KindMarker) continue;
    if (proto.coder.validateBuffer == nullptr || !proto.coder.validateBuffer(vb)) return false;
  }
  return true;
}

MaResult<std::vector<MultiCodec>> protocols(const MultiAddress& ma) {
  std::vector<MultiCodec> out;
  auto r = eachPart(ma, [&](VBuffer&, const PartView& p) {
    out.push_back(p.proto->mcodec);
    return false;
  });
  SVP_TRY(r);
  return results::ok(std::move(out));
}

MaResult<int64_t> len(const MultiAddress& ma) {
  int64_t n = 0;
  auto r = eachPart(ma, [&](VBuffer&, const PartView&) {
    ++n;
    return false;
  });
  SVP_TRY(r);
  return results::ok(n);
}

MaResult<MultiCodec> protoCode(const MultiAddress& ma) {
  VBuffer vb = ma.data;
  uint64_t code = 0;
  if (vb.readVarint(code) == -1) return results::err(kMalformed);
  const MAProtocol& proto = protocolOf(MultiCodec{static_cast<int64_t>(code)});
  if (proto.kind == MAKind::KindNone) return results::err(unsupported(std::to_string(code), true));
  return results::ok(proto.mcodec);
}

MaResult<int64_t> protoArgument(const MultiAddress& ma, std::span<uint8_t> area) {
  VBuffer vb = ma.data;
  uint64_t code = 0;
  if (vb.readVarint(code) == -1) return results::err(kMalformed);
  const MAProtocol& proto = protocolOf(MultiCodec{static_cast<int64_t>(code)});
  if (proto.kind == MAKind::KindNone) return results::err(unsupported(std::to_string(code), true));
  switch (proto.kind) {
    case MAKind::KindFixed:
      if (area.size() >= static_cast<size_t>(proto.size) &&
          vb.readArray(area.first(static_cast<size_t>(proto.size))) == -1)
        return results::err(kDecoding);
      return results::ok(proto.size);
    case MAKind::KindLength:
    case MAKind::KindPath: {
      std::vector<uint8_t> value;
      if (vb.readSeq(value) == -1) return results::err(kDecoding);
      if (area.size() >= value.size() && !value.empty()) std::memcpy(area.data(), value.data(), value.size());
      return results::ok(static_cast<int64_t>(value.size()));
    }
    default: return results::ok(int64_t{0});
  }
}

MaResult<std::vector<uint8_t>> protoAddress(const MultiAddress& ma) {
  std::vector<uint8_t> area(ma.data.length());
  auto r = protoArgument(ma, area);
  SVP_TRY(r);
  area.resize(std::min<size_t>(area.size(), static_cast<size_t>(r.value())));
  return results::ok(std::move(area));
}

MaResult<MultiAddress> getPart(const MultiAddress& ma, int64_t index) {
  if (index < 0) return results::err("multiaddress: negative index gived to getPart");
  VBuffer vb = ma.data;
  for (int64_t i = 0;; ++i) {
    if (vb.unread().empty()) return results::err(kMalformed);
    auto p = nextPart(vb, true, true);
    SVP_TRY(p);
    if (i == index) return results::ok(partAddress(vb, p.value()));
  }
}

MaResult<MultiAddress> partFromEnd(const MultiAddress& ma, int64_t i) {
  auto n = len(ma);
  SVP_TRY(n);
  return getPart(ma, n.value() - i);
}

MaResult<MultiAddress> slice(const MultiAddress& ma, int64_t a, int64_t b) {
  // One walk counts the parts (with the faults of counting them) and notes
  // where each ends; the parts wanted are adjacent, so their bytes are
  // copied and checked once.
  std::array<size_t, 16> fewEnds{};
  std::vector<size_t> moreEnds;
  int64_t n = 0;
  VBuffer vb = ma.data;
  while (!vb.unread().empty()) {
    auto p = nextPart(vb, false, false);
    SVP_TRY(p);
    if (n < static_cast<int64_t>(fewEnds.size())) {
      fewEnds[static_cast<size_t>(n)] = p.value().end;
    } else {
      if (moreEnds.empty()) moreEnds.assign(fewEnds.begin(), fewEnds.end());
      moreEnds.push_back(p.value().end);
    }
    ++n;
  }
  auto endOf = [&](int64_t i) {
    return moreEnds.empty() ? fewEnds[static_cast<size_t>(i)] : moreEnds[static_cast<size_t>(i)];
  };
  const int64_t last = n - b;
  if (a > last) return results::ok(MultiAddress{});
  // The faults of taking the parts one at a time, in the order they would
  // show: a negative index, a part the joined ones fail to check, an index
  // past the end.
  if (a < 0) return results::err("multiaddress: negative index gived to getPart");
  if (a >= n) return results::err(kMalformed);
  const size_t begin = a == 0 ? static_cast<size_t>(ma.data.offset) : endOf(a - 1);
  const size_t end = endOf(std::min(last, n - 1));
  MultiAddress out = partAddress(vb, PartView{nullptr, begin, end, begin});
  if (!validate(out)) return results::err(kIncorrect);
  if (last >= n) return results::err(kMalformed);
  return results::ok(std::move(out));
}

namespace {
MaResult<MultiAddress> findPart(const MultiAddress& ma, MultiCodec codec, const char* missing) {
  std::optional<MultiAddress> found;
  auto r = eachPart(ma, [&](VBuffer& vb, const PartView& p) {
    if (p.proto->mcodec != codec) return false;
    found = partAddress(vb, p);
    return true;
  });
  SVP_TRY(r);
  if (!found) return results::err(missing);
  return results::ok(std::move(*found));
}
}  // namespace

MaResult<MultiAddress> partOf(const MultiAddress& ma, MultiCodec codec) {
  return findPart(ma, codec, "multiaddress: Codec is not present in address");
}

MaResult<MultiAddress> getPart(const MultiAddress& ma, MultiCodec codec) {
  return findPart(ma, codec, "no such codec in multiaddress");
}

MaResult<bool> contains(const MultiAddress& ma, MultiCodec codec) {
  bool found = false;
  auto r = eachPart(ma, [&](VBuffer&, const PartView& p) { return found = p.proto->mcodec == codec; });
  SVP_TRY(r);
  return results::ok(found);
}

MaResult<std::vector<uint8_t>> getProtocolArgument(const MultiAddress& ma, MultiCodec codec) {
  auto part = findPart(ma, codec, "Multiaddress codec has not been found");
  SVP_TRY(part);
  return protoAddress(part.value());
}

MaResult<MultiAddress> concat(const MultiAddress& a, const MultiAddress& b) {
  MultiAddress out;
  out.data.buffer.reserve(a.data.length() + b.data.length());
  out.data.buffer = a.data.buffer;
  out.data.buffer.insert(out.data.buffer.end(), b.data.buffer.begin(), b.data.buffer.end());
  if (!validate(out)) return results::err(kIncorrect);
  return results::ok(std::move(out));
}

MaResult<void> append(MultiAddress& a, const MultiAddress& b) {
  a.data.buffer.insert(a.data.buffer.end(), b.data.buffer.begin(), b.data.buffer.end());
  if (!validate(a)) return results::err(kIncorrect);
  return results::ok();
}

MultiAddress operator&(const MultiAddress& a, const MultiAddress& b) {
  auto r = concat(a, b);
  if (!r) throw maErr(std::move(r).error());
  return std::move(r).value();
}

MultiAddress& operator&=(MultiAddress& a, const MultiAddress& b) {
  if (!append(a, b)) throw maErr(kIncorrect);
  return a;
}

int cmp(const MultiAddress& a, const MultiAddress& b) noexcept {
  if (a == b) return 0;
  const auto& x = a.data.buffer;
  const auto& y = b.data.buffer;
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return a.data.offset < b.data.offset ? -1 : 1;
}

// ---- patterns ----

namespace {
// Matches against codes[at..]; the index after the matched prefix, or -1.
int64_t matchFrom(const MaPattern& p, std::span<const MultiCodec> codes, size_t at) {
  switch (p.op) {
    case MaPatternOp::PatCodec: return at < codes.size() && codes[at] == p.value ? int64_t(at + 1) : -1;
    case MaPatternOp::PatAnyOf: {
      int64_t best = -1;
      for (const auto& sub : p.subPatterns()) {
        const int64_t r = matchFrom(sub, codes, at);
        if (r > best) best = r;  // fewest codes left; the first wins a tie
      }
      return best;
    }
    case MaPatternOp::PatSequence: {
      if (codes.size() - at < p.count) return -1;
      int64_t pos = int64_t(at);
      for (const auto& sub : p.subPatterns()) {
        pos = matchFrom(sub, codes, size_t(pos));
        if (pos < 0) return -1;
      }
      return pos;
    }
  }
  return -1;
}
}  // namespace

MaPatResult matchPart(const MaPattern& pattern, std::span<const MultiCodec> codes) {
  const int64_t r = matchFrom(pattern, codes, 0);
  if (r < 0) return {};
  return {true, std::vector<MultiCodec>(codes.begin() + r, codes.end())};
}

bool match(const MaPattern& pattern, const MultiAddress& ma) {
  auto codes = protocols(ma);
  if (!codes) return false;
  return matchFrom(pattern, codes.value(), 0) == static_cast<int64_t>(codes.value().size());
}

bool matchPartial(const MaPattern& pattern, const MultiAddress& ma) {
  auto codes = protocols(ma);
  if (!codes) return false;
  return matchFrom(pattern, codes.value(), 0) >= 0;
}

}  // namespace zeze2r

size_t std::hash<zeze2r::MultiAddress>::operator()(const zeze2r::MultiAddress& ma) const noexcept {
  const auto& b = ma.data.buffer;
  size_t h = std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return h ^ (std::hash<int64_t>()(ma.data.offset) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
