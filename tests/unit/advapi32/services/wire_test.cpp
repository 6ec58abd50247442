// svcmgr's socket messages: what any local user can send must be read safely.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "tw/svcwire.h"

namespace {

using tw::scm::Reader;
using tw::scm::Writer;

TEST(Wire, ShortOrLyingBodiesAreRefused)
{
    Writer w;
    w.u32(7).str("keelhost").status(SERVICE_STATUS{0x10, 4, 5, 0, 0, 0, 0});
    const std::string whole = w.body();
    // Every cut of a good body fails somewhere and never reads past the end.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        Reader r(whole.substr(0, cut));
        uint32_t op = 0;
        std::string name;
        SERVICE_STATUS st{};
        EXPECT_FALSE(r.u32(op) && r.str(name) && r.status(st)) << cut;
        EXPECT_FALSE(r.ok());
    }
    Reader good(whole);
    uint32_t op = 0;
    std::string name;
    SERVICE_STATUS st{};
    ASSERT_TRUE(good.u32(op) && good.str(name) && good.status(st));
    EXPECT_EQ(name, "keelhost");
    EXPECT_EQ(st.dwControlsAccepted, 5u);

    // A string length far beyond the body, or one that wraps a size_t sum.
    for (uint32_t len : {0x7FFFFFFFu, 0xFFFFFFFFu, 5u}) {
        Writer lie;
        lie.u32(len);
        Reader r(lie.body() + "abcd");
        std::string s;
        EXPECT_FALSE(r.str(s)) << len;
    }
}

TEST(Wire, FramesLongerThanTheLimitEndTheConnection)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uint32_t huge = tw::scm::kMaxMessage + 1;
    ASSERT_EQ(write(sv[0], &huge, 4), 4);
    std::string body;
    EXPECT_FALSE(tw::scm::recvMessage(sv[1], body));

    Writer w;
    w.u32(42);
    ASSERT_TRUE(tw::scm::sendMessage(sv[0], w));
    ASSERT_TRUE(tw::scm::recvMessage(sv[1], body));
    EXPECT_EQ(body, w.body());
    close(sv[0]);
    EXPECT_FALSE(tw::scm::recvMessage(sv[1], body));  // end of stream
    close(sv[1]);
}

}  // namespace
