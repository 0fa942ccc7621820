/*
 * Generates the error enum from a single macro list, which the source file expands again into the
 * name table, so numbers and names stay in step. The order of the list fixes each value's number,
 * and enumName uses that number as its index. Adding an entry also means adjusting the
 * compile-time check on the number of names.
 */
#pragma once
// Error values of the trie store. Each value's text form is its name.

#include <cstdint>
#include <string>
#include <string_view>

namespace execution_chain {

// clang-format off
#define SVP_ZIVOVI_ERRORS(X)                                                                              \
  X(NothingSerious) X(CheckAnyVidDeadStorageRoot) X(CheckAnyVidSharedStorageRoot)                        \
  X(CheckAnyVtxEmptyKeyMissing) X(CheckAnyVtxEmptyKeyExpected) X(CheckAnyVtxEmptyKeyMismatch)           \
  X(CheckAnyVtxBranchLinksMissing) X(CheckBeCacheGarbledVTop) X(CheckBeCacheKeyDangling)                 \
  X(CheckBeCacheKeyNonEmpty) X(CheckBeGarbledVTop) X(CheckBeVtxBranchLinksMissing) X(CheckBeVtxInvalid)  \
  X(CheckBeVtxMissing) X(CheckStkKeyStrayZeroEntry) X(CheckStkVtxKeyMismatch) X(CheckRlxVtxKeyMismatch)  \
  X(Deblob256LenUnsupported) X(Deblob64LenUnsupported) X(DeblobBranchGotLeafPrefix)                      \
  X(DeblobBranchTooShort) X(DeblobCodeLenUnsupported) X(DeblobExtSizeGarbled) X(DeblobLeafGotExtPrefix)  \
  X(DeblobLeafSizeGarbled) X(DeblobRVidLenUnsupported) X(DeblobStoHintUnsupported) X(DeblobUnknown)      \
  X(DeblobVtxTooShort) X(DeblobWrongSize) X(DeblobWrongType) X(DelBranchExpexted)                        \
  X(DelBranchWithoutRefs) X(DelLeafExpexted) X(FetchAccInaccessible) X(FetchAccPathWithoutLeaf)          \
  X(FetchPathNotFound) X(GetKeyNotFound) X(GetVtxNotFound) X(HikeBranchMissingEdge)                      \
  X(HikeBranchTailEmpty) X(HikeBranchUnresolvedEdge) X(HikeDanglingEdge) X(HikeLeafUnexpected)           \
  X(HikeNoLegs) X(HikeRootMissing) X(MergeHikeFailed) X(MergeNoAction) X(MergeStoAccMissing)             \
  X(PartChnBranchPathExhausted) X(PartChnBranchVoidEdge) X(PartChnExtPfxMismatch)                        \
  X(PartChnLeafPathMismatch) X(PartChnNodeConvError) X(PartTrkEmptyPath) X(PartTrkEmptyProof)            \
  X(PartTrkFollowUpKeyMismatch) X(PartTrkGarbledNode) X(PartTrkLeafPfxMismatch) X(PartTrkLinkExpected)   \
  X(PartTrkPathLength) X(PartTrkRlpError) X(DeblobTxFrameVersion) X(DeblobTxFrameTruncated)              \
  X(RdbBeCantCreateTmpDir) X(RdbBeDriverDelAdmError) X(RdbBeDriverDelVtxError)                           \
  X(RdbBeDriverGetAdmError) X(RdbBeDriverGetKeyError) X(RdbBeDriverGetVtxError)                          \
  X(RdbBeDriverPutAdmError) X(RdbBeDriverPutVtxError) X(RdbBeDriverWriteError)
// clang-format on

enum class ZivoviError : uint8_t {
// Numbering starts at 0, so NothingSerious is 0 and CheckAnyVidDeadStorageRoot is 1; an entry put
// in the middle renumbers those after it. The one-byte type has room for 256 entries.
#define SVP_ZIVOVI_ENUM(n) n,
  SVP_ZIVOVI_ERRORS(SVP_ZIVOVI_ENUM)
#undef SVP_ZIVOVI_ENUM
};

// Relies on RdbBeDriverWriteError being the last entry: its number 72 plus 1 gives 73. If an entry
// is added behind it, that one must be named here, or the name table gets more names than it has
// room for and fails to compile.
inline constexpr size_t zivoviErrorCount = static_cast<size_t>(ZivoviError::RdbBeDriverWriteError) + 1;

std::string_view enumName(ZivoviError e) noexcept;
// Text already in `out` is kept; a number outside the list adds nothing.
inline void appendText(std::string& out, ZivoviError e) { out += enumName(e); }

}  // namespace execution_chain
