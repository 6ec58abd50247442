// The engine thread in-process: identification, the command loop and every
// journal command, against a loopback test engine and real journal files.
#include "link_fixture.h"

namespace enginetest {
namespace {

using CommandLoop = LinkTest;
using JournalCommands = LinkTest;

// Unknown words, an empty line and a second "connect ok" get no reply at all: replies are read in
// order, so an answer to one of them would turn up as the reply to GET_STATUS. The capitals show
// that case does not matter.
TEST_F(CommandLoop, IdentifiesAndIgnoresWhatItDoesNotKnow)
{
    start();
    send("frobnicate 1 2");
    send("");
    send("connect ok");
    EXPECT_EQ(ask("GET_STATUS"), "status no driver");
    EXPECT_EQ(ask("get_volumes"), "volumes_recnb=0");
    EXPECT_EQ(ask("set_flags network false fixed true"), "ok");
}

// A refused answer costs the engine its connection, not the thread: the peer sees a close and the
// next identify() accepts a fresh connection. In the last answer neither the case nor the words
// after "ok" matter.
TEST_F(CommandLoop, AWrongAnswerToTheOpeningLineMeansANewConnection)
{
    link = std::make_unique<EngineComm>(Peer::loopback(), peer.port(), 0, 0);
    ASSERT_TRUE(link->Start());
    identify("connect maybe");
    EXPECT_TRUE(peer.waitClosed());
    identify("hello");
    EXPECT_TRUE(peer.waitClosed());
    identify("Connect OK and more");
    EXPECT_EQ(ask("get_status"), "status no driver");
}

TEST_F(CommandLoop, AStopInTheFirstWaitEndsTheThreadWithoutAConnection)
{
    // The long last argument holds the thread in its first wait. With 0, as elsewhere, it could
    // connect before the stop is set.
    link = std::make_unique<EngineComm>(Peer::loopback(), peer.port(), 0, 600000);
    ASSERT_TRUE(link->Start());
    j.stop();
    EXPECT_TRUE(link->Stop());
    // A zero timeout only looks: the thread must have ended by the time Stop() returned. The
    // handle is read through link, so the reset comes after it, and TearDown then finds no link to
    // stop again.
    EXPECT_EQ(WaitForSingleObject(link->engineThread, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(peer.accept(0));
    link.reset();
}

TEST_F(CommandLoop, SaysQuitWhenItStops)
{
    start();
    // The answered status proves that the thread is in its command loop before the stop is set.
    barrier();
    stopLink();
    // The line was sent before the link was destroyed and waits in the peer's socket, so it can be
    // read afterwards.
    EXPECT_EQ(reply(), "quit");
    EXPECT_TRUE(peer.waitClosed());
}

TEST_F(CommandLoop, ALineReadWhileStoppingIsAnsweredWithFailAndQuit)
{
    start();
    barrier();
    // Only the flag is set, not StopEvent: the event would end the pending receive before a line
    // was read, and the "fail quit" answer would never be reached.
    link->quit = 1;
    send("get_status");
    EXPECT_EQ(reply(), "fail quit");
    stopLink();
}

TEST_F(CommandLoop, ALostPeerIsReconnectedAndAnOpenListGoesOn)
{
    start();
    // Three items are announced, two come over the first connection and one over the second. The
    // "ok" after D:\three shows that the count, 3 - 2 = 1, outlived the reconnect; the status line
    // after it is a command again.
    EXPECT_EQ(ask("set_filters 3"), "ok");
    send("D:\\one\tfalse");
    send("D:\\two");
    peer.closeConnection();  // the two lines arrive before the end of the stream
    identify();
    EXPECT_EQ(ask("D:\\three"), "ok");
    EXPECT_EQ(ask("get_status"), "status no driver");
}

TEST_F(CommandLoop, AnnouncedCountsAreNotTakenOnTrust)
{
    start();
    // Room for four billion items is never made up front; the items that do
    // come are kept, and the thread still answers its stop.
    EXPECT_EQ(ask("set_filters 4294967295 flush"), "ok");
    for (int i = 0; i < 3; ++i) send("C:\\item" + std::to_string(i));
    peer.closeConnection();
    identify();
    send("C:\\item3");  // the list goes on over the new connection
    stopLink();
    // The first reply on the new connection is "quit", so none of the four items was answered: the
    // announced count is far from reached.
    EXPECT_EQ(reply(), "quit");
}

TEST_F(CommandLoop, APeerGoneInTheMiddleOfAReplyLeavesTheJournalWhole)
{
    // Queues 3000 entries with the hashes 1 to 3000 and no filter rows, enough for a long reply
    // that the peer never reads before it closes.
    j.tasksExec("with recursive n(i) as (select 1 union all select i+1 from n where i<3000) "
                "insert into cache (op, hash) select 8, i from n");
    start();
    send("get_data");
    peer.closeConnection();
    identify();
    // Only the header is compared here; the reply() after it takes the one entry line that belongs
    // to this answer.
    EXPECT_EQ(ask("get_data 1").substr(0, 12), "data_recnb=1");
    reply();
    EXPECT_EQ(j.tasks("select count(*) from cache")[0][0], "3000");
    EXPECT_TRUE(j.tasksIntact());
}

TEST_F(JournalCommands, GetVolumesListsTheDriverLinksVolumes)
{
    // Set before start() so that both threads find a driver link; TearDown deletes it once they
    // have ended.
    filterComm = new FilterComm();
    filterComm->volumesListed = true;  // as the driver link's start leaves it
    auto add = [](const char16_t* device, const char16_t* dos, DWORD type, DWORD attached) {
        DIZodUzar v;
        v.deviceName = reinterpret_cast<const WCHAR*>(device);
        v.dosName = reinterpret_cast<const WCHAR*>(dos);
        v.typeFlags = type;
        v.attached = attached;
        filterComm->volumes[v.deviceName] = v;
    };
    add(u"\\device\\harddiskvolume2", u"C:", VOL_FIXED, 1);
    add(u"\\device\\harddiskvolumeshadowcopy3", u"", VOL_READONLY | VOL_REMOVABLE, 0);
    add(u"\\device\\mup\\server", u"Z:", VOL_NETWORK, 0);
    start();
    // Each flag word is followed by a space, then tabs part the device and DOS names. The shadow
    // copy has no DOS name, so its line ends in a tab.
    EXPECT_EQ(ask("get_volumes", 4), (std::vector<std::string>{
                                         "volumes_recnb=3",
                                         "fixed attached \t\\device\\harddiskvolume2\tC:",
                                         "readonly removeable \t\\device\\harddiskvolumeshadowcopy3\t",
                                         "network \t\\device\\mup\\server\tZ:",
                                     }));
    EXPECT_EQ(ask("get_status"), "status ok");
}

TEST_F(JournalCommands, GetDataWritesOneLinePerQueuedEntry)
{
    file("D:\\Sync", FLAG_DIR | FLAG_REFRESH, STATE_SYNCED);  // so the roll-up changes nothing
    file("D:\\Sync\\a.txt", FLAG_NEW | FLAG_REFRESH, STATE_SYNCED);
    // The journal stores hashes signed but the reply prints them unsigned: -5 becomes 2^64 - 5 =
    // 18446744073709551611, as expected below.
    j.tasksExec("insert into filter values (-5, 'D:\\neg', NULL, NULL, NULL, NULL, 8192, 0)");
    for (int i = 0; i < 3; ++i) queue("D:\\Sync\\a.txt", 8);
    j.tasksExec("insert into cache (op, hash) values (16, -5)");
    queue("D:\\gone.txt", 16);  // no filter row
    start();

    // Five entries are queued. The limit of 2 gives a header and two lines, so three replies; the
    // later call without a limit starts at entry 1 again, because reading removes nothing.
    std::vector<std::string> two = ask("get_data 2", 3);
    EXPECT_EQ(two[0], "data_recnb=2");
    const std::string a = "\t" + std::to_string(hashOf("D:\\Sync\\a.txt")) +
                          "\twrite\tnew refresh\t132000000000000000\t0\t2\t0\tD:\\Sync\\a.txt";
    EXPECT_EQ(two[1], "1" + a);
    EXPECT_EQ(two[2], "2" + a);

    std::vector<std::string> all = ask("get_data", 6);
    EXPECT_EQ(all[0], "data_recnb=5");
    EXPECT_EQ(all[3], "3" + a);
    EXPECT_EQ(all[4], "4\t18446744073709551611\tdelete\tdir\t0\t0\t0\t0\tD:\\neg");
    // An entry without a filter row is still listed, with hash 0 and empty or zero fields, so the
    // announced count and the lines agree.
    EXPECT_EQ(all[5], "5\t0\tdelete\t\t0\t0\t0\t0\t");
    // The queue is the engine's to empty.
    EXPECT_EQ(j.tasks("select count(*) from cache where op!=0")[0][0], "5");
}

TEST_F(JournalCommands, GetDataRollsFolderStatesUp)
{
    j.makeFile("D:\\Sync\\a\\x.txt");  // so the startup pass keeps its entry
    file("D:\\Sync\\a\\x.txt", FLAG_REFRESH, STATE_UNSYNCED);
    queue("D:\\Sync\\a\\x.txt", 8);
    start();
    EXPECT_EQ(ask("get_data", 2).at(0), "data_recnb=1");
    // The header counted one entry although two notices follow, so the reply alone does not prove
    // that the folders are done. The barrier makes sure of it before the rows are read.
    barrier();
    // The folders without rows get one, unsynced, with a notice each, deepest first.
    EXPECT_EQ(row("D:\\Sync\\a"), "1/24576");
    EXPECT_EQ(row("D:\\Sync"), "1/24576");
    EXPECT_EQ(queued(), (std::vector<std::string>{"8:D:\\Sync\\a\\x.txt", "0:D:\\Sync\\a", "0:D:\\Sync"}));

    // Synced now: the folders follow, and their notices move to the end.
    j.tasksExec("update filter set state=2 where hash=" + stored("D:\\Sync\\a\\x.txt"));
    queue("D:\\Sync\\a\\x.txt", 16);
    // Four entries: the write, the two folder notices of the first round and the new deletion.
    // With the header that makes five replies, all read here so that none is left for the barrier.
    EXPECT_EQ(ask("get_data", 5).at(0), "data_recnb=4");
    barrier();
    EXPECT_EQ(row("D:\\Sync\\a"), "2/24576");
    EXPECT_EQ(row("D:\\Sync"), "2/24576");
    EXPECT_EQ(queued(), (std::vector<std::string>{"8:D:\\Sync\\a\\x.txt", "16:D:\\Sync\\a\\x.txt", "0:D:\\Sync\\a",
                                                  "0:D:\\Sync"}));
}

TEST_F(JournalCommands, LastProcessedIndexRemovesAcknowledgedDeletions)
{
    // Folder names that are LIKE wildcards must reach only their own rows.
    const char* dirs[] = {"D:\\Sync\\50%", "D:\\Sync\\a_b"};
    for (const char* d : dirs) file(d, FLAG_DIR | FLAG_REFRESH, STATE_SYNCED);
    file("D:\\Sync\\50%\\in.txt", FLAG_REFRESH, STATE_SYNCED);
    // As an unescaped LIKE pattern, "D:\Sync\50%\%" would also match this path, with % standing
    // for "abc", and the _ of a_b would match the x of axb. Both keep.txt rows must survive.
    file("D:\\Sync\\50abc\\keep.txt", FLAG_REFRESH, STATE_SYNCED);
    file("D:\\Sync\\a_b\\in.txt", FLAG_REFRESH, STATE_SYNCED);
    file("D:\\Sync\\axb\\keep.txt", FLAG_REFRESH, STATE_SYNCED);
    file("D:\\Sync\\f.txt", FLAG_REFRESH, STATE_SYNCED);
    file("D:\\Sync\\again.txt", FLAG_REFRESH, STATE_SYNCED);
    queue("D:\\Sync\\f.txt", 16);       // 1
    queue("D:\\Sync\\50%", 16);         // 2
    queue("D:\\Sync\\a_b", 16);         // 3
    queue("D:\\Sync\\again.txt", 16);   // 4
    // The path exists again by the time its deletion is acknowledged, so entry 4 must not remove
    // the row although both entries leave the queue.
    queue("D:\\Sync\\again.txt", 1);    // 5: created again since
    queue("D:\\Sync\\axb\\keep.txt", 8);  // 6
    start();

    EXPECT_EQ(ask("last_processed_index 0"), "fail");
    EXPECT_EQ(ask("last_processed_index x"), "fail");
    // Acknowledges entries 1 to 5 in one go; entry 6 stays queued.
    EXPECT_EQ(ask("last_processed_index 5"), "ok");
    for (const char* gone : {"D:\\Sync\\f.txt", "D:\\Sync\\50%", "D:\\Sync\\50%\\in.txt", "D:\\Sync\\a_b",
                             "D:\\Sync\\a_b\\in.txt"})
        EXPECT_EQ(row(gone), "none") << gone;
    for (const char* kept : {"D:\\Sync\\50abc\\keep.txt", "D:\\Sync\\axb\\keep.txt", "D:\\Sync\\again.txt"})
        EXPECT_NE(row(kept), "none") << kept;
    // The deleted folders' parent turned synced; its notice was queued once.
    EXPECT_EQ(row("D:\\Sync"), "2/24576");
    EXPECT_EQ(queued(), (std::vector<std::string>{"8:D:\\Sync\\axb\\keep.txt", "0:D:\\Sync"}));
}

TEST_F(JournalCommands, SetFiltersAnswersTwiceAndFlushMarksEveryRowNew)
{
    file("D:\\Sync\\a.txt", FLAG_REFRESH, STATE_SYNCED);
    file("C:\\b.txt", 0, STATE_NONE);
    // A FilterComm that was not started is enough to count as a driver link here: status answers
    // "ok" and filters take effect.
    filterComm = new FilterComm();
    start();
    EXPECT_EQ(ask("set_filters 0"), "fail");
    // The first "ok" answers the announcement, the second comes after the last item. The tab ends
    // a path, so the one below may hold a space.
    EXPECT_EQ(ask("set_filters 2 flush"), "ok");
    send("C:\\Program Files\\x\tfalse");
    EXPECT_EQ(ask("C:\\y"), "ok");
    // Flush adds FLAG_NEW and leaves the state and the other flags alone. It is done before the
    // list's last "ok", so no barrier is needed.
    EXPECT_EQ(row("D:\\Sync\\a.txt"), "2/" + std::to_string(FLAG_REFRESH | FLAG_NEW));
    EXPECT_EQ(row("C:\\b.txt"), "0/" + std::to_string(FLAG_NEW));

    // Clears the flags left by the first flush; otherwise the check after flush_filters would pass
    // without it. That command has no reply, hence the status question behind it.
    j.tasksExec("update filter set flags=0");
    send("flush_filters");
    EXPECT_EQ(ask("get_status"), "status ok");
    EXPECT_EQ(row("C:\\b.txt"), "0/" + std::to_string(FLAG_NEW));
}

TEST_F(JournalCommands, WithoutADriverLinkFiltersChangeNothing)
{
    file("C:\\b.txt", 0, STATE_NONE);
    start();
    // The replies are the same as with a driver link; only the untouched flags at the end tell the
    // two cases apart.
    EXPECT_EQ(ask("set_filters 1 flush"), "ok");
    EXPECT_EQ(ask("C:\\x"), "ok");
    send("flush_filters");
    barrier();
    EXPECT_EQ(row("C:\\b.txt"), "0/0");
}

TEST_F(JournalCommands, BackupSetCountsValidLinesAndAppliesThem)
{
    j.makeFile("D:\\Sync\\a.txt");
    j.makeFile("D:\\Sync\\sub\\b.txt");
    file("D:\\Sync\\a.txt", FLAG_NEW | FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync\\sub\\b.txt", FLAG_REFRESH, STATE_UNSYNCED);
    file("C:\\other.txt", FLAG_NEW, STATE_NONE);
    filterComm = new FilterComm();
    start();
    // Hashes travel unsigned on the wire, unlike the signed form that stored() gives for the SQL
    // comparisons.
    const std::string a = std::to_string(hashOf("D:\\Sync\\a.txt"));
    const std::string b = std::to_string(hashOf("D:\\Sync\\sub\\b.txt"));
    const std::string c = std::to_string(hashOf("C:\\other.txt"));
    EXPECT_EQ(ask("backup_set 0"), "fail");
    // Six lines follow but only three count: a word other than true or false, a zero hash and a
    // hash that is no number are passed over. The "ok" therefore comes after c's line.
    send("backup_set 3");
    send(a + " maybe");
    send("0 false");
    send("x true");
    send(a + " true");
    send(b + " false new refresh");
    EXPECT_EQ(ask(c + " false"), "ok");

    // "true" keeps a.txt unsynced and clears FLAG_NEW; "false" makes b.txt synced. The row outside
    // the sync folder is removed instead.
    EXPECT_EQ(row("D:\\Sync\\a.txt"), "1/" + std::to_string(FLAG_REFRESH));
    EXPECT_EQ(row("D:\\Sync\\sub\\b.txt"), "2/" + std::to_string(FLAG_REFRESH));
    // b.txt's folder has nothing unsynced left; D:\Sync still has a.txt.
    EXPECT_EQ(row("D:\\Sync\\sub"), "2/28672");
    EXPECT_EQ(row("D:\\Sync"), "none");
    EXPECT_EQ(row("C:\\other.txt"), "none");
    EXPECT_EQ(queued(), (std::vector<std::string>{"0:D:\\Sync\\sub\\b.txt", "0:D:\\Sync\\sub"}));
    // Only the "false" items are recorded in files, in the order they came; a.txt is not.
    EXPECT_EQ(j.common("select hash from files order by rowid"),
              (Rows{{stored("D:\\Sync\\sub\\b.txt")}, {stored("C:\\other.txt")}}));

    send("flush_backup_set");
    barrier();
    EXPECT_TRUE(j.common("select hash from files").empty());
    EXPECT_EQ(row("D:\\Sync\\a.txt"), "1/" + std::to_string(FLAG_REFRESH | FLAG_NEW));
}

TEST_F(JournalCommands, WithoutADriverLinkBackupSetOnlyReadsItsList)
{
    j.makeFile("D:\\Sync\\a.txt");
    file("D:\\Sync\\a.txt", FLAG_NEW | FLAG_REFRESH, STATE_UNSYNCED);
    start();
    send("backup_set 1");
    // Neither the announcement nor this last item is answered, so the status reply is the next
    // line to arrive.
    send(std::to_string(hashOf("D:\\Sync\\a.txt")) + " false");
    EXPECT_EQ(ask("get_status"), "status no driver");  // a command again, not an item
    EXPECT_EQ(row("D:\\Sync\\a.txt"), "1/" + std::to_string(FLAG_NEW | FLAG_REFRESH));
    EXPECT_TRUE(j.common("select hash from files").empty());
}

}  // namespace
}  // namespace enginetest
