#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tw/wakeloop.h"

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe()
    {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

}  // namespace

// The loop reads what arrives, and stop() ends a loop blocked in its wait:
// the wake stays set, so the loop's next wait (after a last read) is woken too.
TEST(WakeLoop, ReadsUntilStoppedAndStopEndsABlockedWait)
{
    Pipe p;
    tw::WakeLoop loop;
    ASSERT_TRUE(loop.ok());
    std::atomic<int> reads{0}, woken{0};
    loop.start([&] {
        for (;;) {
            tw::WakeLoop::Wait w = loop.waitReadable(p.fd[0]);
            if (w != tw::WakeLoop::Wait::Ready) {
                if (w == tw::WakeLoop::Wait::Woken) ++woken;
                // Every later wait is woken as well.
                if (loop.waitReadable(p.fd[0]) == tw::WakeLoop::Wait::Woken) ++woken;
                return;
            }
            char c;
            if (::read(p.fd[0], &c, 1) == 1) ++reads;
        }
    });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
    while (reads.load() < 3) usleep(1000);
    loop.stop();  // the loop is blocked in poll now; this returns only once it ended
    EXPECT_EQ(reads.load(), 3);
    EXPECT_EQ(woken.load(), 2);
    EXPECT_FALSE(loop.started());
}

// The edges of a loop's life: stop before start, stop twice, stop from the
// loop's own thread (it must not join itself), and close releasing the wake.
TEST(WakeLoop, StopIsSafeBeforeStartTwiceAndOnItsOwnThread)
{
    {
        tw::WakeLoop never;
        never.stop();
        never.stop();
        EXPECT_FALSE(never.started());
    }
    Pipe p;
    auto* loop = new tw::WakeLoop();
    std::atomic<bool> ended{false};
    loop->start([&] {
        loop->stop();  // detaches rather than joining itself
        ended = loop->waitReadable(p.fd[0]) == tw::WakeLoop::Wait::Woken;
    });
    for (int i = 0; i < 2000 && !ended; ++i) usleep(1000);
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(loop->started());
    loop->close();
    EXPECT_FALSE(loop->ok());
    EXPECT_EQ(loop->wakeFd(), -1);
    delete loop;
}

// Many loops started and stopped at once from many threads, each stop
// racing its loop's first wait: none may hang or miss its wake.
TEST(WakeLoop, StopRacingTheFirstWaitNeverHangs)
{
    Pipe p;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                tw::WakeLoop loop;
                loop.start([&] { (void)loop.waitReadable(p.fd[0]); });
                loop.stop();
                ++done;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 8 * 200);
}
