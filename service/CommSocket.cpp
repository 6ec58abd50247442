#include "CommSocket.h"

#include <cstring>

#include "EnginePeer.h"
#include "diaglog.h"
#include "globals.h"
#include "pathhash.h"
#include "wide.h"

const RecvKeyword RecvKeywords[24] = {
    {RK_GET_VOLUMES, TEXT("get_volumes")},
    {RK_GET_DATA, TEXT("get_data")},
    {RK_SET_FLAGS, TEXT("set_flags")},
    {RK_SET_FILTERS, TEXT("set_filters")},
    {RK_FLUSH_FILTERS, TEXT("flush_filters")},
    {RK_BACKUP_SET, TEXT("backup_set")},
    {RK_FLUSH_BACKUP_SET, TEXT("flush_backup_set")},
    {RK_FLUSH, TEXT("flush")},
    {RK_TRUE, TEXT("true")},
    {RK_FALSE, TEXT("false")},
    {RK_CONNECT, TEXT("connect")},
    {RK_OK, TEXT("ok")},
    {RK_LAST_PROCESSED_INDEX, TEXT("last_processed_index")},
    {RK_NETWORK, TEXT("network")},
    {RK_REMOVABLE, TEXT("removable")},
    {RK_READONLY, TEXT("readonly")},
    {RK_FIXED, TEXT("fixed")},
    {RK_SYNC_STATE, TEXT("sync_state")},
    {RK_IFOLDER_PATH, TEXT("ifolder_path")},
    {RK_REFRESH, TEXT("refresh")},
    {RK_NEW, TEXT("new")},
    {RK_DIR, TEXT("dir")},
    {RK_GET_STATUS, TEXT("get_status")},
    {RK_RESEXP, TEXT("resexp")},
};

const SendKeyword SendKeywords[17] = {
    {SK_DATA_RECNB, TEXT("data_recnb")},
    {SK_NEW, TEXT("new")},
    {SK_DIR, TEXT("dir")},
    {SK_NETWORK, TEXT("network")},
    {SK_REMOVEABLE, TEXT("removeable")},
    {SK_READONLY, TEXT("readonly")},
    {SK_REFRESH, TEXT("refresh")},
    {SK_FIXED, TEXT("fixed")},
    {SK_ATTACHED, TEXT("attached")},
    {SK_OK, TEXT("ok")},
    {SK_FAIL, TEXT("fail")},
    {SK_QUIT, TEXT("quit")},
    {SK_ISDRIVER, TEXT("isdriver")},
    {SK_VERSION, TEXT("version")},
    {SK_VOLUMES_RECNB, TEXT("volumes_recnb")},
    {SK_STATUS, TEXT("status")},
    {SK_NO_DRIVER, TEXT("no driver")},
};

namespace {

const size_t kInitialSize = 4096;
const size_t kGrowth = 1024;
const size_t kMinFreeSpace = 128;
const int kSendAttempts = 6;
const size_t kBatchUnits = 32768;
const size_t kMaxLineBytes = 1u << 20;  // a received line longer than this drops the connection

// Keywords are looked up by the hash of their folded text, as paths are.
struct KeywordIndex {
    ULONGLONG hash[24];
    KeywordIndex()
    {
        for (int i = 0; i < 24; ++i) hash[i] = PathHash(RecvKeywords[i].keyword);
    }
};

const KeywordIndex& keywordIndex()
{
    static const KeywordIndex index;
    return index;
}

bool peerGone(int error)
{
    return error == WSAENETRESET || error == WSAECONNABORTED || error == WSAECONNRESET || error == WSAENOTCONN;
}

}  // namespace

CommSocket::CommSocket() : CommSocket(inet_addr("127.0.0.1"), EnginePort, EngineConnectPauseMs) {}

CommSocket::CommSocket(ULONG addressNetOrder, USHORT port, DWORD connectPauseMs)
    : address_(addressNetOrder), port_(port), pauseMs_(connectPauseMs)
{
    WSADATA data;
    wsaStarted_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    receiveEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    out_.assign(kInitialSize, 0);
    sendBytes_.assign(kInitialSize, 0);
    recvBytes_.assign(kInitialSize, 0);
    lines_.assign(kInitialSize, 0);
}

CommSocket::~CommSocket()
{
    CloseSocket();
    if (wsaStarted_) WSACleanup();
    if (wakeEvent_) {
        SetEvent(wakeEvent_);
        CloseHandle(wakeEvent_);
    }
    if (receiveEvent_) CloseHandle(receiveEvent_);
}

void CommSocket::Wake()
{
    if (wakeEvent_) SetEvent(wakeEvent_);
}

void CommSocket::Abort()
{
    SOCKET s = socket_;
    if (s != INVALID_SOCKET) shutdown(s, SD_BOTH);
}

void CommSocket::CloseSocket()
{
    SOCKET s = socket_.exchange(INVALID_SOCKET);
    // Closing completes a receive still pending, so its buffer is free again.
    if (s != INVALID_SOCKET) closesocket(s);
    receivePending_ = false;
    connected_ = false;
}

int CommSocket::Connect()
{
    CloseSocket();
    outLength_ = 0;
    out_[0] = 0;
    linesHeld_ = 0;
    lines_[0] = 0;
    recvCount_ = 0;
    recvSearched_ = 0;
    cursor_ = 0;
    nextLine_ = 0;

    DWORD w = WaitForSingleObject(wakeEvent_, pauseMs_);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return 6;

    socket_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket_ == INVALID_SOCKET) return 2;
    SOCKADDR_IN sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port_);
    sin.sin_addr.s_addr = address_;
    if (WSAConnect(socket_, reinterpret_cast<SOCKADDR*>(&sin), sizeof sin, nullptr, nullptr, nullptr, nullptr) ==
        SOCKET_ERROR) {
        CloseSocket();
        return 2;
    }
    // Nothing is said to a listener that is not the engine: another account
    // may have bound the port first.
    DWORD owner = 0;
    if (!EnginePeerTrusted(socket_, &owner)) {
        WCHAR line[160];
        WFormat(line, 160, TEXT("TallyFlt: the listener on port %u is process %u, not the engine nor of this account; connection refused"),
                static_cast<unsigned>(port_), static_cast<unsigned>(owner));
        DiagLog(TEXT("%s"), line);
        OutputDebugStringW(line);
        CloseSocket();
        return 2;
    }
    connected_ = true;
    return 0;
}

// Posts a receive (unless one is still pending from an earlier call that
// StopEvent cut short) and waits for it. 0 bytes were added; otherwise a
// ReadLine result.
int CommSocket::ReceiveMore()
{
    for (;;) {
        if (!receivePending_) {
            if (recvBytes_.size() == recvCount_) recvBytes_.resize(recvBytes_.size() + kGrowth);
            WSABUF buf;
            buf.buf = recvBytes_.data() + recvCount_;
            buf.len = static_cast<ULONG>(recvBytes_.size() - recvCount_);
            DWORD flags = 0, got = 0;
            ResetEvent(receiveEvent_);
            std::memset(&overlapped_, 0, sizeof overlapped_);
            overlapped_.hEvent = receiveEvent_;
            if (WSARecv(socket_, &buf, 1, &got, &flags, &overlapped_, nullptr) == SOCKET_ERROR) {
                int e = WSAGetLastError();
                if (e != WSA_IO_PENDING) {
                    if (e == WSAENOTSOCK || peerGone(e)) {
                        connected_ = false;
                        return 2;
                    }
                    return 4;
                }
            }
            receivePending_ = true;
        }

        HANDLE waits[2] = {StopEvent, receiveEvent_};
        DWORD w = StopEvent ? WaitForMultipleObjects(2, waits, FALSE, INFINITE)
                            : WaitForSingleObject(receiveEvent_, INFINITE) + 1;
        if (w != WAIT_OBJECT_0 + 1) return 6;

        DWORD got = 0, flags = 0;
        if (!WSAGetOverlappedResult(socket_, &overlapped_, &got, FALSE, &flags)) {
            if (WSAGetLastError() == WSA_IO_INCOMPLETE) continue;  // still under way
            receivePending_ = false;
            continue;
        }
        receivePending_ = false;
        if (got == 0) {
            connected_ = false;
            return 2;
        }
        recvCount_ += got;
        return 0;
    }
}

int CommSocket::ReadLine()
{
    for (;;) {
        for (size_t i = nextLine_; i < linesHeld_; ++i) {
            if (lines_[i] == 10 || lines_[i] == 0) {
                lines_[i] = 0;
                cursor_ = nextLine_;
                nextLine_ = i + 1;
                return 0;
            }
        }

        // Gather bytes until one of them, past the first, is a line feed.
        size_t lineFeed = 0;
        for (;;) {
            int r = ReceiveMore();
            if (r != 0) return r;
            if (recvCount_ > 1) {
                size_t low = recvSearched_ > 1 ? recvSearched_ : 1;
                for (size_t j = recvCount_ - 1; j >= low; --j) {
                    if (recvBytes_[j] == '\n') {
                        lineFeed = j;
                        break;
                    }
                }
                recvSearched_ = recvCount_;
            }
            if (lineFeed) break;
            if (recvCount_ > kMaxLineBytes) {
                // No line of the protocol comes near this; buffering one
                // without end would let the peer take all our memory.
                DiagLog(TEXT("TallyFlt: the engine sent more than %u bytes without a line feed; connection dropped"),
                        static_cast<unsigned>(kMaxLineBytes));
                CloseSocket();
                recvCount_ = recvSearched_ = 0;
                recvBytes_.assign(kInitialSize, 0);
                recvBytes_.shrink_to_fit();
                return 2;
            }
            if (recvBytes_.size() - recvCount_ < kMinFreeSpace) {
                // A long line: grow in proportion, so its cost stays linear.
                size_t grow = recvBytes_.size() / 2 > kGrowth ? recvBytes_.size() / 2 : kGrowth;
                recvBytes_.resize(recvBytes_.size() + grow);
            }
        }
        CutLines(lineFeed);
    }
}

bool CommSocket::LineWaiting() const
{
    for (size_t i = nextLine_; i < linesHeld_; ++i)
        if (lines_[i] == 10 || lines_[i] == 0) return true;
    return false;
}

// Converts the bytes before the line feed at `lineFeed` into the input lines
// and keeps what follows it for the next lines.
void CommSocket::CutLines(size_t lineFeed)
{
    int bytes = static_cast<int>(lineFeed);
    int units = MultiByteToWideChar(CP_UTF8, 0, recvBytes_.data(), bytes, nullptr, 0);
    if (units < 0) units = 0;
    if (lines_.size() < static_cast<size_t>(units) + 1) lines_.resize(static_cast<size_t>(units) + 1 + kGrowth);
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, recvBytes_.data(), bytes, lines_.data(), units);
    lines_[static_cast<size_t>(units)] = 0;
    linesHeld_ = static_cast<size_t>(units) + 1;

    size_t rest = recvCount_ - lineFeed - 1;
    std::memmove(recvBytes_.data(), recvBytes_.data() + lineFeed + 1, rest);
    recvCount_ = rest;
    recvSearched_ = rest;  // the last line feed was at lineFeed: none follows it
    cursor_ = 0;
    nextLine_ = 0;
}

// Puts `length` units of text as UTF-8 and a line feed at the start of the
// send bytes; the number of bytes written.
size_t CommSocket::Encode(const WCHAR* text, size_t length)
{
    // One UTF-16 unit never needs more than three UTF-8 bytes.
    size_t room = length * 3 + 1;
    if (sendBytes_.size() < room + kMinFreeSpace) sendBytes_.resize(room + kGrowth);
    int n = length ? WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), sendBytes_.data(),
                                         static_cast<int>(room), nullptr, nullptr)
                   : 0;
    if (n < 0) n = 0;
    sendBytes_[static_cast<size_t>(n)] = '\n';
    return static_cast<size_t>(n) + 1;
}

// Sends the first `total` send bytes. A send interrupted part-way goes on from
// where it stopped, so a retry never repeats bytes the engine already has.
int CommSocket::Transmit(size_t total)
{
    size_t sent = 0;
    int failures = 0;
    while (sent < total) {
        int n = send(socket_, sendBytes_.data() + sent, static_cast<int>(total - sent), 0);
        if (n == SOCKET_ERROR) {
            int e = WSAGetLastError();
            if (peerGone(e)) {
                connected_ = false;
                return 2;
            }
            if (++failures >= kSendAttempts) return 4;
            continue;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

int CommSocket::SendLine()
{
    if (outLength_ == 0) return 0;
    if (batching_) {
        // Collected as UTF-16 and converted in one go when the batch is sent.
        batch_.append(out_.data(), outLength_);
        batch_.push_back('\n');
        outLength_ = 0;
        out_[0] = 0;
        return batch_.size() >= kBatchUnits ? FlushBatch() : 0;
    }
    int r = Transmit(Encode(out_.data(), outLength_));
    if (r != 0) return r;  // the line stays for the next attempt
    outLength_ = 0;
    out_[0] = 0;
    return 0;
}

void CommSocket::BeginBatch()
{
    batching_ = true;
    batch_.clear();
}

int CommSocket::FlushBatch()
{
    if (batch_.empty()) return 0;
    // The batch ends with a line feed already; Encode adds one more.
    size_t n = Encode(batch_.data(), batch_.size() - 1);
    batch_.clear();  // a batch that cannot be sent is dropped with the reply it belonged to
    return Transmit(n);
}

int CommSocket::EndBatch()
{
    int r = FlushBatch();
    batching_ = false;
    return r;
}

size_t CommSocket::TokenEnd(size_t from, bool blankEnds) const
{
    size_t e = from;
    while (lines_[e] != 0 && lines_[e] != 0x09 && !(blankEnds && lines_[e] == 0x20)) ++e;
    return e;
}

// Moves the cursor past a token and its separator; the line's terminator is
// never passed, so a read never runs into the next line.
void CommSocket::Consume(size_t tokenEnd, bool terminate)
{
    if (lines_[tokenEnd] == 0) {
        cursor_ = tokenEnd;
        return;
    }
    if (terminate) lines_[tokenEnd] = 0;
    cursor_ = tokenEnd + 1;
}

int CommSocket::ReadKeyword()
{
    size_t e = TokenEnd(cursor_, true);
    if (e == cursor_) return RK_NONE;
    ULONGLONG h = PathHashN(lines_.data() + cursor_, e - cursor_);
    const KeywordIndex& index = keywordIndex();
    for (int k = 0; k < 24; ++k) {
        if (index.hash[k] == h) {
            Consume(e, true);
            return RecvKeywords[k].code;
        }
    }
    return RK_NONE;
}

// Decimal numbers as the C library's scanf reads them: leading white space,
// an optional sign (a minus wraps unsigned values), then digits; what follows
// the digits within the token is ignored. Values beyond the type saturate.
bool CommSocket::ReadNumber(Number kind, ULONGLONG* value)
{
    size_t e = TokenEnd(cursor_, true);
    size_t p = cursor_;
    while (p < e && (lines_[p] == '\r' || lines_[p] == '\n' || lines_[p] == '\v' || lines_[p] == '\f')) ++p;
    bool negative = false;
    if (p < e && (lines_[p] == '+' || lines_[p] == '-')) negative = lines_[p++] == '-';
    if (p >= e || lines_[p] < '0' || lines_[p] > '9') return false;
    ULONGLONG limit = 0;
    switch (kind) {
    case Number::U32: limit = 0xFFFFFFFFull; break;
    case Number::S32: limit = negative ? 0x80000000ull : 0x7FFFFFFFull; break;
    case Number::S64: limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull; break;
    case Number::U64: limit = ~0ull; break;
    }
    ULONGLONG v = 0;
    bool over = false;
    for (; p < e && lines_[p] >= '0' && lines_[p] <= '9'; ++p) {
        ULONGLONG d = static_cast<ULONGLONG>(lines_[p] - '0');
        if (over || v > (limit - d) / 10) {
            over = true;
            continue;
        }
        v = v * 10 + d;
    }
    if (over) v = limit;
    if (negative) v = 0 - v;  // two's complement: the signed kinds read it back as negative
    Consume(e, false);
    *value = v;
    return true;
}

DWORD CommSocket::ReadUnsigned()
{
    ULONGLONG v = 0;
    return ReadNumber(Number::U32, &v) ? static_cast<DWORD>(v) : 0;
}

LONG CommSocket::ReadSigned()
{
    ULONGLONG v = 0;
    return ReadNumber(Number::S32, &v) ? static_cast<LONG>(static_cast<DWORD>(v)) : 0;
}

LONGLONG CommSocket::ReadInt64()
{
    ULONGLONG v = 0;
    return ReadNumber(Number::S64, &v) ? static_cast<LONGLONG>(v) : 0;
}

ULONGLONG CommSocket::ReadUInt64()
{
    ULONGLONG v = 0;
    return ReadNumber(Number::U64, &v) ? v : 0;
}

LPCWSTR CommSocket::ReadText()
{
    size_t e = TokenEnd(cursor_, false);
    if (e == cursor_) return nullptr;
    size_t start = cursor_;
    Consume(e, true);
    return lines_.data() + start;
}

void CommSocket::Reserve(size_t extra)
{
    if (outLength_ + extra + 1 > out_.size()) out_.resize(outLength_ + extra + 1 + kGrowth);
}

CommSocket& CommSocket::AppendText(const WCHAR* text, size_t length)
{
    if (!text || length == 0) return *this;
    Reserve(length);
    std::memcpy(out_.data() + outLength_, text, length * sizeof(WCHAR));
    outLength_ += length;
    out_[outLength_] = 0;
    return *this;
}

CommSocket& CommSocket::AppendText(LPCWSTR text)
{
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return AppendText(text, n);
}

CommSocket& CommSocket::AppendChar(WCHAR c)
{
    return AppendText(&c, 1);
}

CommSocket& CommSocket::AppendKeyword(int sendCode)
{
    for (const SendKeyword& k : SendKeywords)
        if (k.code == sendCode) return AppendText(k.keyword);
    return *this;
}

CommSocket& CommSocket::AppendUInt64(ULONGLONG value)
{
    WCHAR digits[24];
    size_t n = sizeof digits / sizeof digits[0];
    size_t p = n;
    do {
        digits[--p] = static_cast<WCHAR>('0' + value % 10);
        value /= 10;
    } while (value);
    return AppendText(digits + p, n - p);
}

CommSocket& CommSocket::AppendUnsigned(DWORD value)
{
    return AppendUInt64(value);
}

CommSocket& CommSocket::AppendInt64(LONGLONG value)
{
    if (value < 0) {
        AppendChar('-');
        return AppendUInt64(0 - static_cast<ULONGLONG>(value));
    }
    return AppendUInt64(static_cast<ULONGLONG>(value));
}
