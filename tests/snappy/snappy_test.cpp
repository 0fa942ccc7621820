/*
 * Checks the CRC-32C routines, the raw block codec and the framed stream codec against fixed
 * vectors, hand-built byte streams and two other implementations. Raw streams are a varint length
 * followed by literal and copy elements; framed streams are an identifier followed by chunks with
 * masked checksums. Seeded corpora go through the C library and a Node script in both directions,
 * so an encoder and decoder that share a mistake cannot hide it. The rest covers refusals: which
 * error each malformed, oversized or truncated input gives, and that a huge declared length costs
 * no memory.
 */
#include <gtest/gtest.h>
#include <snappy-c.h>
#include <sys/resource.h>

#include <random>
#include <string>

#include "snappy/snappy.hpp"
#include "support/support.hpp"

using namespace snappy;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Corpora from 0 bytes to 200 KiB: zeros, random, text, repeats.
std::vector<std::pair<std::string, Bytes>> corpora() {
  std::vector<std::pair<std::string, Bytes>> out;
  // The fixed seed keeps the corpora identical from run to run, so a failing name can be
  // reproduced.
  std::mt19937 rng(7);
  const char* words[] = {"block", "header", "the", "proof", "0x5f3a", "receipt", "\n", "of", "light client", ", "};
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100}, size_t{4096}, size_t{65535},
                   size_t{65536}, size_t{65537}, size_t{100000}, size_t{204800}}) {
    // Each size appends zeros, random, text and repeats in this order. InteropWithReferenceLibrary
    // picks an entry by position, so a new kind or size shifts its index.
    out.emplace_back("zeros" + std::to_string(n), Bytes(n, 0));
    Bytes random(n);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    out.emplace_back("random" + std::to_string(n), random);
    Bytes text;
    // Whole words are appended until the size is reached or passed; the resize below trims the
    // overshoot.
    while (text.size() < n) {
      std::string_view w = words[rng() % 10];
      text.insert(text.end(), w.begin(), w.end());
    }
    text.resize(n);
    out.emplace_back("text" + std::to_string(n), text);
    Bytes repeats(n);
    // A pattern of period 7 whose letters shift by 0, 1 or 2 every 5000 bytes. At i = 5000 the
    // index is 5000 % 7 = 2, so 'c' + 1 gives 'd'.
    for (size_t i = 0; i < n; ++i) repeats[i] = static_cast<uint8_t>("abcdefg"[i % 7] + (i / 5000) % 3);
    out.emplace_back("repeats" + std::to_string(n), repeats);
  }
  return out;
}

Bytes libCompress(const Bytes& in) {
  // len goes in as the buffer's capacity and comes back as the bytes written, hence the resize
  // afterwards.
  size_t len = snappy_max_compressed_length(in.size());
  Bytes out(len);
  EXPECT_EQ(
      snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()), &len),
      SNAPPY_OK);
  out.resize(len);
  return out;
}

Bytes libUncompress(const Bytes& in) {
  size_t len = 0;
  if (snappy_uncompressed_length(reinterpret_cast<const char*>(in.data()), in.size(), &len) != SNAPPY_OK) return {};
  Bytes out(len);
  // A body that fails gives two marker bytes. No corpus has two bytes, so the marker cannot match
  // the expected data.
  if (snappy_uncompress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()),
                        &len) != SNAPPY_OK)
    return {0xDE, 0xAD};
  out.resize(len);
  return out;
}

}  // namespace

TEST(Crc32c, Rfc3720Vectors) {
  Bytes zeros(32, 0), ones(32, 0xFF), up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<uint8_t>(i);
    down[i] = static_cast<uint8_t>(31 - i);
  }
  Bytes pdu = svptest::fromHex(
      "01c000000000000000000000000000001400000000000400000000140000001828000000000000000200000000000000");
  // The same vectors run through both entry points; the second argument is the CRC to continue
  // from, 0 for a fresh start.
  for (auto fn : {crc32cPortable, crc32c}) {
    EXPECT_EQ(fn(zeros, 0), 0x8A9136AAu);
    EXPECT_EQ(fn(ones, 0), 0x62A8AB43u);
    EXPECT_EQ(fn(up, 0), 0x46DD794Eu);
    EXPECT_EQ(fn(down, 0), 0x113FDB5Cu);
    EXPECT_EQ(fn(pdu, 0), 0xD9963A56u);
    EXPECT_EQ(fn(bytesOf("123456789"), 0), 0xE3069283u);
  }
  // Masking rotates the CRC right by 15 bits and adds 0xA282EAD8. The CRC of no bytes is 0, so the
  // constant alone remains.
  EXPECT_EQ(maskedCrc({}), 0xA282EAD8u);
  // 0xE3069283 rotated right by 15 is 0x2507C60D, and adding 0xA282EAD8 gives 0xC78AB0E5.
  EXPECT_EQ(maskedCrc(bytesOf("123456789")), 0xC78AB0E5u);
}

TEST(Crc32c, PortableAndHardwareAgree) {
  if (!hardwareCrc32cAvailable()) GTEST_SKIP() << "no SSE4.2 on this machine";
  std::mt19937 rng(3);
  Bytes data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Offsets 0 to 8 pass through every alignment of an 8-byte word, and the lengths straddle one
  // word. The nonzero start value checks continuing a CRC as well.
  for (size_t off = 0; off < 9; ++off) {
    for (size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{63}, size_t{4000}}) {
      std::span<const uint8_t> s(data.data() + off, len);
      EXPECT_EQ(crc32cPortable(s, 0x1234), crc32cHardware(s, 0x1234));
    }
  }
}

TEST(SnappyBlock, ElementsAsSpecified) {
  Bytes sixteen = bytesOf("0123456789abcdef");
  Bytes out(maxCompressedLen(16));
  size_t n = encodeBlock(sixteen, out);
  ASSERT_EQ(n, 17u);
  // A literal tag is (length - 1) << 2, so 16 bytes give 15 * 4 = 0x3C. One tag plus 16 bytes
  // makes the 17 above; encodeBlock writes no length prefix.
  EXPECT_EQ(out[0], 0x3C);
  EXPECT_TRUE(std::equal(sixteen.begin(), sixteen.end(), out.begin() + 1));

  Bytes zeros(100, 0);
  Bytes z(maxCompressedLen(100));
  size_t zn = encodeBlock(zeros, z);
  EXPECT_EQ(z[0], 0x00);  // a literal of one byte
  EXPECT_EQ(z[1], 0x00);
  // After the one-byte literal, 99 bytes remain. Copies of up to 64 bytes take 3 bytes each, so 64
  // + 35 fits in 2 + 3 + 3 = 8.
  EXPECT_LT(zn, 10u);
  // The braces make one byte of value 100, not 100 bytes. It is the length varint that decode
  // expects in front of the block.
  Bytes stream{100};
  stream.insert(stream.end(), z.begin(), z.begin() + static_cast<ptrdiff_t>(zn));
  EXPECT_EQ(decode(stream, 1000).value(), zeros);
}

TEST(SnappyBlock, DecoderRejects) {
  Bytes out(16);
  EXPECT_EQ(uncompress(Bytes{0x00}, out).value(), 0u);
  // Nothing may follow once the declared length, here 0, has been produced.
  EXPECT_EQ(uncompress(Bytes{0x00, 0x00}, out).error(), CodecError::invalidInput);
  EXPECT_EQ(uncompress(Bytes{}, out).error(), CodecError::invalidInput);
  Bytes eight(8);
  // The literal is valid (0x24 is (10 - 1) << 2), so the 8-byte buffer is the sole reason for
  // refusal.
  EXPECT_EQ(uncompress(Bytes{10, 0x24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, eight).error(), CodecError::bufferTooSmall);
  // Copies with offset 0 and with an offset beyond the output so far.
  EXPECT_EQ(uncompress(Bytes{5, 0x00, 'a', 0x01, 0x00}, out).error(), CodecError::invalidInput);
  EXPECT_EQ(uncompress(Bytes{5, 0x00, 'a', 0x01, 0x02}, out).error(), CodecError::invalidInput);
  // Tag 0x01 copies 4 bytes at the offset in the next byte. With offset 1 the copy overlaps its
  // own output and repeats 'a', giving 1 + 4 = 5 bytes.
  EXPECT_EQ(uncompress(Bytes{5, 0x00, 'a', 0x01, 0x01}, out).value(), 5u);  // 'a' then 4 more
  // A literal running past the input, a cut tag, a length that wraps.
  EXPECT_EQ(uncompress(Bytes{3, 0x08, 'a'}, out).error(), CodecError::invalidInput);
  EXPECT_EQ(uncompress(Bytes{3, 0x00, 'a', 0x02, 0x01}, out).error(), CodecError::invalidInput);
  // Tag 0xFC takes length - 1 from the next four bytes; 0xFFFFFFFF + 1 would wrap to 0 in 32 bits.
  EXPECT_EQ(uncompress(Bytes{3, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF}, out).error(), CodecError::invalidInput);
  // Fewer bytes produced than declared; an over-long length varint.
  EXPECT_EQ(uncompress(Bytes{3, 0x00, 'a'}, out).error(), CodecError::invalidInput);
  // The fifth varint byte contributes 0x10 << 28 = 2^32, one more than a 32-bit length can hold.
  EXPECT_EQ(uncompress(Bytes{0x80, 0x80, 0x80, 0x80, 0x10}, out).error(), CodecError::invalidInput);
  // A short copy close to the end of the caller's buffer stays inside it.
  Bytes shortCopy{12, 0x1C, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x01, 0x08};
  // Eight literal bytes and a 4-byte copy from offset 8 make 12, leaving 10 spare bytes after the
  // output.
  Bytes room(22);
  EXPECT_EQ(uncompress(shortCopy, room).value(), 12u);
  EXPECT_EQ(std::string(room.begin(), room.begin() + 12), "abcdefghabcd");
  // The size cap is applied before decoding or allocating.
  EXPECT_EQ(decode(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, 1 << 20).error(), CodecError::invalidInput);
  Bytes ok = encode(Bytes(50, 'x'));
  // The cap is inclusive: 50 bytes pass a cap of 50 and fail one of 49.
  EXPECT_EQ(decode(ok, 50).value().size(), 50u);
  EXPECT_EQ(decode(ok, 49).error(), CodecError::bufferTooSmall);
  // A stream of no bytes and a broken stream are told apart.
  EXPECT_EQ(decode(Bytes{0x00}, 16).value(), Bytes{});
  EXPECT_EQ(decode(Bytes{}, 16).error(), CodecError::invalidInput);
  EXPECT_EQ(decode(Bytes{0x00, 0x00}, 16).error(), CodecError::invalidInput);
}

TEST(SnappyBlock, InteropWithReferenceLibrary) {
  for (const auto& [name, data] : corpora()) {
    Bytes ours = encode(data);
    EXPECT_EQ(libUncompress(ours), data) << name;
    Bytes theirs = libCompress(data);
    EXPECT_EQ(decode(theirs, data.size()).value(), data) << name;
    // Every truncation of a small stream fails cleanly.
    if (data.size() == 100) {
      // The cut stays below the full size, so the intact stream is not among these; cut 0 is the
      // empty input.
      for (size_t cut = 0; cut < theirs.size(); ++cut) {
        Bytes part(theirs.begin(), theirs.begin() + static_cast<ptrdiff_t>(cut));
        EXPECT_EQ(decode(part, 1000).error(), CodecError::invalidInput) << name << " cut " << cut;
      }
    }
  }
  // Text compresses about as well as the reference.
  Bytes text = corpora()[2 + 4 * 8].second;  // text of 65536 bytes
  // Entry 2 + 4 * 8 = 34 is the text of the ninth size. The size check catches a changed corpus
  // list before the comparison below misleads.
  ASSERT_EQ(text.size(), 65536u);
  EXPECT_LT(encode(text).size(), libCompress(text).size() * 11 / 10);
}

TEST(SnappyFramed, ChunkRules) {
  Bytes header(framingHeader, framingHeader + 10);
  Bytes out(100);
  EXPECT_EQ(uncompressFramed(header, out).value(), (FramedCounts{10, 0}));
  // An empty stream decodes to no bytes; a broken one to its error.
  EXPECT_EQ(decodeFramed(header, 100).value(), Bytes{});
  EXPECT_EQ(decodeFramed(Bytes{}, 100).error(), FrameError::invalidInput);
  Bytes unknown = header;
  unknown.insert(unknown.end(), {0x02, 0, 0, 0});
  EXPECT_EQ(decodeFramed(unknown, 100).error(), FrameError::unknownChunk);
  EXPECT_EQ(uncompressFramed(Bytes(header.begin(), header.begin() + 9), out).error(), FrameError::invalidInput);
  // Puts the stream identifier in front of a chunk, so each case fails or passes on the chunk
  // itself.
  auto with = [&](Bytes chunk) {
    Bytes s = header;
    s.insert(s.end(), chunk.begin(), chunk.end());
    return s;
  };
  EXPECT_EQ(uncompressFramed(with({0x02, 0, 0, 0}), out).error(), FrameError::unknownChunk);
  // Type 0x80 may be skipped: 10 + 4 + 2 = 16 bytes are read and none written. Type 0x02 above may
  // not be skipped.
  EXPECT_EQ(uncompressFramed(with({0x80, 2, 0, 0, 9, 9}), out).value(), (FramedCounts{16, 0}));
  // A data chunk starts with a 4-byte checksum, so a chunk length of 3 is too short.
  EXPECT_EQ(uncompressFramed(with({0x01, 3, 0, 0, 1, 2, 3}), out).error(), FrameError::invalidInput);
  Bytes emptyChunk{0x01, 4, 0, 0};
  uint32_t crc0 = maskedCrc({});
  // The checksum is stored little-endian. A chunk holding that and no data is valid and brings the
  // bytes read to 10 + 4 + 4 = 18.
  for (int i = 0; i < 4; ++i) emptyChunk.push_back(static_cast<uint8_t>(crc0 >> (8 * i)));
  EXPECT_EQ(uncompressFramed(with(emptyChunk), out).value(), (FramedCounts{18, 0}));
  EXPECT_TRUE(uncompressFramed(with(header), out).isOk());  // a second identifier
  Bytes badId = header;
  badId[9] = 'Z';
  EXPECT_EQ(uncompressFramed(with(badId), out).error(), FrameError::invalidInput);
  // A compressed chunk declaring 65,537 bytes.
  EXPECT_FALSE(uncompressedLenFramed(with({0x00, 8, 0, 0, 0, 0, 0, 0, 0x81, 0x80, 0x04, 0x00})).has_value());
}

// A few bytes may declare gigabytes; what cannot decode to that much is
// refused before the declared length is allocated, and the densest real
// streams still decode.
TEST(SnappyBlock, DeclaredLengthBeyondWhatTheInputCanHoldIsRefusedUpFront) {
  Bytes framed(std::begin(framingHeader), std::end(framingHeader));
  // Each round adds 11 bytes that declare 0x04 << 14 = 65536, so about 11 KB of input claims
  // 65,536,000 bytes.
  for (int i = 0; i < 1000; ++i) {
    // A compressed chunk of 7 data bytes: checksum, then a varint of 65536.
    for (uint8_t b : {0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x04}) framed.push_back(b);
  }
  rusage before{}, after{};
  // ru_maxrss is a high-water mark in kilobytes on Linux and never falls, so the difference shows
  // growth even if memory was freed in between.
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  EXPECT_EQ(decode(Bytes{0x80, 0x80, 0x80, 0x80, 0x04}, SIZE_MAX).error(), CodecError::invalidInput);  // 1 GiB declared
  EXPECT_EQ(decodeFramed(framed, SIZE_MAX).error(), FrameError::invalidInput);  // 65.5 MB declared
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes of peak memory added";
  Bytes zeros(1 << 20);
  EXPECT_EQ(decode(encode(zeros), SIZE_MAX).value(), zeros);
  EXPECT_EQ(decodeFramed(encodeFramed(zeros), SIZE_MAX).value(), zeros);
}

TEST(SnappyFramed, ChecksumsAndSizeCap) {
  // 70000 bytes exceed the 65536 a chunk may hold, so the stream has a second chunk, of 4464
  // bytes.
  Bytes data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 / 3);
  Bytes framed = encodeFramed(data);
  EXPECT_EQ(uncompressedLenFramed(framed), data.size());
  EXPECT_EQ(decodeFramed(framed, data.size()).value(), data);
  EXPECT_EQ(decodeFramed(framed, data.size() - 1).error(), FrameError::bufferTooSmall);
  // Flip one payload byte of the second chunk: its checksum no longer fits.
  Bytes bad = framed;
  bad[bad.size() - 2] ^= 0x01;
  Bytes out(data.size());
  EXPECT_EQ(uncompressFramed(bad, out).error(), FrameError::crcMismatch);
  EXPECT_EQ(decodeFramed(bad, data.size()).error(), FrameError::crcMismatch);
  // Every truncation fails, except the cut right after the identifier: a
  // whole stream of no chunks.
  for (size_t cut = 0; cut < 200; ++cut) {
    Bytes part(framed.begin(), framed.begin() + static_cast<ptrdiff_t>(cut));
    auto got = decodeFramed(part, data.size());
    if (cut == sizeof framingHeader) EXPECT_EQ(got.value(), Bytes{});
    else EXPECT_EQ(got.error(), FrameError::invalidInput) << cut;
  }
}

TEST(SnappyFramed, InteropWithNodeSnappyStream) {
  for (const auto& [name, data] : corpora()) {
    // Each entry starts two Node processes, so three sizes stand for the rest: one byte, exactly
    // one full chunk, and more than one.
    if (data.size() != 1 && data.size() != 65536 && data.size() != 100000) continue;
    std::string raw(data.begin(), data.end());
    Bytes ours = encodeFramed(data);
    auto dec = svptest::runNode("snappy_stream.mjs", {"uncompress"}, std::string(ours.begin(), ours.end()));
    // Stops at a failed script and shows its error output, since comparing its bytes would say
    // little.
    ASSERT_EQ(dec.exitCode, 0) << name << dec.err;
    EXPECT_EQ(dec.out, raw) << name;
    auto enc = svptest::runNode("snappy_stream.mjs", {"compress"}, raw);
    ASSERT_EQ(enc.exitCode, 0) << name << enc.err;
    EXPECT_EQ(decodeFramed(Bytes(enc.out.begin(), enc.out.end()), data.size()).value(), data) << name;
  }
}
