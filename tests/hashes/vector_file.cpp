/*
 * Turns a vector file into a list of flat records. Lines are trimmed and collected into a current
 * record, which a blank line, a bracket header or the end of the file closes. Closing copies the
 * section fields in first, so each record can be read without its neighbours.
 */
#include "hashes/vector_file.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "support/support.hpp"

namespace hashtest {

std::filesystem::path cryptoVectorsDir() { return "/usr/lib/python3/dist-packages/cryptography_vectors"; }

namespace {
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

std::vector<Record> readVectorFile(const std::filesystem::path& relative) {
  const auto path = cryptoVectorsDir() / relative;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << " (package python3-cryptography-vectors)";
    return {};
  }
  std::vector<Record> out;
  Record section, cur;
  // Record fields win over section fields of the same name, and an empty record adds nothing, so
  // repeated blank lines do no harm.
  auto flush = [&] {
    if (!cur.empty()) {
      Record r = section;
      for (auto& [k, v] : cur) r[k] = v;
      out.push_back(std::move(r));
      cur.clear();
    }
  };
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      // The finished record must take the old section fields before this header changes them.
      flush();
      const std::string body = line.substr(1, line.size() - 2);
      const auto eq = body.find('=');
      if (eq == std::string::npos) section["_section"] = trim(body);
      else section[trim(body.substr(0, eq))] = trim(body.substr(eq + 1));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      cur[line] = "";  // a flag such as "FAIL"
      continue;
    }
    cur[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  flush();
  return out;
}

std::vector<uint8_t> hexBytes(const std::string& hex) { return svptest::fromHex(hex); }

}  // namespace hashtest
