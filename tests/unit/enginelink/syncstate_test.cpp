// sync_state, ifolder_path and the startup pass against a real journal.
#include "link_fixture.h"

namespace enginetest {
namespace {

using SyncState = LinkTest;

const std::string kDir = std::to_string(FLAG_DIR | FLAG_REFRESH);    // rows of the roll-up
const std::string kFile = std::to_string(FLAG_NEW | FLAG_REFRESH);   // rows of sync_state

TEST_F(SyncState, ASyncedFileRollsUpUntilSomethingIsStillUnsynced)
{
    j.makeFile("D:\\Sync\\a\\b.txt");
    j.makeFile("D:\\Sync\\a\\c.txt");
    file("D:\\Sync\\a\\b.txt", FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync\\a", FLAG_DIR | FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync", FLAG_DIR | FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync\\a\\c.txt", FLAG_REFRESH, STATE_UNSYNCED);
    queue("D:\\Sync\\a", 0);  // a notice already queued moves to the end
    start();

    EXPECT_EQ(ask("sync_state 2 D:\\Sync\\a\\b.txt"), "ok");
    EXPECT_EQ(row("D:\\Sync\\a\\b.txt"), "2/" + std::to_string(FLAG_REFRESH));
    EXPECT_EQ(row("D:\\Sync\\a"), "1/" + kDir);  // c.txt is still unsynced
    EXPECT_EQ(queued(), (std::vector<std::string>{"0:D:\\Sync\\a", "0:D:\\Sync\\a\\b.txt"}));

    EXPECT_EQ(ask("sync_state 2 D:\\Sync\\a\\c.txt"), "ok");
    EXPECT_EQ(row("D:\\Sync\\a"), "2/" + kDir);
    EXPECT_EQ(row("D:\\Sync"), "2/" + kDir);
    EXPECT_EQ(queued(), (std::vector<std::string>{"0:D:\\Sync\\a\\b.txt", "0:D:\\Sync\\a\\c.txt", "0:D:\\Sync\\a",
                                                  "0:D:\\Sync"}));

    // The state already stored: "ok" and nothing written.
    EXPECT_EQ(ask("sync_state 2 D:\\Sync\\a\\c.txt"), "ok");
    EXPECT_EQ(queued().size(), 4u);
}

TEST_F(SyncState, AnUnsyncedFileMarksEveryFolderUpToTheSyncFolder)
{
    j.makeFile("D:\\Sync\\x\\y\\z.txt");
    file("D:\\Sync\\x\\y\\z.txt", FLAG_REFRESH, STATE_SYNCED);
    file("D:\\Sync", FLAG_DIR | FLAG_REFRESH, STATE_SYNCED);
    start();
    EXPECT_EQ(ask("sync_state 1 D:\\Sync\\x\\y\\z.txt"), "ok");
    EXPECT_EQ(row("D:\\Sync\\x\\y\\z.txt"), "1/" + std::to_string(FLAG_REFRESH));
    EXPECT_EQ(row("D:\\Sync\\x\\y"), "1/" + kDir);
    EXPECT_EQ(row("D:\\Sync\\x"), "1/" + kDir);
    EXPECT_EQ(row("D:\\Sync"), "1/" + kDir);
    EXPECT_EQ(queued(), (std::vector<std::string>{"0:D:\\Sync\\x\\y\\z.txt", "0:D:\\Sync\\x\\y", "0:D:\\Sync\\x",
                                                  "0:D:\\Sync"}));
}

TEST_F(SyncState, NewAndMissingPaths)
{
    j.makeFile("D:\\Sync\\new file.txt");
    start();
    // After the startup pass, which would drop them.
    file("D:\\Sync\\gone.txt", FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync\\gone2.txt", FLAG_REFRESH, STATE_UNSYNCED);

    // A path that exists and has no row gets one, with the volume length 2.
    EXPECT_EQ(ask("sync_state 2 D:\\Sync\\new file.txt"), "ok");
    EXPECT_EQ(row("D:\\Sync\\new file.txt"), "2/" + kFile);
    EXPECT_EQ(j.tasks("select path, volume_plength from filter where hash=" + stored("D:\\Sync\\new file.txt")),
              (Rows{{"D:\\Sync\\new file.txt", "2"}}));
    // D:\Sync keeps its state while gone.txt is unsynced; it has no row, so none is made.
    EXPECT_EQ(row("D:\\Sync"), "none");

    // Unsynced for a path that is gone: the entry goes, and the answer is fail.
    EXPECT_EQ(ask("sync_state 1 D:\\Sync\\gone.txt"), "fail");
    EXPECT_EQ(row("D:\\Sync\\gone.txt"), "none");
    // Synced for a path that is gone: the entry goes without a notice, and the
    // folders roll up without rows being made for them.
    EXPECT_EQ(ask("sync_state 2 D:\\Sync\\gone2.txt"), "ok");
    EXPECT_EQ(row("D:\\Sync\\gone2.txt"), "none");
    EXPECT_EQ(row("D:\\Sync"), "none");
    EXPECT_EQ(queued(), (std::vector<std::string>{"0:D:\\Sync\\new file.txt",
                                                  "0:" + stored("D:\\Sync")}));

    for (const char* bad : {"sync_state", "sync_state 0 D:\\Sync\\new file.txt", "sync_state x D:\\Sync\\a",
                            "sync_state 2", "sync_state 2\t"})
        EXPECT_EQ(ask(bad), "fail") << bad;
}

// Lines sent together run in one transaction: every reply is sent only once
// its work is committed, so what the engine was told is on disk (another
// connection sees it); another command in between ends the group, and the
// replies keep their order.
TEST_F(SyncState, LinesSentTogetherAreAnsweredOnceCommitted)
{
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    for (const std::string& n : names) {
        j.makeFile("D:\\Sync\\" + n);
        file("D:\\Sync\\" + n, FLAG_REFRESH, STATE_UNSYNCED);
    }
    start();
    send("sync_state 2 D:\\Sync\\a.txt\nsync_state 2 D:\\Sync\\b.txt\nsync_state 1 D:\\Sync\\gone.txt\n"
         "get_status\nsync_state 2 D:\\Sync\\c.txt\nsync_state 2 D:\\Sync\\d.txt\nsync_state 2 D:\\Sync\\e.txt");
    EXPECT_EQ(reply(), "ok");
    // Answered: a.txt and b.txt are committed, whatever happens next.
    EXPECT_EQ(row("D:\\Sync\\a.txt"), "2/" + std::to_string(FLAG_REFRESH));
    EXPECT_EQ(row("D:\\Sync\\b.txt"), "2/" + std::to_string(FLAG_REFRESH));
    EXPECT_EQ(reply(), "ok");
    EXPECT_EQ(reply(), "fail");
    EXPECT_EQ(reply().substr(0, 7), "status ");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reply(), "ok");
    for (const std::string& n : names) EXPECT_EQ(row("D:\\Sync\\" + n), "2/" + std::to_string(FLAG_REFRESH)) << n;
    EXPECT_TRUE(j.tasksIntact());
    // A single line afterwards runs as before.
    EXPECT_EQ(ask("sync_state 1 D:\\Sync\\a.txt"), "ok");
    EXPECT_EQ(row("D:\\Sync\\a.txt"), "1/" + std::to_string(FLAG_REFRESH));
}

TEST_F(SyncState, MovingTheSyncFolderCarriesItsEntries)
{
    j.makeFile("D:\\Sync\\a.txt");
    file("D:\\Sync\\a.txt", FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync\\d\\b.txt", FLAG_REFRESH, STATE_SYNCED);
    file("D:\\Sync\\plain.txt", 0, STATE_NONE);  // not carried: no sync state
    queue("D:\\Sync\\a.txt", 8);
    queue("C:\\x.txt", 8);
    queue("D:\\Sync\\d\\b.txt", 1);
    start();

    // Another letter case is the same folder: the name changes, nothing moves.
    EXPECT_EQ(ask("ifolder_path d:\\SYNC"), "ok");
    EXPECT_EQ(j.tasks("select text from settings where name='ifolder_path'"), (Rows{{"d:\\SYNC"}}));
    EXPECT_EQ(row("D:\\Sync\\a.txt"), "1/" + std::to_string(FLAG_REFRESH));

    EXPECT_EQ(ask("ifolder_path D:\\New\\"), "ok");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(syncFolderPath)), u"D:\\New");
    EXPECT_EQ(syncFolderLength, 6u);
    EXPECT_EQ(syncFolderHash, hashOf("D:\\New"));
    EXPECT_EQ(j.tasks("select text from settings where name='ifolder_path'"), (Rows{{"D:\\New"}}));
    EXPECT_EQ(row("D:\\New\\a.txt"), "1/" + std::to_string(FLAG_REFRESH));
    EXPECT_EQ(row("D:\\New\\d\\b.txt"), "2/" + std::to_string(FLAG_REFRESH));
    EXPECT_EQ(row("D:\\Sync\\a.txt"), "none");
    EXPECT_EQ(row("D:\\Sync\\plain.txt"), "0/0");
    // The queue keeps its order; its entries follow their files.
    EXPECT_EQ(queued(), (std::vector<std::string>{"8:D:\\New\\a.txt", "8:" + stored("C:\\x.txt"),
                                                  "1:D:\\New\\d\\b.txt"}));

    EXPECT_EQ(ask("ifolder_path"), "ok");
    EXPECT_EQ(ask("ifolder_path D:\\Other resexp"), "ok");
    EXPECT_EQ(j.tasks("select text from settings where name='ifolder_path'"), (Rows{{"D:\\Other resexp"}}));
    EXPECT_EQ(ask("ifolder_path D:\\Other\tresexp"), "ok");
    EXPECT_EQ(j.tasks("select text from settings where name='ifolder_path'"), (Rows{{"D:\\Other"}}));
}

TEST_F(SyncState, AMovedEntryTakesThePlaceOfARowWithoutSyncState)
{
    file("D:\\Sync\\a.txt", FLAG_REFRESH, STATE_SYNCED);
    file("D:\\New\\a.txt", FLAG_NEW, STATE_NONE);  // journaled before it was in a sync folder
    queue("D:\\New\\a.txt", 8);
    queue("D:\\Sync\\a.txt", 1);
    start();
    EXPECT_EQ(ask("ifolder_path D:\\New"), "ok");
    EXPECT_EQ(j.tasks("select path, state, flags from filter where hash=" + stored("D:\\New\\a.txt")),
              (Rows{{"D:\\New\\a.txt", "2", std::to_string(FLAG_REFRESH)}}));
    // No row is left whose hash is not its path's.
    EXPECT_EQ(j.tasks("select count(*) from filter")[0][0], "1");
    EXPECT_EQ(queued(), (std::vector<std::string>{"8:D:\\New\\a.txt", "1:D:\\New\\a.txt"}));
}

TEST_F(SyncState, TheStartupPassDropsVanishedEntries)
{
    j.makeFile("D:\\Sync\\keep.txt");
    file("D:\\Sync\\keep.txt", FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync\\a\\gone.txt", FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync\\a", FLAG_DIR | FLAG_REFRESH, STATE_UNSYNCED);
    file("D:\\Sync", FLAG_DIR | FLAG_REFRESH, STATE_UNSYNCED);
    start();
    EXPECT_EQ(row("D:\\Sync\\a\\gone.txt"), "none");
    EXPECT_EQ(row("D:\\Sync\\keep.txt"), "1/" + std::to_string(FLAG_REFRESH));
    // D:\Sync\a is gone from disk too; D:\Sync stays unsynced for keep.txt.
    EXPECT_EQ(row("D:\\Sync\\a"), "none");
    EXPECT_EQ(row("D:\\Sync"), "1/" + kDir);
    EXPECT_EQ(queued(), (std::vector<std::string>{"0:" + stored("D:\\Sync\\a")}));
}

}  // namespace
}  // namespace enginetest
