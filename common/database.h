// Database: a thin wrapper over one SQLite connection, shared by the service
// (read and write, with repair and backup copies) and the overlay handlers
// (read only).
#pragma once

#include <windows.h>

// One query result: all cells back to back in one value buffer, and one array
// of cell pointers (cell of row r, column c is cells[r * columns + c]). The
// caller knows the column count from its own statement.
//   integer, float: 8 bytes (int64 / double)
//   text:           UTF-16 with its terminating NUL
//   blob:           its bytes
//   NULL:           a 32-bit zero (so read at most 4 bytes from a cell that may be NULL)
struct ResultRows {
    BYTE* values;    // the value buffer; cells[0] points at its start
    void** cells;    // one pointer per cell
    size_t valueSize;      // bytes allocated for values
    size_t valueUsed;      // bytes filled
    size_t cellCapacity;   // entries allocated in cells
    size_t cellCount;      // entries filled
};

// Cells follow one another without alignment gaps, so a cell may sit at any
// address: read numbers through these rather than by casting the pointer. A
// text cell is 2-byte aligned unless an odd-sized blob precedes it in the row.
template <class T>
inline T CellValue(const ResultRows* rows, size_t cell)
{
    T v;
    const BYTE* p = static_cast<const BYTE*>(rows->cells[cell]);
    for (size_t i = 0; i < sizeof v; ++i) reinterpret_cast<BYTE*>(&v)[i] = p[i];
    return v;
}
inline LONGLONG CellInt64(const ResultRows* rows, size_t cell) { return CellValue<LONGLONG>(rows, cell); }
// The first 4 bytes: a NULL cell reads 0, an integer cell its low 32 bits.
inline LONG CellInt32(const ResultRows* rows, size_t cell) { return CellValue<LONG>(rows, cell); }
inline double CellDouble(const ResultRows* rows, size_t cell) { return CellValue<double>(rows, cell); }
inline LPCWSTR CellText(const ResultRows* rows, size_t cell)
{
    return static_cast<LPCWSTR>(rows->cells[cell]);
}

class Database {
public:
    // path = folder + "\" + file; nothing is opened yet.
    Database(LPCWSTR folder, LPCWSTR file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    int Open();              // 0 open, 1 cannot open even after restoring the copy
    int Close();             // 0; refreshes path + ".gz" when the file passed its check
    int OpenForReading();    // 0 open and intact, 1 otherwise; never repairs
    int CloseForReading();   // 0; no check, no copy
    bool IntegrityOk();

    // Parameter codes, one character per SQL parameter (from 1):
    //   b blob (pointer, then 32-bit length)   c UTF-8 text   d double
    //   i 32-bit integer   l 64-bit integer   w UTF-16 text   other: stays NULL
    // Nothing is copied: bound values must live until the call returns.
    ResultRows* Query(LPCWSTR sql, int* rowCount);
    ResultRows* QueryBound(LPCWSTR sql, int* rowCount, LPCWSTR codes, ...);
    int Exec(LPCWSTR sql, LPCWSTR codes, ...);  // 0, or -1 when it cannot be prepared
    void ExecRaw(LPCWSTR sql);                  // prepare, one step, finalize

    static void FreeRows(ResultRows* rows);     // accepts null

    LPCWSTR Path() const { return path_; }

    struct Impl;  // the connection and its statement cache; opaque

private:
    Impl* impl_;
    LPWSTR path_;
};
