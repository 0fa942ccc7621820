#include "zeze2r/upgrademngrs/upgrade.hpp"

namespace zeze2r {

Future<MuxerRef> Upgrade::upgrade(ConnectionRef, std::optional<PeerId>) {
  results::raiseAssertionDefect("[Upgrade.upgrade] abstract method not implemented!");
}

}  // namespace zeze2r
