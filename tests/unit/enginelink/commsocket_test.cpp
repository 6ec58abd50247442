// CommSocket against a loopback peer: framing, tokens, composing, connecting.
#include <gtest/gtest.h>

#include <thread>

#include "CommSocket.h"
#include "globals.h"
#include "journal_fixture.h"
#include "peer.h"

using enginetest::Peer;
using enginetest::u16;
using enginetest::u8;

namespace {

// Each test starts with a connected pair and a StopEvent of its own. Tests that need another
// connection call Connect() again and accept it on the same peer.
class CommSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Manual reset, initially unset: once set, it ends every later receive too, until a test
        // resets it.
        StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Connect() can return before accept() is called because the listening socket completes
        // the handshake by itself, so one thread can do both in turn.
        ASSERT_EQ(sock.Connect(), 0);
        ASSERT_TRUE(peer.accept());
    }
    void TearDown() override
    {
        CloseHandle(StopEvent);
        StopEvent = nullptr;
    }
    // The rest of the current line (up to a tab), "" when empty.
    std::string text()
    {
        LPCWSTR t = sock.ReadText();
        return t ? u8(std::u16string(reinterpret_cast<const char16_t*>(t))) : std::string();
    }
    void line(const std::string& l)
    {
        ASSERT_TRUE(peer.send(l + "\n"));
        ASSERT_EQ(sock.ReadLine(), 0);
    }

    // Declared before sock, whose initializer needs the peer's port.
    Peer peer;
    CommSocket sock{Peer::loopback(), peer.port(), 0};
};

// The chunks are sent one by one on a single connection; lines holds what the reads must then
// give, in order.
struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
};

TEST_F(CommSocketTest, CutsReceivedBytesIntoLines)
{
    const std::string longLine(100000, 'x');
    // The NUL case passes its length of 4, since the text would otherwise end at the NUL. The
    // literal is split before "cd" because those letters would be read as part of the hex escape.
    // Each invalid byte gives one replacement character, EF BF BD.
    const FramingCase cases[] = {
        {"three in one receive", {"a\nb\nc\n"}, {"a", "b", "c"}},
        {"split over receives", {"x", "y", "z\n"}, {"xyz"}},
        {"split inside a UTF-8 character", {"h\xC3", "\xA9llo\n"}, {"h\xC3\xA9llo"}},
        {"a lone line feed waits for the next", {"\n", "abc\n"}, {"", "abc"}},
        {"carriage return stays", {"connect ok\r\n"}, {"connect ok\r"}},
        {"NUL ends a line", {std::string("a\0b\n", 4)}, {"a", "b"}},
        {"invalid UTF-8 becomes replacement characters", {"ab\xFF\xFE" "cd\n"}, {"ab\xEF\xBF\xBD\xEF\xBF\xBD" "cd"}},
        {"a long line", {longLine.substr(0, 5000), longLine.substr(5000) + "\n"}, {longLine}},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so no bytes or half lines carry over from the one
        // before.
        ASSERT_EQ(sock.Connect(), 0);
        ASSERT_TRUE(peer.accept());
        for (const std::string& chunk : c.chunks) ASSERT_TRUE(peer.send(chunk));
        for (const std::string& expected : c.lines) {
            ASSERT_EQ(sock.ReadLine(), 0);
            EXPECT_EQ(text(), expected);
        }
        peer.closeConnection();
        // Code 2 reports the closed peer, and shows that the chunks held no line beyond the
        // expected ones.
        EXPECT_EQ(sock.ReadLine(), 2);
        EXPECT_FALSE(sock.Connected());
    }
}

TEST_F(CommSocketTest, LinesAlreadyReceivedNeedNoFurtherReceive)
{
    ASSERT_TRUE(peer.send("a\nb\nc\n"));
    ASSERT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(text(), "a");
    // From here on a receive would end with 6 at once.
    SetEvent(StopEvent);
    ASSERT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(text(), "b");
    ASSERT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(text(), "c");
    // Lines b and c came from what the first receive had brought. This read has nothing left and
    // must receive, so it sees the event.
    EXPECT_EQ(sock.ReadLine(), 6);
}

TEST_F(CommSocketTest, StopEventEndsAPendingReceive)
{
    int result = -1;
    std::thread reader([&] { result = sock.ReadLine(); });
    // The event may be set before or after the reader starts to wait; it stays set, so the result
    // is 6 either way.
    SetEvent(StopEvent);
    reader.join();
    EXPECT_EQ(result, 6);
    // The receive left pending completes later into the same line.
    ResetEvent(StopEvent);
    ASSERT_TRUE(peer.send("late\n"));
    ASSERT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(text(), "late");
}

// One read on the current line: K keyword, U/S/I/Q numbers of 32 or 64 bits,
// T text; `expect` is the code, the number or the text ("" for none).
struct Read {
    char kind;
    std::string expect;
};
// The reads share one line, each going on where the last one stopped.
struct TokenCase {
    std::string line;
    std::vector<Read> reads;
};

TEST_F(CommSocketTest, ReadsTokens)
{
    // A keyword that does not match stays unread, so "ok\r" can still be read as text, and the
    // empty token between two spaces gives 0 and is not skipped. Numbers out of range are clamped:
    // 4294967296 reads as 4294967295. "12abc" gives 12 and its rest is dropped, so the next read
    // gives 7. Text runs to a tab and may hold spaces.
    const TokenCase cases[] = {
        {"CONNECT OK", {{'K', "11"}, {'K', "12"}, {'K', "0"}}},
        {"connect ok\r", {{'K', "11"}, {'K', "0"}, {'T', "ok\r"}}},
        {"get_data  5", {{'K', "2"}, {'K', "0"}, {'U', "0"}}},
        {"get_data 5", {{'K', "2"}, {'U', "5"}, {'U', "0"}}},
        {"C:\\My Files\\a.txt\tfalse", {{'T', "C:\\My Files\\a.txt"}, {'K', "10"}, {'K', "0"}}},
        {"frobnicate get_data", {{'K', "0"}, {'K', "0"}, {'T', "frobnicate get_data"}}},
        {"sync_state -1 D:\\a b\tx", {{'K', "18"}, {'S', "-1"}, {'T', "D:\\a b"}, {'T', "x"}, {'T', ""}}},
        {"\tx", {{'T', ""}, {'K', "0"}}},
        {"4294967295 4294967296 -1 12abc 7",
         {{'U', "4294967295"}, {'U', "4294967295"}, {'U', "4294967295"}, {'U', "12"}, {'U', "7"}}},
        {"18446744073709551615 9223372036854775808 -9223372036854775808 abc",
         {{'Q', "18446744073709551615"}, {'I', "9223372036854775807"}, {'I', "-9223372036854775808"}, {'I', "0"},
          {'K', "0"}}},
        {"2147483648 -2147483649 +5", {{'S', "2147483647"}, {'S', "-2147483648"}, {'S', "5"}}},
        {"refresh\tdir new", {{'K', "20"}, {'K', "22"}, {'T', "new"}}},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.line);
        line(c.line);
        for (const Read& r : c.reads) {
            switch (r.kind) {
            case 'K': EXPECT_EQ(std::to_string(sock.ReadKeyword()), r.expect); break;
            case 'U': EXPECT_EQ(std::to_string(sock.ReadUnsigned()), r.expect); break;
            case 'S': EXPECT_EQ(std::to_string(sock.ReadSigned()), r.expect); break;
            case 'I': EXPECT_EQ(std::to_string(sock.ReadInt64()), r.expect); break;
            case 'Q': EXPECT_EQ(std::to_string(sock.ReadUInt64()), r.expect); break;
            case 'T': EXPECT_EQ(text(), r.expect); break;
            }
        }
    }
}

TEST_F(CommSocketTest, ReadsNeverRunIntoTheNextLine)
{
    // All lines go out together, so the 7 may already be in the buffer when the number missing
    // after get_data is read. The result must be 0, not 7.
    ASSERT_TRUE(peer.send("get_data\n7\n\nx\n"));
    ASSERT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(sock.ReadKeyword(), RK_GET_DATA);
    EXPECT_EQ(sock.ReadUnsigned(), 0u);
    EXPECT_EQ(text(), "");
    ASSERT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(sock.ReadUnsigned(), 7u);
    ASSERT_EQ(sock.ReadLine(), 0);  // an empty line has no tokens
    EXPECT_EQ(sock.ReadKeyword(), 0);
    EXPECT_EQ(sock.ReadUnsigned(), 0u);
    EXPECT_EQ(text(), "");
    ASSERT_EQ(sock.ReadLine(), 0);
    EXPECT_EQ(text(), "x");
}

TEST_F(CommSocketTest, EveryKeywordOfTheTableIsRead)
{
    for (const RecvKeyword& k : RecvKeywords) {
        std::string word = u8(std::u16string(reinterpret_cast<const char16_t*>(k.keyword)));
        // Written twice to test both ends of a word: the first is ended by a space, the second by
        // the end of the line.
        line(word + " " + word);
        EXPECT_EQ(sock.ReadKeyword(), k.code) << word;
        EXPECT_EQ(sock.ReadKeyword(), k.code) << word;
    }
}

TEST_F(CommSocketTest, ComposesAndSendsLines)
{
    sock.AppendKeyword(SK_DATA_RECNB).AppendChar('=').AppendUnsigned(4294967295u).AppendChar(' ');
    // The smallest 64-bit number is written as a subtraction because 9223372036854775808 does not
    // fit a signed literal.
    sock.AppendInt64(-9223372036854775807LL - 1).AppendChar(' ').AppendUInt64(18446744073709551615ULL);
    // The codes 99 and 0 append nothing, which is why the expected line has a single space before
    // "removeable".
    sock.AppendKeyword(99).AppendKeyword(0).AppendChar(' ').AppendKeyword(SK_REMOVEABLE).AppendChar(' ');
    sock.AppendKeyword(SK_NO_DRIVER).AppendChar('\t');
    // The last character takes two UTF-16 units, a surrogate pair, and must go out as one
    // four-byte UTF-8 sequence.
    std::u16string w = u16("C:\\\xC3\xA9t\xC3\xA9\\\xF0\x9F\x98\x80.txt");
    sock.AppendText(reinterpret_cast<LPCWSTR>(w.c_str()));
    ASSERT_EQ(sock.SendLine(), 0);
    EXPECT_TRUE(sock.OutputEmpty());
    EXPECT_EQ(sock.SendLine(), 0);  // empty: nothing goes out

    sock.AppendKeyword(SK_OK);
    ASSERT_EQ(sock.SendLine(), 0);
    std::string got;
    ASSERT_TRUE(peer.readLine(got));
    EXPECT_EQ(got, "data_recnb=4294967295 -9223372036854775808 18446744073709551615 removeable no driver\t"
                   "C:\\\xC3\xA9t\xC3\xA9\\\xF0\x9F\x98\x80.txt");
    // Reading "ok" next proves that the empty SendLine() above sent nothing, not even a line feed.
    ASSERT_TRUE(peer.readLine(got));
    EXPECT_EQ(got, "ok");
}

TEST_F(CommSocketTest, APeerThatIsGoneKeepsTheLine)
{
    peer.closeConnection();
    int r = 0;
    // The system may accept a few sends before it learns that the peer is gone, so the test
    // repeats until one fails. A sent line is cleared, so exactly one "ok" is left at the end.
    for (int i = 0; i < 1000 && r == 0; ++i) {
        sock.AppendKeyword(SK_OK);
        r = sock.SendLine();
    }
    EXPECT_EQ(r, 2);
    EXPECT_FALSE(sock.Connected());
    EXPECT_EQ(u8(std::u16string(reinterpret_cast<const char16_t*>(sock.OutputLine()))), "ok");
    // The next connection starts with an empty line.
    EXPECT_EQ(sock.Connect(), 0);
    EXPECT_TRUE(sock.OutputEmpty());
}

TEST_F(CommSocketTest, ConnectReportsRefusalAndTheWakeEvent)
{
    peer.closeConnection();
    peer.closeListener();
    EXPECT_EQ(sock.Connect(), 2);
    EXPECT_FALSE(sock.Connected());

    CommSocket paused(Peer::loopback(), peer.port(), 60000);
    // A wake given before Connect() is not lost: it ends the pause of the call that follows.
    paused.Wake();
    EXPECT_EQ(paused.Connect(), 6);
    int result = -1;
    std::thread waiter([&] { result = paused.Connect(); });
    // May come before or during the waiter's pause. With the listener closed, an attempt to
    // connect would give 2, so 6 shows that the pause was cut short.
    paused.Wake();
    waiter.join();
    EXPECT_EQ(result, 6);
}

}  // namespace
