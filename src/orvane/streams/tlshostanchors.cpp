/*
 * Gathers certificate authorities from bundle files and directories into one TrustAnchorSet, and
 * holds the set in use behind an atomic shared pointer. readHostTrustAnchors runs a single
 * Gathering over the places: files until one can be read, then the directories, then finish, which
 * builds the BearSSL views and the origin text. The result takes effect only when handed to
 * useTrustAnchors; until then trustAnchorsInUse gives the built-in table.
 */
#include "orvane/streams/tlshostanchors.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_set>

#include "utils/io2.hpp"

namespace orvane {

namespace {

// Set at the start, read by every client stream made after, on any thread.
std::atomic<std::shared_ptr<const TrustAnchorSet>>& inUse() {
  static std::atomic<std::shared_ptr<const TrustAnchorSet>> set{builtinTrustAnchors()};
  return set;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  // Empty pieces are dropped: "/a::/b:" gives "/a" and "/b". Running up to at == size is harmless,
  // since the piece there is empty.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(':', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// What one read of the places gathers.
class Gathering {
 public:
  HostTrustAnchors result{std::make_shared<TrustAnchorSet>(), {}, {}};

  // The certificates of a file's text, each new anchor kept.
  size_t addText(const std::string& path, std::string_view text) {
    size_t added = 0;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (const auto& cert : tlsanchor::pemCertificates(bytes)) {
      if (!cert.der) {
        result.problems.push_back({path, cert.entry, "its PEM text does not decode (bad base64, or cut short)"});
        continue;
      }
      // A distribution's directory holds its bundle's certificates again.
      if (!seenDer_.emplace(cert.der->begin(), cert.der->end()).second) continue;
      int whyNot = 0;
      auto anchor = tlsanchor::anchorFromDer(*cert.der, &whyNot);
      if (!anchor) {
        result.problems.push_back({path, cert.entry,
                                   whyNot == tlsanchor::kUnsupportedKey
                                       ? std::string("its key is neither RSA nor EC, which TLS here takes")
                                       : "it does not decode: " + sslErrorMsg(whyNot)});
        continue;
      }
      // Two different certificates can carry the same name and key, as a renewed root does. Both
      // pass the DER check above, and only the first becomes an anchor.
      if (!seen_.insert(tlsanchor::anchorKey(*anchor)).second) continue;
      result.set->owned.push_back(std::move(*anchor));
      ++added;
    }
    return added;
  }

  // The file's anchors; false when it cannot be read (`missingIsQuiet`: a
  // file that does not exist is no problem).
  bool addFile(const std::string& path, bool missingIsQuiet, size_t& added) {
    auto text = utils::readWholeFile(path, kMaxBundleBytes);
    if (!text) {
      const int code = text.error();
      if (code == ENOENT && missingIsQuiet) return false;
      result.problems.push_back({path, 0,
                                 code == EFBIG
                                     ? "larger than " + std::to_string(kMaxBundleBytes >> 20) + " MiB, not read"
                                     : "cannot be read: " + utils::ioErrorMsg(code)});
      return false;
    }
    // A file that was read counts as a success even when it adds no anchor, so the search for a
    // bundle stops there.
    added += addText(path, text.value());
    return true;
  }

  // Every file of the directory, in name order; false when it cannot be
  // listed.
  bool addDir(const std::string& dir, bool missingIsQuiet, size_t& added) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // Copied at once, before building the message can change errno.
      const int code = errno;
      if (!(code == ENOENT && missingIsQuiet))
        result.problems.push_back({dir, 0, "cannot be listed: " + utils::ioErrorMsg(code)});
      return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    // readdir promises no order; sorting keeps the anchors, and which of two duplicates wins, the
    // same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = dir + (dir.ends_with('/') ? "" : "/") + name;
      struct stat st {};
      // lstat rather than stat, so that a link shows up as a link.
      if (::lstat(path.c_str(), &st) != 0) continue;
      // A hashed name that links to a file beside it: that file is read.
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        // readlink adds no terminator, hence the explicit length. A target such as "root.pem" is
        // skipped, as the listing reaches it under its own name; "../ca/root.pem" is followed by
        // the stat below.
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)).find('/') == std::string_view::npos) continue;
        if (::stat(path.c_str(), &st) != 0) continue;  // a dangling link
      }
      // For a followed link, st now describes its target. Subdirectories are not descended into,
      // and a FIFO, whose opening could block, is passed over.
      if (!S_ISREG(st.st_mode)) continue;
      addFile(path, true, added);
    }
    return true;
  }

  // The views, once every anchor is in place.
  void finish() {
    auto& set = *result.set;
    // By reference, because each view points into the bytes of its element in owned; views of a
    // copy would dangle.
    for (auto& a : set.owned) set.anchors.push_back(tlsanchor::view(a));
    std::string origin;
    for (const auto& r : result.read)
      if (r.added > 0) origin += (origin.empty() ? "" : ", ") + r.path;
    set.origin = std::move(origin);
  }

 private:
  std::unordered_set<std::string> seen_;     // anchors, by tlsanchor::anchorKey
  std::unordered_set<std::string> seenDer_;  // certificates read
};

}  // namespace

TrustAnchorSetRef builtinTrustAnchors() {
  static const TrustAnchorSetRef builtin = [] {
    auto set = std::make_shared<TrustAnchorSet>();
    set->anchors.assign(TAs, TAs + TAs_NUM);
    set->origin = std::to_string(TAs_NUM) + " built in";
    return set;
  }();
  return builtin;
}

TrustAnchorSetRef trustAnchorsInUse() { return inUse().load(); }

// Whoever loaded the former set keeps it alive through its own reference.
void useTrustAnchors(TrustAnchorSetRef set) { inUse().store(std::move(set)); }

TrustAnchorPlaces trustAnchorPlaces(const std::function<const char*(const char*)>& env) {
  TrustAnchorPlaces places;
  const char* file = env(kCertFileVariable);
  if (file != nullptr && *file != '\0') {
    places.files = {file};
    places.fileFromVariable = true;
  } else {
    places.files = kDefaultBundleFiles;
  }
  // Judged apart from the file variable: setting one leaves the other's defaults in place. A value
  // of ":" is not empty yet splits into nothing, so no directory is read.
  const char* dirs = env(kCertDirVariable);
  if (dirs != nullptr && *dirs != '\0') {
    places.dirs = splitList(dirs);
    places.dirsFromVariable = true;
  } else {
    places.dirs = kDefaultCertDirs;
  }
  return places;
}

HostTrustAnchors readHostTrustAnchors(const TrustAnchorPlaces& places) {
  Gathering g;
  for (const auto& file : places.files) {
    size_t added = 0;
    // A default bundle that does not exist is passed over silently, while a missing file named by
    // the variable is recorded as a problem.
    if (!g.addFile(file, !places.fileFromVariable, added)) continue;
    g.result.read.push_back({file, false, places.fileFromVariable, added});
    break;
  }
  for (const auto& dir : places.dirs) {
    size_t added = 0;
    if (g.addDir(dir, !places.dirsFromVariable, added))
      g.result.read.push_back({dir, true, places.dirsFromVariable, added});
  }
  g.finish();
  return std::move(g.result);
}

}  // namespace orvane
