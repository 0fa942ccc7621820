// SHA-224/256 on ARM64 with the ARMv8 instructions, run under emulation by
// run.sh: the NIST CAVP vectors through the ARMv8 routine and the default
// choice, and random inputs in random update splits against the reference
// routine. A plain program (no test framework is cross-built); it prints one
// line per failure and exits 1, 77 when the processor lacks the instructions.

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hashes/cpufeatures.hpp"
#include "hashes/sha2.hpp"
#include "hashes/sha2_neon.hpp"
#include "hashes/sha2_ref.hpp"

using namespace hashes;

namespace {

int failures = 0;

void fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  ++failures;
}

std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

template <class Ctx>
std::string digestWith(Sha2Implementation impl, std::span<const uint8_t> data) {
  Ctx ctx;
  ctx.init(impl, cpuFeatures());
  ctx.update(data);
  const std::string out = toString(ctx.finish());
  ctx.clear();
  return out;
}

// "Len = n", "Msg = hex", "MD = hex" records of a CAVP response file.
template <class Ctx>
int checkVectorFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    fail("cannot read " + path);
    return 0;
  }
  std::string line, len, msg;
  int count = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Len") len = value;
    else if (key == "Msg") msg = value;
    else if (key == "MD") {
      auto bytes = hexBytes(msg);
      bytes.resize(std::stoul(len) / 8);  // "Len = 0" comes with "Msg = 00"
      for (auto impl : {Sha2Implementation::ArmSha2, Sha2Implementation::Default}) {
        if (digestWith<Ctx>(impl, bytes) != value) fail(path + " Len=" + len);
      }
      ++count;
    }
  }
  return count;
}

// Random inputs of 0 to 1000 bytes fed in random update splits: the ARMv8
// routine, forced by the implementation choice, equals the reference.
void checkRandomSplits() {
  std::mt19937 rng(20261219);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> data(rng() % 1001);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    sha256 arm, ref;
    arm.init(Sha2Implementation::ArmSha2, cpuFeatures());
    ref.init(Sha2Implementation::Ref, cpuFeatures());
    size_t p = 0;
    while (p < data.size()) {
      const size_t n = std::min<size_t>(data.size() - p, rng() % 130);
      arm.update(std::span(data).subspan(p, n));
      p += n;
    }
    ref.update(data);
    if (arm.finish() != ref.finish()) fail("random split, " + std::to_string(data.size()) + " bytes");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: %s <SHA2 vector directory>\n", argv[0]);
    return 2;
  }
  if (!cpuFeatures().contains(CpuFeature::ArmSha2)) {
    std::printf("skipped: the processor has no SHA-256 instructions\n");
    return 77;
  }
  for (auto impl : {Sha2Implementation::Default, Sha2Implementation::ArmSha2})
    if (getSha256CompressFunction(impl, cpuFeatures()) != sha2_neon::sha256Compress)
      fail("the default and ARMv8 choices do not give the ARMv8 routine");
  if (getSha256CompressFunction(Sha2Implementation::Ref, cpuFeatures()) != sha2_ref::sha256Compress)
    fail("the reference choice is not the reference routine");
  // The resolver of the default slot binds the ARMv8 routine as well.
  if (toString(sha256::digest(std::string_view("abc"))) !=
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
    fail("one-shot digest of \"abc\"");
  const std::string dir = argv[1];
  int vectors = 0;
  vectors += checkVectorFile<sha224>(dir + "/SHA224ShortMsg.rsp");
  vectors += checkVectorFile<sha224>(dir + "/SHA224LongMsg.rsp");
  vectors += checkVectorFile<sha256>(dir + "/SHA256ShortMsg.rsp");
  vectors += checkVectorFile<sha256>(dir + "/SHA256LongMsg.rsp");
  if (vectors < 250) fail("only " + std::to_string(vectors) + " vectors read");
  checkRandomSplits();
  std::printf("%d vectors and 2000 random splits checked, %d failures\n", vectors, failures);
  return failures == 0 ? 0 : 1;
}
