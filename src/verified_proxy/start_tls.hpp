#pragma once
// The trust anchors the start reads: the host's certificate authorities,
// which every TLS client of the proxy (execution servers over https:// and
// wss://, beacon servers over https://) checks servers against from then
// on; the built-in ones where the host has none.

#include <functional>

namespace verified_proxy {

// Reads the host's certificate authorities (SSL_CERT_FILE, SSL_CERT_DIR,
// else the distributions' bundle paths), says which are in use and warns
// of each that could not be read, and makes them the anchors in use.
// `env` gives a variable's value, or null. Blocking file I/O: for the
// start, before anything is served.
void useHostTrustAnchors(const std::function<const char*(const char*)>& env);

}  // namespace verified_proxy
