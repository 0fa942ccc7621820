#include "beacon_chain/networking/eth2_discovery.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace beacon_chain {

results::Result<eth::enr::Record, std::string> parseBootstrapAddress(std::string_view address) {
  const std::string lower = utils::toLowerAscii(address.substr(0, 6));
  if (lower.starts_with("enr:")) {
    if (!address.starts_with("enr:")) return results::err(std::string("Invalid bootstrap ENR: Invalid URI prefix"));
    auto r = eth::enr::fromBase64(address.substr(4));
    if (!r) return results::err("Invalid bootstrap ENR: " + r.error());
    return results::ok(std::move(r.value()));
  }
  if (lower.starts_with("enode:")) return results::err(std::string("ENode bootstrap addresses are not supported"));
  return results::err(std::string("Ignoring unrecognized bootstrap address type"));
}

void addBootstrapNode(std::string_view bootstrapAddr, std::vector<eth::enr::Record>& bootstrapEnrs) {
  if (bootstrapAddr.empty() || bootstrapAddr.front() == '#') return;
  const size_t comment = bootstrapAddr.find(" # ");
  auto r = parseBootstrapAddress(bootstrapAddr.substr(0, comment));
  if (r) {
    bootstrapEnrs.push_back(std::move(r.value()));
    return;
  }
  const std::string line(bootstrapAddr);
  SVP_WARN("Ignoring invalid bootstrap address", ("bootstrapAddr", line), ("reason", r.error()));
}

std::string_view fileExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (size_t i = name.size(); i-- > 1;) {
    if (name[i] != '.') continue;
    if (i + 1 == name.size() || name[i - 1] == '.') continue;
    return name.substr(i);
  }
  return {};
}

namespace {

// The whole file, or "cannot open: <path>" (a directory too).
results::Result<std::string, std::string> readBootstrapText(const std::string& path) {
  struct stat st{};
  std::ifstream in;
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) in.open(path, std::ios::binary);
  if (!in.is_open()) return results::err("cannot open: " + path);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return results::err("cannot read: " + path);
  return results::ok(std::move(s).str());
}

}  // namespace

void loadBootstrapFile(const std::string& bootstrapFile, std::vector<eth::enr::Record>& bootstrapEnrs) {
  if (bootstrapFile.empty()) return;
  const std::string ext(fileExtension(bootstrapFile));
  const std::string lower = utils::toLowerAscii(ext);
  if (lower != ".txt" && lower != ".enr") {
    SVP_ERROR("Unknown bootstrap file format", ("ext", ext));
    throw BootstrapFileError("Unknown bootstrap file format: " + ext);
  }
  auto text = readBootstrapText(bootstrapFile);
  if (!text) {
    SVP_ERROR("Could not read bootstrap file", ("msg", text.error()));
    throw BootstrapFileError(text.error());
  }
  for (std::string_view line : utils::strippedLines(text.value())) {
    if (line.empty() || line.front() == '#') continue;
    addBootstrapNode(line, bootstrapEnrs);
  }
}

}  // namespace beacon_chain
