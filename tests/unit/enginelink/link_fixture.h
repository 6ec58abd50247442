// The engine thread of the service against a test engine on a loopback port
// of its own, with no pauses, over a fresh journal whose sync folder is D:\Sync.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineComm.h"
#include "FilterComm.h"
#include "globals.h"
#include "journal.h"
#include "journal_fixture.h"
#include "peer.h"

namespace enginetest {

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        j.setSyncFolder("D:\\Sync");
        j.makeDir("D:\\Sync");
    }
    void TearDown() override
    {
        stopLink();
        delete filterComm;
        filterComm = nullptr;
    }

    // Starts both threads, lets the startup pass finish, and identifies.
    void start()
    {
        link = std::make_unique<EngineComm>(Peer::loopback(), peer.port(), 0, 0);
        ASSERT_TRUE(link->Start());
        ASSERT_EQ(WaitForSingleObject(link->startupThread, 30000), WAIT_OBJECT_0);
        identify();
    }
    void identify(const std::string& answer = "connect ok")
    {
        ASSERT_TRUE(peer.accept());
        std::string l;
        ASSERT_TRUE(peer.readLine(l));
        ASSERT_EQ(l, "isdriver version=1.5");
        ASSERT_TRUE(peer.send(answer + "\n"));
    }
    void stopLink()
    {
        if (!link) return;
        j.stop();
        EXPECT_TRUE(link->Stop());
        link.reset();
    }

    void send(const std::string& line) { ASSERT_TRUE(peer.send(line + "\n")); }
    std::string reply()
    {
        std::string l;
        EXPECT_TRUE(peer.readLine(l));
        return l;
    }
    std::vector<std::string> ask(const std::string& line, size_t replies)
    {
        send(line);
        std::vector<std::string> out;
        for (size_t i = 0; i < replies; ++i) out.push_back(reply());
        return out;
    }
    std::string ask(const std::string& line) { return ask(line, 1).at(0); }
    // Every earlier line has been handled once this one is answered.
    void barrier() { EXPECT_EQ(ask("get_status").substr(0, 7), "status "); }

    // Rows of the journal.
    void file(const std::string& path, int flags, int state)
    {
        j.tasksExec("insert into filter values (" + stored(path) + ", '" + path + "', 132000000000000000, 0, 2, 0, " +
                    std::to_string(flags) + ", " + std::to_string(state) + ")");
    }
    void queue(const std::string& path, int op)
    {
        j.tasksExec("insert into cache (op, hash) values (" + std::to_string(op) + ", " + stored(path) + ")");
    }
    // "state/flags" of a path's row, or "none".
    std::string row(const std::string& path)
    {
        Rows r = j.tasks("select state, flags from filter where hash=" + stored(path));
        return r.empty() ? "none" : r[0][0] + "/" + r[0][1];
    }
    // The queue as "op:path" (or "op:hash" without a row), in order.
    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        for (auto& r : j.tasks("select cache.op, coalesce(filter.path, cache.hash) from cache left join filter on "
                               "filter.hash=cache.hash order by \"index\""))
            out.push_back(r[0] + ":" + r[1]);
        return out;
    }

    Journal j;
    Peer peer;
    std::unique_ptr<EngineComm> link;
};

}  // namespace enginetest
