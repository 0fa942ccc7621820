/*
 * Turns headers, transactions, receipts and withdrawals into RLP bytes or hashes, and decodes
 * headers and transactions. Where encoding can fail, the value is checked first, by its type or
 * its optional fields, and an error is returned before the encoder runs. Transaction decoding
 * works the other way round: the field reader throws on bad input and catchRlp turns that into an
 * error result. Submitted blob transactions are first unwrapped from their network form and then
 * take the same path through decodeTransaction.
 */
#include "eth/rlp/eth_rlp.hpp"

#include "results/try.hpp"

namespace eth {

namespace {
// Same order as presentOptionals, because validateOptionalFields uses one index for both. A new
// optional field has to go at the same position in each.
constexpr const char* optionalNames[] = {
    "baseFeePerGas",         "withdrawalsRoot", "blobGasUsed",         "excessBlobGas",
    "parentBeaconBlockRoot", "requestsHash",    "blockAccessListHash", "slotNumber"};

std::array<bool, 8> presentOptionals(const Header& h) {
  return {h.baseFeePerGas.isSome(),         h.withdrawalsRoot.isSome(),
          h.blobGasUsed.isSome(),           h.excessBlobGas.isSome(),
          h.parentBeaconBlockRoot.isSome(), h.requestsHash.isSome(),
          h.blockAccessListHash.isSome(),   h.slotNumber.isSome()};
}

// Only RlpError becomes an error result; other exceptions, such as a failed allocation, pass
// through.
template <class T>
results::Result<T, RlpDecodeError> catchRlp(auto&& f) {
  try {
    return results::ok(f());
  } catch (const RlpError& e) {
    return results::err(rlpDecodeError(e));
  }
}

[[noreturn]] void tooFewItems() { throw RlpTrailingItems("list has fewer items than the record has fields"); }
}  // namespace

std::string_view enumName(RlpEncodeErrorKind k) noexcept {
  switch (k) {
    case RlpEncodeErrorKind::optionalFieldGap: return "optionalFieldGap";
    case RlpEncodeErrorKind::unsupportedTxType: return "unsupportedTxType";
    case RlpEncodeErrorKind::unsupportedReceiptType: return "unsupportedReceiptType";
    case RlpEncodeErrorKind::invalidLegacyV: return "invalidLegacyV";
    case RlpEncodeErrorKind::unsignedDeposit: return "unsignedDeposit";
  }
  return "?";
}

// Appends to out without clearing it. The field name is read only for a gap, and the type only for
// the two unsupported kinds.
void appendText(std::string& out, const RlpEncodeError& e) {
  switch (e.kind) {
    case RlpEncodeErrorKind::optionalFieldGap:
      out += "`missing == nil` ";
      out += e.field;
      out += " expected";
      return;
    case RlpEncodeErrorKind::unsupportedTxType:
      out += "appendTxPayload: Unsupported tx type ";
      results::appendText(out, static_cast<unsigned>(e.type));
      return;
    case RlpEncodeErrorKind::unsupportedReceiptType:
      out += "append: Unsupported receipt type ";
      results::appendText(out, static_cast<unsigned>(e.type));
      return;
    case RlpEncodeErrorKind::invalidLegacyV: out += "invalid legacy signature V"; return;
    case RlpEncodeErrorKind::unsignedDeposit: out += "a deposit transaction carries no signature"; return;
  }
}

// ---- header ---------------------------------------------------------------------

results::Result<void, RlpEncodeError> validateOptionalFields(const Header& h) {
  // Optional fields may only be missing from the end. RLP lists carry no names, so a field after a
  // gap would be read back as the missing one. With withdrawalsRoot absent and blobGasUsed
  // present, the error names withdrawalsRoot, the first one missing.
  const auto present = presentOptionals(h);
  const char* missing = nullptr;
  for (size_t i = 0; i < present.size(); ++i) {
    if (!present[i]) {
      if (missing == nullptr) missing = optionalNames[i];
    } else if (missing != nullptr) {
      return results::err(RlpEncodeError{RlpEncodeErrorKind::optionalFieldGap, missing});
    }
  }
  return results::ok();
}

size_t countFieldsRuntime(const Header& h) {
  // Starts from the 15 fields that are always there: a header with only baseFeePerGas and
  // withdrawalsRoot set gives 17. Gaps are not noticed here.
  size_t n = 15;
  for (bool b : presentOptionals(h)) n += b ? 1 : 0;
  return n;
}

results::Result<Hash32, RlpEncodeError> computeRlpHash(const Header& h) {
  auto v = validateOptionalFields(h);
  SVP_TRY(v);
  return results::ok(rlpHashWith<2>([&](auto& w) { rlpAppend(w, h); }));
}

results::Result<std::vector<uint8_t>, RlpEncodeError> encode(const Header& h) {
  auto v = validateOptionalFields(h);
  SVP_TRY(v);
  return results::ok(rlpEncode(h));
}

results::Result<Header, RlpDecodeError> decodeHeader(std::span<const uint8_t> bytes) {
  return rlpDecode<Header>(bytes);
}

// ---- transactions -----------------------------------------------------------------

results::Result<void, RlpEncodeError> checkTxType(TxType t) {
  if (hasEncoding(t)) return results::ok();
  return results::err(RlpEncodeError{RlpEncodeErrorKind::unsupportedTxType, {}, static_cast<uint8_t>(t)});
}

results::Result<void, RlpEncodeError> checkReceiptType(TxType t) {
  if (hasEncoding(t)) return results::ok();
  return results::err(RlpEncodeError{RlpEncodeErrorKind::unsupportedReceiptType, {}, static_cast<uint8_t>(t)});
}

results::Result<std::vector<uint8_t>, RlpEncodeError> encode(const Transaction& tx) {
  // Checked up front because rlpEncode returns plain bytes and has no error result for a type
  // without an encoding.
  auto c = checkTxType(tx.txType);
  SVP_TRY(c);
  return results::ok(rlpEncode(tx));
}

results::Result<Hash32, RlpEncodeError> computeRlpHash(const Transaction& tx) {
  auto c = checkTxType(tx.txType);
  SVP_TRY(c);
  return results::ok(rlpHashWith<17>([&](auto& w) { rlpAppend(w, tx); }));
}

results::Result<Hash32, RlpEncodeError> txSigningHash(const Transaction& tx) {
  if (tx.txType == TxType::TxLegacy) {
    // For a legacy transaction V decides what was signed, so it must be set before the hash is
    // asked for. 27 and 28 mean the six plain fields, 35 and up add the chain id and two zeros,
    // and other values are refused.
    if (tx.V != 27 && tx.V != 28 && tx.V < 35) return results::err(RlpEncodeError{RlpEncodeErrorKind::invalidLegacyV});
    const bool eip155 = tx.V >= 35;
    return results::ok(rlpHashWith<2>([&](auto& w) {
      w.startList(eip155 ? 9 : 6);
      w.writeInt(tx.nonce);
      w.append(tx.gasPrice);
      w.writeInt(tx.gasLimit);
      rlpAppend(w, tx.to);
      w.append(tx.value);
      w.writeBlob(tx.payload);
      if (eip155) {
        // Recovers the chain id from V: 37 and 38 both give 1, as the lowest step only carries the
        // signature's parity.
        w.writeInt((tx.V - 35) / 2);
        w.writeInt(0);
        w.writeInt(0);
      }
    }));
  }
  // Tested before the general type check, so a deposit gets its own error kind.
  if (tx.txType == TxType::TxDeposit) return results::err(RlpEncodeError{RlpEncodeErrorKind::unsignedDeposit});
  if (tx.txType == TxType::TxEip8141 || !isEncodableType(tx.txType))
    return results::err(RlpEncodeError{RlpEncodeErrorKind::unsupportedTxType, {}, static_cast<uint8_t>(tx.txType)});
  return results::ok(rlpHashWith<17>([&](auto& w) {
    // The type byte goes ahead of the list and is hashed with it, so equal fields under two types
    // give different hashes.
    w.appendDetached(static_cast<uint8_t>(tx.txType));
    tx_rlp::appendTxPayload(w, tx, false);
  }));
}

namespace {

// Reads the fields in wire order, so the order of the statements in each case is the format
// itself. The type byte must already be consumed, and top has to stand at the list. Both too few
// and too many items throw.
Transaction readTxFields(Rlp& top, TxType type) {
  Transaction tx;
  tx.txType = type;
  Rlp it = top.readListPayload();
  auto need = [&]() -> Rlp& {
    if (!it.hasData()) tooFewItems();
    return it;
  };
  auto u256 = [&] { return need().readUInt256(); };
  auto u64 = [&] { return need().readUint64(); };
  auto to = [&] {
    // Stays empty for a contract creation, which has no recipient.
    results::Opt<Address> a;
    rlpRead(need(), a);
    return a;
  };
  auto sigAndEnd = [&] {
    tx.V = u64();
    tx.R = u256();
    tx.S = u256();
  };
  switch (type) {
    case TxType::TxLegacy:
      tx.nonce = u64();
      tx.gasPrice = u256();
      tx.gasLimit = u64();
      tx.to = to();
      tx.value = u256();
      tx.payload = need().readBytes();
      sigAndEnd();
      // A legacy list has no chain id field, so it is derived from V. With V at 27 or 28 chainId
      // keeps its initial value.
      if (tx.V >= 35) tx.chainId = UInt256((tx.V - 35) / 2);
      break;
    case TxType::TxEip2930:
      tx.chainId = u256();
      tx.nonce = u64();
      tx.gasPrice = u256();
      tx.gasLimit = u64();
      tx.to = to();
      tx.value = u256();
      tx.payload = need().readBytes();
      rlpRead(need(), tx.accessList);
      sigAndEnd();
      break;
    // These three share their first nine fields. The type's own fields come between the access
    // list and the signature, so they must be read before sigAndEnd.
    case TxType::TxEip1559:
    case TxType::TxEip4844:
    case TxType::TxEip7702:
      tx.chainId = u256();
      tx.nonce = u64();
      tx.maxPriorityFeePerGas = u256();
      tx.maxFeePerGas = u256();
      tx.gasLimit = u64();
      tx.to = to();
      tx.value = u256();
      tx.payload = need().readBytes();
      rlpRead(need(), tx.accessList);
      if (type == TxType::TxEip4844) {
        tx.maxFeePerBlobGas = u256();
        rlpRead(need(), tx.versionedHashes);
      } else if (type == TxType::TxEip7702) {
        rlpRead(need(), tx.authorizationList);
      }
      sigAndEnd();
      break;
    // This type has no V, R and S; a list of signatures follows the frames instead. Frames, gas
    // and fees are nested lists with their own cursors, and each needs its own check for missing
    // and surplus items, because the outer check sees a nested list as one item.
    case TxType::TxEip8141: {
      tx.chainId = u256();
      rlpRead(need(), tx.nonceKeys);
      tx.nonce = u64();
      tx.sender = need().readFixed<20>();
      Rlp frames = need().readListPayload();
      while (frames.hasData()) {
        Rlp f = frames.readListPayload();
        TransactionFrame fr;
        auto fneed = [&]() -> Rlp& {
          if (!f.hasData()) tooFewItems();
          return f;
        };
        fr.mode = fneed().readUint8();
        fr.flags = fneed().readUint8();
        rlpRead(fneed(), fr.target);
        // Gas is a list of exactly two numbers, the gas limit and then the state gas limit.
        Rlp gas = fneed().readListPayload();
        if (!gas.hasData()) tooFewItems();
        fr.gasLimit = gas.readUint64();
        if (!gas.hasData()) tooFewItems();
        fr.stateGasLimit = gas.readUint64();
        if (gas.hasData()) throw RlpTrailingItems("list has more items than the record has fields");
        fr.value = fneed().readUInt256();
        fr.data = fneed().readBytes();
        if (f.hasData()) throw RlpTrailingItems("list has more items than the record has fields");
        tx.frames.push_back(std::move(fr));
      }
      rlpRead(need(), tx.signatures);
      Rlp fees = need().readListPayload();
      auto feeNeed = [&]() -> Rlp& {
        if (!fees.hasData()) tooFewItems();
        return fees;
      };
      tx.maxPriorityFeePerGas = feeNeed().readUInt256();
      tx.maxFeePerGas = feeNeed().readUInt256();
      tx.maxFeePerBlobGas = feeNeed().readUInt256();
      if (fees.hasData()) throw RlpTrailingItems("list has more items than the record has fields");
      rlpRead(need(), tx.versionedHashes);
      break;
    }
    default: break;
  }
  if (it.hasData()) throw RlpTrailingItems("list has more items than the record has fields");
  return tx;
}

}  // namespace

results::Result<Transaction, RlpDecodeError> decodeTransaction(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return results::err(RlpDecodeError{RlpDecodeErrorKind::emptyInput, "empty transaction"});
  TxType type = TxType::TxLegacy;
  size_t off = 0;
  // The first byte tells the forms apart. From 0xc0 up it is an RLP list header, so the input is
  // legacy and is read from offset 0; 0x02 is a type, and its list starts at offset 1. Bytes 0x80
  // to 0xbf are neither, and a 0 is refused because legacy transactions carry no type byte.
  if (bytes[0] < 0xc0) {
    if (bytes[0] > 0x7f || !isEncodableType(static_cast<TxType>(bytes[0])) || bytes[0] == 0)
      return results::err(RlpDecodeError{RlpDecodeErrorKind::unsupportedType,
                                         "Unsupported tx type " + std::to_string(static_cast<unsigned>(bytes[0]))});
    type = static_cast<TxType>(bytes[0]);
    off = 1;
  }
  Rlp r(bytes.subspan(off));
  auto tx = catchRlp<Transaction>([&] {
    if (!r.isList()) throw RlpTypeMismatch("expected list");
    return readTxFields(r, type);
  });
  // Looks for leftovers only after a successful read; otherwise the first error is the one
  // returned.
  if (tx && r.hasData())
    return results::err(RlpDecodeError{RlpDecodeErrorKind::trailingBytes, "trailing bytes after the RLP item"});
  return tx;
}

// Accepts a blob transaction in either form and any other transaction as its plain envelope. The
// result pairs the transaction with the envelope it was decoded from, so whatever follows the
// inner list in the network form is not kept.
results::Result<SubmittedTransaction, RlpDecodeError> decodeSubmittedTransaction(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> envelope;
  if (bytes.size() > 1 && bytes[0] == static_cast<uint8_t>(TxType::TxEip4844)) {
    // In the network form the list's first item is the transaction's own
    // list; in the envelope it is the chain id.
    Rlp outer(bytes.subspan(1));
    auto inner = catchRlp<std::span<const uint8_t>>([&] {
      // An empty span means that this is not the network form. The input is then used whole, and
      // decodeTransaction reports what is wrong with it, if anything.
      if (!outer.isList()) return std::span<const uint8_t>{};
      Rlp first = outer.listElem(0);
      if (!first.isList()) return std::span<const uint8_t>{};
      outer.skipElem();
      // Checked here because the outer list is not passed on, so decodeTransaction could not
      // notice bytes after it.
      if (outer.hasData()) throw MalformedRlpError("trailing bytes after the RLP item");
      return first.rawItem();
    });
    SVP_TRY(inner);
    if (!inner->empty()) {
      envelope.reserve(inner->size() + 1);
      // The inner list has no type byte of its own, so it is put back in front to form an
      // envelope.
      envelope.push_back(bytes[0]);
      envelope.insert(envelope.end(), inner->begin(), inner->end());
    }
  }
  if (envelope.empty()) envelope.assign(bytes.begin(), bytes.end());
  auto tx = decodeTransaction(envelope);
  SVP_TRY(tx);
  return results::ok(SubmittedTransaction{std::move(*tx), std::move(envelope)});
}

// ---- authorizations ---------------------------------------------------------------

Hash32 rlpHashForSigning(const Authorization& a) {
  // Hashes the byte 0x05 followed by the list of chain id, address and nonce. The byte stands
  // outside the list, so the list still counts three items, and the signature is left out because
  // it is made over this hash.
  return rlpHashWith<0>([&](auto& w) {
    w.appendDetached(0x05);
    w.startList(3);
    w.append(a.chainId);
    w.writeBlob(a.address.span());
    w.writeInt(a.nonce);
  });
}

// ---- receipts and withdrawals -------------------------------------------------------

results::Result<std::vector<uint8_t>, RlpEncodeError> encode(const Receipt& r) {
  auto c = checkReceiptType(r.receiptType);
  SVP_TRY(c);
  return results::ok(rlpEncode(r));
}

// Returns the bytes directly and not a Result, as no check here can refuse a withdrawal.
std::vector<uint8_t> encode(const Withdrawal& w) { return rlpEncode(w); }

}  // namespace eth
