// keelhost as svcmgr runs it, serving a test engine on 127.0.0.1:9560 in a
// network namespace of the test's own: the documented sequences end with the
// journal and the replies the engine is owed, and a stop says "quit".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "peer.h"
#include "sql_rows.h"
#include "test_machine.h"

namespace fs = std::filesystem;
using enginetest::Peer;
using twtest::TestMachine;

namespace {

// The first connection comes after the engine thread's 20 s wait and the
// connect pause of 20 s; later ones after one pause.
const int kFirstConnectMs = 70000;
const int kReconnectMs = 45000;

std::vector<std::string> Split(const std::string& line, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, sep)) out.push_back(part);
    if (!line.empty() && line.back() == sep) out.push_back("");
    return out;
}

std::string Signed(const std::string& unsignedHash)
{
    return std::to_string(static_cast<long long>(std::stoull(unsignedHash)));
}

class EngineLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // svcmgr and its services get a network namespace of their own (as
        // root), so the fixed port meets no other test's.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        m = std::make_unique<TestMachine>();
        std::string settings = m->installDir() + "/settings";
        fs::create_directories(settings);
        // The test is the engine: keelhost must not start the stand-in.
        std::ofstream(settings + "/onlineengine.nolaunch") << "";
        std::ofstream(settings + "/ifolder.db") << "C:\\Sync";
        fs::create_directories(m->host("drive_c/Sync/sub"));
        std::ofstream(m->host("drive_c/Sync/a.txt")) << "a";
        std::ofstream(m->host("drive_c/Sync/sub/b.txt")) << "b";

        m->startSvcmgr();
        m->createKeelhost();
        auto r = m->tool("sc", {"start", "keelhost"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ASSERT_TRUE(m->waitState("keelhost", "RUNNING")) << m->tool("sc", {"query", "keelhost"}).out;

        // The engine listens beside keelhost, long before its first attempt.
        pid_t pid = m->keelhostPid();
        ASSERT_NE(pid, 0);
        int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(ns, 0);
        ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
        ::close(ns);
        peer = std::make_unique<Peer>(9560);
        ASSERT_NE(peer->port(), 0);
    }

    void Identify(int timeoutMs, const std::string& answer = "connect ok")
    {
        ASSERT_TRUE(peer->accept(timeoutMs)) << "no connection from keelhost";
        std::string l;
        ASSERT_TRUE(peer->readLine(l));
        EXPECT_EQ(l, "isdriver version=1.5");
        ASSERT_TRUE(peer->send(answer + "\n"));
    }
    void Send(const std::string& l) { ASSERT_TRUE(peer->send(l + "\n")); }
    std::string Reply()
    {
        std::string l;
        EXPECT_TRUE(peer->readLine(l));
        return l;
    }
    std::string Ask(const std::string& l)
    {
        Send(l);
        return Reply();
    }
    void StopService()
    {
        auto r = m->tool("sc", {"stop", "keelhost"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ASSERT_TRUE(m->waitState("keelhost", "STOPPED")) << m->tool("sc", {"query", "keelhost"}).out;
    }

    enginetest::Rows Tasks(const std::string& sql) { return enginetest::QueryRows(m->databaseDir() + "/tasks.sqlite", sql); }
    std::string Row(const std::string& path)
    {
        auto r = Tasks("select state, flags from filter where path='" + path + "'");
        return r.empty() ? "none" : r[0][0] + "/" + r[0][1];
    }

    std::unique_ptr<Peer> peer;
    std::unique_ptr<TestMachine> m;
};

TEST_F(EngineLink, ServesTheDocumentedSequencesAndSaysQuitAtStop)
{
    Identify(kFirstConnectMs);
    std::string status = Ask("get_status");
    ASSERT_TRUE(status == "status ok" || status == "status no driver") << status;
    const bool driver = status == "status ok";
    std::string volumes = Ask("get_volumes");
    ASSERT_EQ(volumes.rfind("volumes_recnb=", 0), 0u) << volumes;
    for (int i = std::stoi(volumes.substr(14)); i > 0; --i) EXPECT_NE(Reply(), "");

    // The engine reports two files unsynced: rows and folder notices appear.
    EXPECT_EQ(Ask("sync_state 1 C:\\Sync\\sub\\b.txt"), "ok");
    EXPECT_EQ(Ask("sync_state 1 C:\\Sync\\a.txt"), "ok");
    EXPECT_EQ(Row("C:\\Sync\\sub\\b.txt"), "1/20480");
    EXPECT_EQ(Row("C:\\Sync\\sub"), "1/24576");
    EXPECT_EQ(Row("C:\\Sync"), "1/24576");

    EXPECT_EQ(Ask("get_data 2"), "data_recnb=2");
    std::vector<std::string> first = Split(Reply(), '\t');
    ASSERT_EQ(first.size(), 9u);
    EXPECT_EQ(first[0], "1");
    EXPECT_EQ(first[2], "nop");
    EXPECT_EQ(first[3], "new refresh");
    EXPECT_EQ(first[6], "2");
    EXPECT_EQ(first[8], "C:\\Sync\\sub\\b.txt");
    EXPECT_EQ(Split(Reply(), '\t').at(3), "dir refresh");

    EXPECT_EQ(Ask("get_data"), "data_recnb=4");
    std::map<std::string, std::string> hash;  // path -> unsigned hash from the wire
    std::string last;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> f = Split(Reply(), '\t');
        ASSERT_EQ(f.size(), 9u);
        hash[f[8]] = f[1];
        last = f[0];
    }
    EXPECT_EQ(hash.size(), 4u);

    // Acknowledged: the queue empties up to the index.
    EXPECT_EQ(Ask("last_processed_index 0"), "fail");
    EXPECT_EQ(Ask("last_processed_index " + last), "ok");
    EXPECT_TRUE(Tasks("select * from cache").empty());
    // A deletion of b.txt, as capture would queue it, acknowledged: its row goes.
    Tasks("insert into cache (op, hash) values (16, " + Signed(hash["C:\\Sync\\sub\\b.txt"]) + ")");
    EXPECT_EQ(Ask("get_data"), "data_recnb=1");
    std::vector<std::string> del = Split(Reply(), '\t');
    EXPECT_EQ(del[2], "delete");
    EXPECT_EQ(Ask("last_processed_index " + del[0]), "ok");
    EXPECT_EQ(Row("C:\\Sync\\sub\\b.txt"), "none");

    EXPECT_EQ(Ask("set_flags network false fixed true"), "ok");
    EXPECT_EQ(Ask("set_filters 2 flush"), "ok");
    Send("C:\\Program Files\\x\tfalse");
    EXPECT_EQ(Ask("C:\\tmp"), "ok");
    EXPECT_EQ(Ask("set_filters 1"), "ok");
    EXPECT_EQ(Ask("C:\\y\ttrue"), "ok");
    Send("flush_filters");

    Send("backup_set 2");
    Send(hash["C:\\Sync\\a.txt"] + " maybe");  // void: not counted
    Send(hash["C:\\Sync\\a.txt"] + " true");
    Send(hash["C:\\Sync\\sub"] + " false refresh");
    if (driver) {
        EXPECT_EQ(Reply(), "ok");
    }
    EXPECT_EQ(Ask("get_status"), status);  // a command again: the list is complete
    Send("flush_backup_set");

    EXPECT_EQ(Ask("sync_state 2 C:\\Sync\\a.txt"), "ok");
    EXPECT_EQ(Row("C:\\Sync\\a.txt").substr(0, 2), "2/");
    EXPECT_EQ(Ask("sync_state 0 C:\\Sync\\a.txt"), "fail");

    EXPECT_EQ(Ask("ifolder_path C:\\New\\"), "ok");
    EXPECT_EQ(Tasks("select text from settings where name='ifolder_path'").at(0).at(0), "C:\\New");
    EXPECT_NE(Row("C:\\New\\a.txt"), "none");
    EXPECT_EQ(Row("C:\\Sync\\a.txt"), "none");
    EXPECT_EQ(Ask("ifolder_path C:\\Sync\tresexp"), "ok");
    EXPECT_EQ(Tasks("select text from settings where name='ifolder_path'").at(0).at(0), "C:\\Sync");
    EXPECT_NE(Row("C:\\Sync\\a.txt"), "none");

    StopService();
    EXPECT_EQ(Reply(), "quit");
    EXPECT_TRUE(peer->waitClosed());
    EXPECT_TRUE(twtest::IntegrityOk(m->databaseDir() + "/tasks.sqlite"));
}

TEST_F(EngineLink, ConnectsAgainAfterAWrongAnswerAndALostPeer)
{
    Identify(kFirstConnectMs, "hello");
    EXPECT_TRUE(peer->waitClosed(kReconnectMs));
    Identify(kReconnectMs);
    EXPECT_EQ(Ask("get_status").rfind("status ", 0), 0u);
    peer->closeConnection();
    Identify(kReconnectMs);
    EXPECT_EQ(Ask("get_status").rfind("status ", 0), 0u);
    StopService();
    EXPECT_EQ(Reply(), "quit");
}

TEST_F(EngineLink, AnEngineThatNeverAnswersDoesNotHoldTheStopBack)
{
    ASSERT_TRUE(peer->accept(kFirstConnectMs));
    std::string l;
    ASSERT_TRUE(peer->readLine(l));
    EXPECT_EQ(l, "isdriver version=1.5");
    StopService();
    EXPECT_TRUE(peer->waitClosed());
}

}  // namespace
