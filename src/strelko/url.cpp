/*
 * Hooks the value writers find by argument-dependent lookup, so a LogUrl comes out redacted in
 * each form.
 */
#include "strelko/url.hpp"

namespace strelko {

void logTopForm(LineBuffer& out, const LogUrl& u) { out.append(redactedUrl(u.url)); }
void logNestedForm(LineBuffer& out, const LogUrl& u) { out.append(redactedUrl(u.url)); }
void appendText(std::string& out, const LogUrl& u) { out.append(redactedUrl(u.url)); }

}  // namespace strelko
