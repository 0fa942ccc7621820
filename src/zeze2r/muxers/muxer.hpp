#pragma once
// Muxer: the multiplexer over one secured connection, what an upgrade
// yields. Its operations come with the multiplexers themselves.

#include "orvane/rc.hpp"

namespace zeze2r {

class Muxer : public orvane::RcObject {};
using MuxerRef = orvane::Ref<Muxer>;

}  // namespace zeze2r
