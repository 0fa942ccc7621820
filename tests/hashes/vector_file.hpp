#pragma once
// Reads the NIST/RFC style "Key = value" vector files of the Debian package
// python3-cryptography-vectors. A record ends at a blank line; section
// headers in brackets ("[L = 32]") are kept as fields of later records, a
// bare header ("[ENCRYPT]") as the field "_section", and a bare line
// ("FAIL") as a field with an empty value.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hashtest {

using Record = std::map<std::string, std::string>;

// The package's root directory.
std::filesystem::path cryptoVectorsDir();

// Every record of a file (records without fields are dropped). Lines
// starting with '#' are comments.
std::vector<Record> readVectorFile(const std::filesystem::path& relative);

std::vector<uint8_t> hexBytes(const std::string& hex);

}  // namespace hashtest
