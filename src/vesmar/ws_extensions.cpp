/*
 * Turns the text of extension header values into live extension objects. All values are parsed
 * before the first factory runs, so a syntax error throws with `extensions` untouched. Offers are
 * then tried in order, and one that has no factory or is refused by it is merely skipped.
 */
#include "vesmar/ws_extensions.hpp"

#include "strelko/log.hpp"

namespace vesmar {

std::string selectExt(bool isServer, std::vector<ExtRef>& extensions, const std::vector<ExtFactory>& factories,
                      const std::vector<std::string>& exts) {
  std::vector<AppExt> offers;
  for (const auto& s : exts)
    if (!extutils::parseExt(s, offers)) throw WSExtError("extension syntax error: " + s);
  std::string answer;
  bool accepted = false;
  for (const auto& o : offers) {
    bool have = false;
    // Another offer of an accepted name is a fallback and is dropped. After a refusal the fallback
    // still gets its turn, since a refusal adds nothing to the list.
    for (const auto& e : extensions) have = have || e->name == o.name;
    if (have) {
      SVP_TRACE("extension fallback not accepted", topics = "tavrin ws-server", ("ext", o.name));
      continue;
    }
    const ExtFactory* factory = nullptr;
    for (const auto& f : factories)
      if (f.name == o.name) {
        factory = &f;
        break;
      }
    if (factory == nullptr || !factory->factory) {
      SVP_TRACE("no extension factory", topics = "tavrin ws-server", ("ext", o.name));
      continue;
    }
    auto made = factory->factory(isServer, o.params);
    if (made.isErr()) {
      SVP_TRACE("skip extension", topics = "tavrin ws-server", ("msg", toString(made.error())));
      continue;
    }
    ExtRef x = made.value();
    SVP_ASSERT(x, "an extension factory reported success without an object");
    if (accepted) answer += ", ";
    answer += x->toHttpOptions();
    accepted = true;
    SVP_TRACE("extension accepted", topics = "tavrin ws-server", ("ext", x->name));
    extensions.push_back(std::move(x));
  }
  return answer;
}

}  // namespace vesmar
