#pragma once
// What a server or listen URL that cannot work is told, in words that name
// the fix: a scheme the option does not take, a TLS URL of a server that
// speaks plain text or whose certificate is not trusted, a port that wants
// authorization, a beacon server's URL with an endpoint path pasted into
// it. URLs are shown as log lines show them (strelko::redactedUrl).

#include <string>
#include <string_view>

#include "orvane/http/uri.hpp"
#include "orvane/streams/tlsstream.hpp"

namespace verified_proxy {

// The schemes each kind of URL takes, as the texts name them.
inline constexpr std::string_view kExecutionUrlSchemes = "http://, https://, ws:// or wss://";
inline constexpr std::string_view kBeaconUrlSchemes = "http:// or https://";
inline constexpr std::string_view kListenUrlSchemes = "http:// or ws://";

// "Invalid URL scheme: <scheme> (the URL needs <takes>)", `scheme` shown as
// given. A text without "<scheme>://" (a bare "127.0.0.1:8545", or one
// whose ":" may follow a user name or key) names no scheme: "Invalid URL
// scheme: none in <logged url> (the URL needs <takes>)".
std::string invalidSchemeText(const orvane::Uri& uri, std::string_view url, std::string_view scheme,
                              std::string_view takes);

// A listener binds an address, and a name could stand for several or
// change meanwhile: "Invalid listen address: <host> (the URL needs an IP
// address, such as 127.0.0.1, 0.0.0.0 or [::1])", an IPv6 host in its
// brackets as written.
std::string invalidListenHostText(const orvane::Uri& uri);

// "<logged url> did not answer TLS: check https:// against http://" (wss://
// against ws:// for a WebSocket URL).
// Said of a failure orvane::serverAnsweredWithoutTls finds.
std::string notTlsText(std::string_view url);

// "<logged url> is not trusted: <why, and what to fix>", of a handshake
// the certificate validator ended (orvane::certificateRefusal): a
// certificate for another host names the hosts it is for; a self-signed
// one, or a chain of a CA no trust anchor in use is, names the variables
// that point the proxy at a CA (SSL_CERT_FILE, SSL_CERT_DIR); an expired
// one its dates. The certificate's words are shown as a server's are.
std::string untrustedText(std::string_view url, const orvane::TLSCertificateError& refusal);

// What an HTTP 401 of a server (to the JSON-RPC POST, or to a WebSocket
// upgrade) asks to fix: "<logged url> wants a JWT: this looks like the
// engine API port; give the node's JSON-RPC port, 8545 by default" when
// its words speak of a token or a JWT, or say nothing (as an engine API
// port answers: "missing token"); else "<logged url> refuses the proxy
// without authorization (HTTP 401: <words>): check the key or credentials
// in the URL".
std::string authRefusedText(std::string_view url, std::string_view words);

// Whether a WebSocket URL's server that answered the upgrade with `status`
// (not 101) answers plain HTTP there: a success, or 405 for the GET of a
// server that takes JSON-RPC over POST only. Another status (404, 5xx) may
// be a WebSocket server's at another path, or for now.
bool answersPlainHttp(int status);
// "<logged url> answers HTTP, not WebSocket (status <status>): use http://"
// (https:// for a wss:// URL).
std::string notWebSocketText(std::string_view url, int status);

// Whether the path of a beacon server's URL holds a REST endpoint path
// ("/eth/v1/beacon/light_client", ".../eth/v2/..."): the endpoints go under
// the URL's own path, which is a provider's key or nothing.
bool holdsEndpointPath(std::string_view url);
// "<logged url> holds an endpoint path (/eth/v1/…): the URL is the beacon
// server's base, without /eth/v1/…", the version as the URL has it.
std::string endpointPathText(std::string_view url);

}  // namespace verified_proxy
