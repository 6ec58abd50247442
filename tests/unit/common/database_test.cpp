// Database on real SQLite files of a throw-away machine: bind codes, the cell
// layout, queries that are not queries, the statement cache, and the repair
// and backup copies around open and close.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common_machine.h"
#include "database.h"

namespace {

class CommonDatabase : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(machine.hostC("db")); }

    std::string file() const { return machine.hostC("db/tasks.sqlite"); }
    std::string copy() const { return file() + ".gz"; }

    // Text of the one-column result of `sql`, "" for no row.
    static std::u16string Text(Database& db, const char16_t* sql)
    {
        int n = 0;
        ResultRows* rows = db.Query(sql, &n);
        std::u16string out = (rows && n > 0) ? CellText(rows, 0) : u"";
        Database::FreeRows(rows);
        return out;
    }

    // Changes the schema from a second connection, the way damage arrives from
    // outside: the index claims an order its contents do not have, so the
    // integrity check reports one problem row per table row.
    void DamageIndex() const
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "pragma writable_schema=1;"
                               "update sqlite_master set sql='CREATE INDEX ti ON t(p1 DESC)' where name='ti';",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "pragma schema_version", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        int version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        std::string bump = "pragma schema_version=" + std::to_string(version + 1);
        ASSERT_EQ(sqlite3_exec(raw, bump.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }

    static void Fill(Database& db)
    {
        db.ExecRaw(u"create table t(p1, p2, p3)");
        db.ExecRaw(u"create index ti on t(p1)");
        for (int i = 0; i < 20; ++i) db.Exec(u"insert into t values(?,?,?)", u"iiw", i, i * 2, u"row");
    }

    twtest::LibraryMachine machine;
};

TEST_F(CommonDatabase, BindCodes)
{
    Database db(u"C:\\db", u"tasks.sqlite");
    db.ExecRaw(u"create table t(p1, p2, p3)");
    const BYTE blob[3] = {1, 2, 0xFF};
    struct Case {
        const char* name;
        std::function<int()> insert;
        std::u16string expected;  // quote() of the three columns
    } cases[] = {
        {"empty code string", [&] { return db.Exec(u"insert into t values(?,?,?)", u""); }, u"NULL|NULL|NULL"},
        {"unknown letter leaves NULL and takes nothing",
         [&] { return db.Exec(u"insert into t values(?,?,?)", u"lxw", LONGLONG(-5), u"w\u00E9"); },
         u"-5|NULL|'w\u00E9'"},
        {"blob takes pointer and length",
         [&] { return db.Exec(u"insert into t values(?,?,?)", u"bi", blob, 3, 7); }, u"X'0102FF'|7|NULL"},
        {"utf-8, double, 64-bit",
         [&] { return db.Exec(u"insert into t values(?,?,?)", u"cdl", "\xC3\xA9t\xC3\xA9", 2.5, LONGLONG(1) << 40); },
         u"'\u00E9t\u00E9'|2.5|1099511627776"},
        {"hash with the top bit set is stored negative",
         [&] { return db.Exec(u"insert into t values(?,?,?)", u"l", ULONGLONG(0x8000000000000001ull)); },
         u"-9223372036854775807|NULL|NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db.ExecRaw(u"delete from t");
        EXPECT_EQ(c.insert(), 0);
        EXPECT_EQ(Text(db, u"select quote(p1)||'|'||quote(p2)||'|'||quote(p3) from t"), c.expected);
    }
    // A statement that cannot be prepared.
    EXPECT_EQ(db.Exec(u"insert into nowhere values(1)", u""), -1);
    int n = 7;
    EXPECT_EQ(db.QueryBound(u"select * from nowhere", &n, u"i", 1), nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(CommonDatabase, CellLayout)
{
    Database db(u"C:\\db", u"tasks.sqlite");
    int n = 0;
    ResultRows* rows = db.Query(u"select 1, 2.5, 'ab', x'0102ff', NULL, 'z'", &n);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(n, 1);
    BYTE* base = rows->values;
    EXPECT_EQ(rows->cells[0], base);
    const size_t offsets[] = {0, 8, 16, 22, 25, 29};  // no gaps for alignment
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(static_cast<BYTE*>(rows->cells[k]) - base, long(offsets[k])) << k;
    EXPECT_EQ(rows->valueUsed, 33u);
    EXPECT_EQ(CellInt64(rows, 0), 1);
    EXPECT_EQ(CellDouble(rows, 1), 2.5);
    EXPECT_EQ(std::u16string(CellText(rows, 2)), u"ab");
    EXPECT_EQ(std::memcmp(rows->cells[3], "\x01\x02\xff", 3), 0);
    EXPECT_EQ(CellInt32(rows, 4), 0);
    // After an odd-sized blob a text cell starts at an odd address: compare bytes.
    const char16_t z[2] = {u'z', 0};
    EXPECT_EQ(std::memcmp(rows->cells[5], z, sizeof z), 0);
    Database::FreeRows(rows);
}

TEST_F(CommonDatabase, QueriesOnlyRunQueries)
{
    Database db(u"C:\\db", u"tasks.sqlite");
    db.ExecRaw(u"create table t(p1, p2, p3)");
    db.Exec(u"insert into t values(1, 2, 3)", u"");
    int n = 5;
    EXPECT_EQ(db.Query(u"update t set p1 = 99", &n), nullptr);
    EXPECT_EQ(n, 0);
    n = 5;
    EXPECT_EQ(db.QueryBound(u"update t set p1 = ?", &n, u"i", 98), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Text(db, u"select quote(p1) from t"), u"1");

    // No matching row: a result with nothing in it, which FreeRows accepts.
    ResultRows* none = db.QueryBound(u"select p1 from t where p1 = ?", &n, u"i", 42);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(n, 0);
    Database::FreeRows(none);
    Database::FreeRows(nullptr);
}

TEST_F(CommonDatabase, ManyTextCellsOutgrowTheFirstBuffer)
{
    Database db(u"C:\\db", u"tasks.sqlite");
    db.ExecRaw(u"create table t(p1, p2, p3)");
    auto textOf = [](int i) { return u"C:\\folder\\" + std::u16string(30, static_cast<char16_t>(u'a' + i % 26)); };
    db.ExecRaw(u"begin");
    for (int i = 0; i < 100; ++i) {
        std::u16string s = textOf(i);
        db.Exec(u"insert into t values(?, ?, NULL)", u"iw", i, s.c_str());
    }
    db.ExecRaw(u"commit");
    int n = 0;
    ResultRows* rows = db.Query(u"select p2, p1, p3 from t order by p1", &n);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(n, 100);
    EXPECT_GT(rows->valueUsed, 1024u);
    EXPECT_EQ(rows->cells[0], rows->values);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(std::u16string(CellText(rows, i * 3)), textOf(i)) << i;
        ASSERT_EQ(CellInt64(rows, i * 3 + 1), i);
        ASSERT_EQ(CellInt32(rows, i * 3 + 2), 0);
    }
    Database::FreeRows(rows);
}

TEST_F(CommonDatabase, ReusedStatementsStartClean)
{
    Database db(u"C:\\db", u"tasks.sqlite");
    for (int round = 0; round < 3; ++round) {
        int n = 0;
        ResultRows* rows = db.QueryBound(u"select ?", &n, u"i", 40 + round);
        ASSERT_NE(rows, nullptr);
        EXPECT_EQ(CellInt64(rows, 0), 40 + round);
        Database::FreeRows(rows);
        // The same text with nothing bound: the earlier value must not linger.
        rows = db.QueryBound(u"select ?", &n, u"");
        ASSERT_NE(rows, nullptr);
        EXPECT_EQ(rows->valueUsed, 4u);
        EXPECT_EQ(CellInt32(rows, 0), 0);
        Database::FreeRows(rows);
    }
    // Statements kept from before a close are not used on the new connection.
    db.Close();
    EXPECT_EQ(Text(db, u"select 'again'"), u"again");
}

TEST_F(CommonDatabase, ALaterConnectionNeverMeetsAnEarlierOnesStatements)
{
    // Connections made and dropped in turn often land at one address; the
    // same literal text must find each new connection's own statement.
    for (int round = 0; round < 200; ++round) {
        Database db(u"C:\\db", u"tasks.sqlite");
        int n = 0;
        ResultRows* rows = db.QueryBound(u"select ?", &n, u"i", round);
        ASSERT_NE(rows, nullptr) << round;
        EXPECT_EQ(CellInt32(rows, 0), round);
        Database::FreeRows(rows);
    }
}

TEST_F(CommonDatabase, ThreadsRunTheSameStatementAtOnce)
{
    // One connection shared by several threads, as in the service: a statement
    // kept for reuse must never be handed to two of them.
    Database db(u"C:\\db", u"tasks.sqlite");
    ASSERT_EQ(db.Open(), 0);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&db, &wrong, t] {
            for (int i = 0; i < 300; ++i) {
                int n = 0;
                LONGLONG v = t * 100000 + i;
                ResultRows* rows = db.QueryBound(u"select ?, ? * 2", &n, u"ll", v, v);
                if (!rows || n != 1 || CellInt64(rows, 0) != v || CellInt64(rows, 1) != 2 * v) ++wrong[t];
                Database::FreeRows(rows);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

TEST_F(CommonDatabase, DamagedFileIsReplacedByItsCopy)
{
    {
        Database db(u"C:\\db", u"tasks.sqlite");
        Fill(db);
        EXPECT_EQ(db.Close(), 0);
    }
    ASSERT_TRUE(twtest::Exists(copy()));
    twtest::WriteFileBytes(file(), std::string(8192, 'x'));  // not a database any more

    Database db(u"C:\\db", u"tasks.sqlite");
    EXPECT_EQ(db.Open(), 0);
    EXPECT_EQ(Text(db, u"select count(*) || '' from t"), u"20");
    EXPECT_TRUE(db.IntegrityOk());
}

// A write-ahead log left by the damaged file belongs to its history, not to the
// copy: replayed onto the restored file it would bring that history back. The
// log outlives the damaged file when another process (an overlay handler)
// still reads it, so the service's own close cannot fold it away.
TEST_F(CommonDatabase, RestoredCopyIgnoresTheDamagedFilesLog)
{
    {
        Database db(u"C:\\db", u"tasks.sqlite");
        Fill(db);
        EXPECT_EQ(db.Close(), 0);
    }
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "pragma journal_mode=wal; pragma wal_autocheckpoint=0; delete from t;"
                                   "select count(*) from t;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        // Damage the main file in place, as a failing disk would.
        FILE* f = std::fopen(file().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::string junk(8192, 'x');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }

    Database db(u"C:\\db", u"tasks.sqlite");
    EXPECT_EQ(db.Open(), 0);
    EXPECT_EQ(Text(db, u"select count(*) || '' from t"), u"20");
    EXPECT_TRUE(db.IntegrityOk());
    sqlite3_close(reader);
}

TEST_F(CommonDatabase, DamagedFileWithoutCopyBecomesEmpty)
{
    twtest::WriteFileBytes(file(), std::string(8192, 'x'));
    Database db(u"C:\\db", u"tasks.sqlite");
    EXPECT_EQ(db.Open(), 0);
    EXPECT_TRUE(db.IntegrityOk());
    int n = 3;
    EXPECT_EQ(db.Query(u"select * from t", &n), nullptr);  // no tables
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Text(db, u"select count(*) || '' from sqlite_master"), u"0");
}

TEST_F(CommonDatabase, OpensOnlyWhereItsFolderIs)
{
    // A folder name outside ASCII reaches the file unchanged.
    std::filesystem::create_directories(machine.hostC("Donn\xC3\xA9" "es"));
    {
        Database db(u"C:\\Donn\u00E9es", u"tasks.sqlite");
        EXPECT_EQ(db.Open(), 0);
        db.ExecRaw(u"create table t(p1)");
        db.Close();
    }
    EXPECT_TRUE(twtest::Exists(machine.hostC("Donn\xC3\xA9" "es/tasks.sqlite")));
    EXPECT_TRUE(twtest::Exists(machine.hostC("Donn\xC3\xA9" "es/tasks.sqlite.gz")));

    // No folder: nothing opens, even after the restore; the next statement tries again.
    Database missing(u"C:\\nowhere", u"tasks.sqlite");
    EXPECT_EQ(missing.Open(), 1);
    int n = 4;
    EXPECT_EQ(missing.Query(u"select 1", &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(missing.Exec(u"select 1", u""), -1);
    std::filesystem::create_directories(machine.hostC("nowhere"));
    EXPECT_EQ(Text(missing, u"select 'now'"), u"now");
}

TEST_F(CommonDatabase, CopyIsRefreshedOnlyFromAnIntactFile)
{
    {
        Database db(u"C:\\db", u"tasks.sqlite");
        Fill(db);
        db.Close();
    }
    const std::string goodCopy = twtest::ReadFileBytes(copy());
    ASSERT_FALSE(goodCopy.empty());

    Database db(u"C:\\db", u"tasks.sqlite");
    ASSERT_EQ(db.Open(), 0);
    db.Exec(u"insert into t values(100, 0, 'later')", u"");
    DamageIndex();
    // Several problem rows, not one: still not intact.
    int n = 0;
    ResultRows* report = db.Query(u"pragma integrity_check", &n);
    EXPECT_GT(n, 1);
    Database::FreeRows(report);
    EXPECT_FALSE(db.IntegrityOk());

    EXPECT_EQ(db.Close(), 0);
    EXPECT_EQ(twtest::ReadFileBytes(copy()), goodCopy);

    // The next open finds the damage and goes back to the good copy.
    EXPECT_EQ(db.Open(), 0);
    EXPECT_TRUE(db.IntegrityOk());
    EXPECT_EQ(Text(db, u"select count(*) || '' from t"), u"20");
}

TEST_F(CommonDatabase, ReadingNeverRepairs)
{
    {
        Database db(u"C:\\db", u"tasks.sqlite");
        Fill(db);
        db.Close();
    }
    std::filesystem::remove(copy());
    {
        Database reader(u"C:\\db", u"tasks.sqlite");
        EXPECT_EQ(reader.OpenForReading(), 0);
        EXPECT_EQ(Text(reader, u"select p3 from t limit 1"), u"row");
        EXPECT_EQ(reader.CloseForReading(), 0);
    }
    EXPECT_FALSE(twtest::Exists(copy()));  // no copy from a reader

    DamageIndex();
    const std::string damaged = twtest::ReadFileBytes(file());
    Database reader(u"C:\\db", u"tasks.sqlite");
    EXPECT_EQ(reader.OpenForReading(), 1);
    EXPECT_EQ(twtest::ReadFileBytes(file()), damaged);
    EXPECT_FALSE(twtest::Exists(copy()));
}

}  // namespace
