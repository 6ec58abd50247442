// The SQLite wrapper. Prepared statements are kept per SQL text and reused
// (reset, bindings cleared), so a statement the journal runs thousands of
// times is compiled once per connection.
#include "database.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "gzip.h"
#include "wide.h"

namespace {

// A result starts small; each growth adds at least these steps, or half the
// current size when that is more, so that a result of a hundred thousand rows
// grows a few dozen times rather than tens of thousands.
const size_t InitialCells = 20;
const size_t CellGrowth = 20;
// The first allocation (header, cells and values) stays within what the C
// library hands out from its per-thread cache (1032 bytes with glibc).
const size_t InitialValueBytes = 768;
const size_t ValueSlack = 512;
// Beyond this many SQL texts (or idle statements) a finished statement is
// finalized instead of kept, so SQL built from changing text cannot grow the
// cache without end.
const size_t MaxCachedStatements = 256;

struct KeyHash {
    using is_transparent = void;
    size_t operator()(WStringView s) const { return std::hash<WStringView>()(s); }
};
struct KeyEq {
    using is_transparent = void;
    bool operator()(WStringView a, WStringView b) const { return a == b; }
};

// Holds a slim lock for a scope: the statement cache is taken twice per
// call, never recursively, and a critical section's bookkeeping showed in
// the per-statement cost.
class Guard {
public:
    explicit Guard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Guard() { ReleaseSRWLockExclusive(&lock_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    SRWLOCK& lock_;
};

// Holds a critical section for a scope (opening and closing, which may nest).
class SectionGuard {
public:
    explicit SectionGuard(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
    ~SectionGuard() { LeaveCriticalSection(&cs_); }
    SectionGuard(const SectionGuard&) = delete;
    SectionGuard& operator=(const SectionGuard&) = delete;

private:
    CRITICAL_SECTION& cs_;
};

unsigned long long NextGeneration()
{
    static std::atomic<unsigned long long> last{0};
    return ++last;
}

}  // namespace

struct Database::Impl {
    Impl()
    {
        InitializeCriticalSection(&lock);
        InitializeSRWLock(&cacheLock);
    }
    ~Impl() { DeleteCriticalSection(&lock); }

    sqlite3* db = nullptr;
    CRITICAL_SECTION lock;  // Open and Close

    SRWLOCK cacheLock;
    std::unordered_map<WString, std::vector<sqlite3_stmt*>, KeyHash, KeyEq> cache;
    size_t cachedCount = 0;
    // Unique in the process, not per connection: a thread's recent entries of a
    // closed or destroyed connection must never match a later one made at the
    // same address.
    unsigned long long generation = NextGeneration();  // renewed whenever the connection closes

    // A statement checked out of the cache (or freshly prepared) for one call,
    // with the cache slot of its SQL text so the return needs no second lookup.
    struct Lease {
        sqlite3_stmt* stmt = nullptr;
        std::vector<sqlite3_stmt*>* slot = nullptr;
        unsigned long long generation = 0;
    };

    // The cache entries this thread used last, by the address of their SQL
    // text: the journal runs a few texts from literals over and over, so
    // most calls find theirs without measuring and hashing the text. An
    // entry counts only for its connection and generation, and only when the
    // text there is still the cached one.
    struct Recent {
        const Impl* impl = nullptr;
        unsigned long long generation = 0;
        LPCWSTR sql = nullptr;
        const WString* key = nullptr;
        std::vector<sqlite3_stmt*>* slot = nullptr;
    };
    static constexpr size_t RecentSlots = 8;

    std::vector<sqlite3_stmt*>* findSlot(LPCWSTR sql)
    {
        static thread_local Recent recent[RecentSlots];
        Recent& r = recent[(reinterpret_cast<uintptr_t>(sql) >> 3) % RecentSlots];
        if (r.impl == this && r.generation == generation && r.sql == sql &&
            std::char_traits<WCHAR>::compare(r.key->data(), sql, r.key->size()) == 0 && sql[r.key->size()] == 0)
            return r.slot;
        WStringView key(sql, WLen(sql));
        auto it = cache.find(key);
        if (it == cache.end() && cache.size() < MaxCachedStatements) it = cache.emplace(WString(key), 0).first;
        if (it == cache.end()) return nullptr;
        // Elements of the map keep their address when it grows.
        r = {this, generation, sql, &it->first, &it->second};
        return &it->second;
    }

    bool acquire(LPCWSTR sql, Lease& lease)
    {
        sqlite3* conn;
        {
            Guard g(cacheLock);
            lease.generation = generation;
            lease.slot = findSlot(sql);
            if (lease.slot && !lease.slot->empty()) {
                lease.stmt = lease.slot->back();
                lease.slot->pop_back();
                --cachedCount;
                return true;
            }
            conn = db;
        }
        if (!conn) return false;
        const void* tail = nullptr;
        if (sqlite3_prepare16_v2(conn, sql, -1, &lease.stmt, &tail) != SQLITE_OK) {
            // The message is fetched as the system always did; nobody reads it.
            (void)sqlite3_errmsg16(conn);
            if (lease.stmt) sqlite3_finalize(lease.stmt);
            lease.stmt = nullptr;
            return false;
        }
        return true;
    }

    void release(Lease& lease)
    {
        if (!lease.stmt) return;
        sqlite3_reset(lease.stmt);
        sqlite3_clear_bindings(lease.stmt);
        {
            Guard g(cacheLock);
            // A slot from before a close is gone with that connection's cache.
            if (lease.slot && lease.generation == generation && cachedCount < MaxCachedStatements) {
                lease.slot->push_back(lease.stmt);
                ++cachedCount;
                lease.stmt = nullptr;
                return;
            }
        }
        sqlite3_finalize(lease.stmt);
        lease.stmt = nullptr;
    }

    // Finalizes every idle statement and closes the connection.
    void closeConnection()
    {
        std::vector<sqlite3_stmt*> idle;
        sqlite3* conn;
        {
            Guard g(cacheLock);
            for (auto& entry : cache)
                for (sqlite3_stmt* s : entry.second) idle.push_back(s);
            cache.clear();
            cachedCount = 0;
            generation = NextGeneration();
            conn = db;
            db = nullptr;
        }
        for (sqlite3_stmt* s : idle) sqlite3_finalize(s);
        // A statement still running on another thread keeps the connection
        // alive until it is finalized.
        if (conn) sqlite3_close_v2(conn);
    }

    bool openPath(LPCWSTR path)
    {
        sqlite3* conn = nullptr;
        int rc = sqlite3_open16(path, &conn);
        return adopt(rc, conn);
    }

    // A reader's open: an existing file only, never written through this
    // connection (no file made where none was, no log replayed into it, no
    // checkpoint when the last connection closes).
    bool openPathReadOnly(LPCWSTR path)
    {
        sqlite3* conn = nullptr;
        std::string utf8 = WStringToUtf8(WStringView(path, WLen(path)));
        int rc = sqlite3_open_v2(utf8.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
        return adopt(rc, conn);
    }

    bool adopt(int rc, sqlite3* conn)
    {
        if (rc != SQLITE_OK) {
            if (conn) sqlite3_close_v2(conn);
            return false;
        }
        Guard g(cacheLock);
        db = conn;
        return true;
    }
};

namespace {

void bindCodes(sqlite3_stmt* stmt, LPCWSTR codes, va_list* args)
{
    if (!codes) return;
    for (int i = 0; codes[i]; ++i) {
        int param = i + 1;
        switch (codes[i]) {
        case TEXT('b'): {
            const void* p = va_arg(*args, const void*);
            int length = va_arg(*args, int);
            sqlite3_bind_blob(stmt, param, p, length, SQLITE_STATIC);
            break;
        }
        case TEXT('c'):
            sqlite3_bind_text(stmt, param, va_arg(*args, const char*), -1, SQLITE_STATIC);
            break;
        case TEXT('d'):
            sqlite3_bind_double(stmt, param, va_arg(*args, double));
            break;
        case TEXT('i'):
            sqlite3_bind_int(stmt, param, va_arg(*args, int));
            break;
        case TEXT('l'):
            sqlite3_bind_int64(stmt, param, va_arg(*args, LONGLONG));
            break;
        case TEXT('w'):
            sqlite3_bind_text16(stmt, param, va_arg(*args, const WCHAR*), -1, SQLITE_STATIC);
            break;
        default:
            break;  // the parameter stays NULL and no argument is taken
        }
    }
}

ResultRows* newRows()
{
    // The header, the first 20 cell pointers and the first value bytes share
    // one allocation: a point query allocates once.
    void* block = std::malloc(sizeof(ResultRows) + InitialCells * sizeof(void*) + InitialValueBytes);
    if (!block) return nullptr;
    ResultRows* rows = static_cast<ResultRows*>(block);
    rows->cells = reinterpret_cast<void**>(rows + 1);
    rows->values = reinterpret_cast<BYTE*>(rows->cells + InitialCells);
    rows->valueSize = InitialValueBytes;
    rows->valueUsed = 0;
    rows->cellCapacity = InitialCells;
    rows->cellCount = 0;
    return rows;
}

bool cellsInline(const ResultRows* rows)
{
    return rows->cells == reinterpret_cast<void* const*>(rows + 1);
}

bool valuesInline(const ResultRows* rows)
{
    return rows->values == reinterpret_cast<const BYTE*>(reinterpret_cast<void* const*>(rows + 1) + InitialCells);
}

// Appends one cell. While rows are being read, cells[] holds offsets into the
// value buffer; they become pointers once the buffer stops moving.
bool appendCell(ResultRows* rows, const void* data, size_t size, size_t zeros = 0)
{
    size_t cellSize = size + zeros;
    if (rows->cellCount == rows->cellCapacity) {
        size_t capacity = rows->cellCapacity + std::max(CellGrowth, rows->cellCapacity / 2);
        void** cells;
        if (cellsInline(rows)) {
            cells = static_cast<void**>(std::malloc(capacity * sizeof(void*)));
            if (cells) std::memcpy(cells, rows->cells, rows->cellCount * sizeof(void*));
        } else {
            cells = static_cast<void**>(std::realloc(rows->cells, capacity * sizeof(void*)));
        }
        if (!cells) return false;
        rows->cells = cells;
        rows->cellCapacity = capacity;
    }
    if (rows->valueUsed + cellSize > rows->valueSize) {
        size_t grown = rows->valueSize + cellSize + std::max(ValueSlack, rows->valueSize / 2);
        BYTE* values;
        if (valuesInline(rows)) {
            values = static_cast<BYTE*>(std::malloc(grown));
            if (values) std::memcpy(values, rows->values, rows->valueUsed);
        } else {
            values = static_cast<BYTE*>(std::realloc(rows->values, grown));
        }
        if (!values) return false;
        rows->values = values;
        rows->valueSize = grown;
    }
    if (size) std::memcpy(rows->values + rows->valueUsed, data, size);
    if (zeros) std::memset(rows->values + rows->valueUsed + size, 0, zeros);
    rows->cells[rows->cellCount++] = reinterpret_cast<void*>(static_cast<uintptr_t>(rows->valueUsed));
    rows->valueUsed += cellSize;
    return true;
}

void offsetsToPointers(ResultRows* rows)
{
    for (size_t k = 0; k < rows->cellCount; ++k)
        rows->cells[k] = rows->values + reinterpret_cast<uintptr_t>(rows->cells[k]);
    // Entry 0 is the buffer's start even when there is no cell yet.
    if (rows->cellCount == 0 && rows->cellCapacity > 0) rows->cells[0] = rows->values;
}

bool appendColumn(ResultRows* rows, sqlite3_stmt* stmt, int col)
{
    switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: {
        LONGLONG v = sqlite3_column_int64(stmt, col);
        return appendCell(rows, &v, sizeof v);
    }
    case SQLITE_FLOAT: {
        double v = sqlite3_column_double(stmt, col);
        return appendCell(rows, &v, sizeof v);
    }
    case SQLITE_TEXT: {
        const void* text = sqlite3_column_text16(stmt, col);
        size_t bytes = static_cast<size_t>(sqlite3_column_bytes16(stmt, col));
        if (!text) bytes = 0;
        // The text and its terminating NUL make one cell.
        return appendCell(rows, text, bytes, sizeof(WCHAR));
    }
    case SQLITE_BLOB: {
        const void* blob = sqlite3_column_blob(stmt, col);
        size_t bytes = blob ? static_cast<size_t>(sqlite3_column_bytes(stmt, col)) : 0;
        return appendCell(rows, blob, bytes);
    }
    default: {
        DWORD zero = 0;
        return appendCell(rows, &zero, sizeof zero);
    }
    }
}

}  // namespace

Database::Database(LPCWSTR folder, LPCWSTR file) : impl_(new Impl), path_(WConcat(folder, TEXT("\\"), file)) {}

Database::~Database()
{
    Close();
    delete[] path_;
    delete impl_;
}

int Database::Open()
{
    SectionGuard g(impl_->lock);
    if (impl_->db) return 0;
    if (impl_->openPath(path_) && IntegrityOk()) return 0;

    // Damaged or unopenable: replace the file with the copy of the last clean
    // close, or with an empty database when there is none.
    impl_->closeConnection();
    DeleteFileW(path_);
    // The damaged file's write-ahead log goes with it: replayed onto the copy,
    // its pages would overwrite the restored ones with the damaged history.
    for (LPCWSTR suffix : {TEXT("-wal"), TEXT("-shm")}) {
        LPWSTR side = WConcat(path_, suffix);
        DeleteFileW(side);
        delete[] side;
    }
    {
        GzipHelper gzip;
        gzip.DecompressFile(path_, nullptr);
    }
    if (!impl_->openPath(path_)) {
        impl_->closeConnection();
        return 1;
    }
    return 0;
}

int Database::Close()
{
    if (!impl_->db) return 0;
    bool intact = IntegrityOk();
    SectionGuard g(impl_->lock);
    impl_->closeConnection();
    // Only a file that passed the check may become the copy a later restore uses.
    if (intact) {
        GzipHelper gzip;
        gzip.CompressFile(path_, nullptr);
    }
    return 0;
}

int Database::OpenForReading()
{
    SectionGuard g(impl_->lock);
    if (impl_->db) return 0;
    if (!impl_->openPathReadOnly(path_)) return 1;
    if (!IntegrityOk()) {
        impl_->closeConnection();
        return 1;
    }
    return 0;
}

int Database::CloseForReading()
{
    SectionGuard g(impl_->lock);
    impl_->closeConnection();
    return 0;
}

bool Database::IntegrityOk()
{
    int count = 0;
    ResultRows* rows = Query(TEXT("pragma integrity_check"), &count);
    bool ok = false;
    if (rows && count >= 1 && rows->cellCount >= 1) {
        size_t firstSize = (rows->cellCount > 1 ? static_cast<BYTE*>(rows->cells[1]) : rows->values + rows->valueUsed) -
                           static_cast<BYTE*>(rows->cells[0]);
        const WCHAR expected[3] = {TEXT('o'), TEXT('k'), 0};
        ok = firstSize == sizeof expected && std::memcmp(rows->cells[0], expected, sizeof expected) == 0;
    }
    FreeRows(rows);
    return ok;
}

namespace {

ResultRows* runQuery(Database::Impl* impl, LPCWSTR sql, int* rowCount, LPCWSTR codes, va_list* args);

}  // namespace

ResultRows* Database::Query(LPCWSTR sql, int* rowCount)
{
    if (!impl_->db) Open();
    return runQuery(impl_, sql, rowCount, nullptr, nullptr);
}

ResultRows* Database::QueryBound(LPCWSTR sql, int* rowCount, LPCWSTR codes, ...)
{
    if (!impl_->db) Open();
    va_list args;
    va_start(args, codes);
    ResultRows* rows = runQuery(impl_, sql, rowCount, codes, &args);
    va_end(args);
    return rows;
}

namespace {

ResultRows* runQuery(Database::Impl* impl, LPCWSTR sql, int* rowCount, LPCWSTR codes, va_list* args)
{
    int dummy;
    if (!rowCount) rowCount = &dummy;
    *rowCount = 0;
    Database::Impl::Lease lease;
    if (!impl->acquire(sql, lease) || !lease.stmt) return nullptr;
    if (args) bindCodes(lease.stmt, codes, args);

    int columns = sqlite3_column_count(lease.stmt);
    if (columns == 0) {
        // Not a query: it is not run at all.
        impl->release(lease);
        return nullptr;
    }
    ResultRows* rows = newRows();
    if (!rows) {
        impl->release(lease);
        return nullptr;
    }
    int count = 0;
    bool full = false;
    while (!full && sqlite3_step(lease.stmt) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            if (!appendColumn(rows, lease.stmt, c)) {
                full = true;  // out of memory: keep the complete rows read so far
                rows->cellCount = static_cast<size_t>(count) * static_cast<size_t>(columns);
                break;
            }
        }
        if (!full) ++count;
    }
    impl->release(lease);
    offsetsToPointers(rows);
    *rowCount = count;
    return rows;
}

}  // namespace

int Database::Exec(LPCWSTR sql, LPCWSTR codes, ...)
{
    if (!impl_->db) Open();
    Impl::Lease lease;
    if (!impl_->acquire(sql, lease)) return -1;
    if (!lease.stmt) return 0;  // nothing but blanks or comments
    va_list args;
    va_start(args, codes);
    bindCodes(lease.stmt, codes, &args);
    va_end(args);
    // As before: constraint violations and a busy database are not reported.
    sqlite3_step(lease.stmt);
    impl_->release(lease);
    return 0;
}

void Database::ExecRaw(LPCWSTR sql)
{
    if (!impl_->db) Open();
    Impl::Lease lease;
    if (!impl_->acquire(sql, lease) || !lease.stmt) return;
    sqlite3_step(lease.stmt);
    impl_->release(lease);
}

void Database::FreeRows(ResultRows* rows)
{
    if (!rows) return;
    if (!valuesInline(rows)) std::free(rows->values);
    if (!cellsInline(rows)) std::free(rows->cells);
    std::free(rows);
}
