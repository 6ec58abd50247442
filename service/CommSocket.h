// The engine connection below the level of commands: connecting with its
// pause, cutting received UTF-8 into lines, reading a line's tokens, and
// composing and sending reply lines. Only the engine thread uses it; the wake
// event is the one thing another thread touches (to end a pause at once).
#pragma once

// winsock2.h goes before windows.h, as Windows' own headers require.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

// Codes of the keywords the service reads; 0 is no keyword or an unknown one.
enum RecvKeywordCode {
    RK_NONE = 0,
    RK_GET_VOLUMES = 1,
    RK_GET_DATA = 2,
    RK_SET_FLAGS = 3,
    RK_SET_FILTERS = 4,
    RK_FLUSH_FILTERS = 5,
    RK_BACKUP_SET = 6,
    RK_FLUSH_BACKUP_SET = 7,
    RK_FLUSH = 8,
    RK_TRUE = 9,
    RK_FALSE = 10,
    RK_CONNECT = 11,
    RK_OK = 12,
    RK_LAST_PROCESSED_INDEX = 13,
    RK_NETWORK = 14,
    RK_REMOVABLE = 15,
    RK_READONLY = 16,
    RK_FIXED = 17,
    RK_SYNC_STATE = 18,
    RK_IFOLDER_PATH = 19,
    RK_REFRESH = 20,
    RK_NEW = 21,
    RK_DIR = 22,
    RK_GET_STATUS = 23,
    RK_RESEXP = 24,
};

// Codes of the keywords the service writes.
enum SendKeywordCode {
    SK_DATA_RECNB = 1,
    SK_NEW = 2,
    SK_DIR = 3,
    SK_NETWORK = 4,
    SK_REMOVEABLE = 5,
    SK_READONLY = 6,
    SK_REFRESH = 7,
    SK_FIXED = 8,
    SK_ATTACHED = 9,
    SK_OK = 10,
    SK_FAIL = 11,
    SK_QUIT = 12,
    SK_ISDRIVER = 13,
    SK_VERSION = 14,
    SK_VOLUMES_RECNB = 15,
    SK_STATUS = 16,
    SK_NO_DRIVER = 17,
};

struct RecvKeyword {
    int code;
    LPCWSTR keyword;
};
struct SendKeyword {
    int code;
    LPCWSTR keyword;
};
// What the engine may send ("removable") and what the service writes
// ("removeable"): both spellings belong to the protocol.
extern const RecvKeyword RecvKeywords[24];
extern const SendKeyword SendKeywords[17];

// Where the engine listens. The product always uses the defaults; tests point
// the link at a listener of their own and shorten the pause.
const USHORT EnginePort = 9560;
const DWORD EngineConnectPauseMs = 20000;

class CommSocket {
public:
    CommSocket();  // 127.0.0.1:9560, 20000 ms before each attempt
    CommSocket(ULONG addressNetOrder, USHORT port, DWORD connectPauseMs);
    ~CommSocket();
    CommSocket(const CommSocket&) = delete;
    CommSocket& operator=(const CommSocket&) = delete;

    // 0 connected; 2 the connection could not be made, or the listener is
    // neither the launched engine nor of the service's account (nothing is
    // sent to it); 6 the wake event was set.
    int Connect();
    // 0 the next line is current; 2 the peer is gone, or sent more than 1 MiB
    // without a line feed (the connection is dropped); 4 another receive
    // error; 6 StopEvent was set.
    int ReadLine();
    // 0 sent and emptied (or empty, nothing sent); 2 the peer is gone (the
    // line stays); 4 sending failed six times (the line stays).
    int SendLine();
    // Between these, SendLine collects the lines of one long reply and sends
    // them in large writes; a failure shows in the SendLine that sends, or in
    // EndBatch, and drops what was collected.
    void BeginBatch();
    int EndBatch();

    // Tokens of the current line, each read from the cursor on.
    int ReadKeyword();             // a RecvKeywordCode, 0 when none (nothing consumed)
    DWORD ReadUnsigned();          // 0 when no number could be read (nothing consumed)
    LONG ReadSigned();
    LONGLONG ReadInt64();
    ULONGLONG ReadUInt64();
    // The text up to the next tab or the end of the line, or null when that
    // text is empty. Valid until the next ReadLine.
    LPCWSTR ReadText();

    // Composing the output line; each returns the object, so calls chain.
    CommSocket& AppendKeyword(int sendCode);  // a code not in SendKeywords appends nothing
    CommSocket& AppendChar(WCHAR c);
    CommSocket& AppendText(LPCWSTR text);
    CommSocket& AppendText(const WCHAR* text, size_t length);
    CommSocket& AppendUnsigned(DWORD value);
    CommSocket& AppendInt64(LONGLONG value);
    CommSocket& AppendUInt64(ULONGLONG value);

    bool Connected() const { return connected_; }
    // Whether a whole line after the current one has been received already.
    bool LineWaiting() const;
    // Marks the link as gone (the next pass of the engine thread connects again).
    void Drop() { connected_ = false; }
    bool OutputEmpty() const { return outLength_ == 0; }
    const WCHAR* OutputLine() const { return out_.data(); }
    // Ends a pending pause in Connect at once (any thread).
    void Wake();
    HANDLE WakeEvent() const { return wakeEvent_; }
    // Cuts the connection from another thread, so that a send or receive
    // blocked on it returns.
    void Abort();

private:
    enum class Number { U32, S32, S64, U64 };
    bool ReadNumber(Number kind, ULONGLONG* value);
    size_t TokenEnd(size_t from, bool blankEnds) const;
    void Consume(size_t tokenEnd, bool terminate);
    void Reserve(size_t extra);
    void CloseSocket();
    size_t Encode(const WCHAR* text, size_t length);
    int Transmit(size_t total);
    int FlushBatch();
    int ReceiveMore();
    void CutLines(size_t lineFeed);

    ULONG address_;
    USHORT port_;
    DWORD pauseMs_;
    bool wsaStarted_ = false;

    std::atomic<SOCKET> socket_{INVALID_SOCKET};  // also read by Abort
    bool connected_ = false;
    HANDLE wakeEvent_ = nullptr;
    HANDLE receiveEvent_ = nullptr;
    WSAOVERLAPPED overlapped_{};
    bool receivePending_ = false;

    std::vector<WCHAR> out_;      // the reply line being composed, NUL-terminated
    size_t outLength_ = 0;
    std::vector<char> sendBytes_;
    bool batching_ = false;
    std::basic_string<WCHAR> batch_;  // lines collected in a batch, each with its line feed
    std::vector<char> recvBytes_;
    size_t recvCount_ = 0;
    size_t recvSearched_ = 0;     // bytes already known to hold no line feed
    std::vector<WCHAR> lines_;    // complete lines received
    size_t linesHeld_ = 0;
    size_t cursor_ = 0;
    size_t nextLine_ = 0;
};
