// sqlite-probe DIR NAME: from folder DIR, makes the SQLite database NAME with
// one table. A program that uses the layer through nothing but SQLite's open
// path, linked with only the library that maps the machine's DOS paths.
#include <sqlite3.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3 || ::chdir(argv[1]) != 0) return 2;
    sqlite3* db = nullptr;
    int rc = sqlite3_open(argv[2], &db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "create table t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}
