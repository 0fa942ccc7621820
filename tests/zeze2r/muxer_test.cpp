// The muxer base: its short form, the base close and handle, and the
// abstract newStream.

#include <gtest/gtest.h>

#include "stream_fixture.hpp"
#include "zeze2r/muxers/muxer.hpp"

using namespace p2ptest;

namespace {

class MuxerBase : public StreamTest {};

// A muxer class without operations of its own.
struct PlainMuxer : Muxer {
  static Ref<PlainMuxer> create(ConnectionRef c) {
    Ref<PlainMuxer> m(new PlainMuxer());
    m->connection = std::move(c);
    return m;
  }
};

TEST_F(MuxerBase, ShortLogIsTheConnections) {
  EXPECT_EQ(shortLog(MuxerRef()), "nil");
  auto pair = bridgedConnections();
  auto m = PlainMuxer::create(pair.first);
  EXPECT_EQ(shortLog(MuxerRef(m)), pair.first->shortLog());
  await(pair.first->close());
}

TEST_F(MuxerBase, BaseCloseClosesTheConnectionAndBaseHandleReadsNothing) {
  auto none = PlainMuxer::create(nullptr);
  EXPECT_TRUE(none->close().completed());
  auto pair = bridgedConnections();
  auto m = PlainMuxer::create(pair.first);
  auto h = m->handle();
  EXPECT_TRUE(h.completed());
  EXPECT_EQ(pair.first->len(), 0);
  await(pair.second->write(bytesOf("x")));  // still unread after handle
  EXPECT_EQ(pair.first->len(), 1);
  await(m->close());
  EXPECT_TRUE(pair.first->isClosed);
  EXPECT_TRUE(pair.second->isClosed);
}

TEST(MuxerBaseDeath, NewStreamOfTheBaseIsAbstract) {
  EXPECT_DEATH((void)PlainMuxer::create(nullptr)->newStream("x"),
               "\\[Muxer.newStream\\] abstract method not implemented!");
}

}  // namespace
