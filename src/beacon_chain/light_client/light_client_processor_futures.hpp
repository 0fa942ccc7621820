#pragma once
// The processor's intake as the verification engine uses it: each object
// with a fresh future that is completed before addObject returns. A
// cancelled future silently loses the result; the object is processed all
// the same.

#include "beacon_chain/light_client/light_client_processor.hpp"
#include "orvane/futures.hpp"

namespace beacon_chain {

using LcFuture = orvane::Future<LcResult>;

template <class Obj>
void addObject(LightClientProcessor& p, MsgSource src, const Obj& obj, const LcFuture& resfut) {
  p.addObject(src, obj, [&resfut](const LcResult& r) {
    if (resfut && !resfut.cancelled()) orvane::complete(resfut, r);
  });
}

}  // namespace beacon_chain
