// The table of built-in COM classes.
#include <mutex>
#include <vector>

#include "tw/com_classes.h"

namespace tw {
namespace {

struct Entry {
    CLSID clsid;
    ComClassFactory factory;
};

// Function-local, so registrations from other files' static initialisers
// never run before the table exists.
std::vector<Entry>& table()
{
    static std::vector<Entry> entries;
    return entries;
}
std::mutex& tableLock()
{
    static std::mutex m;
    return m;
}

}  // namespace

bool registerComClass(const CLSID& clsid, ComClassFactory factory)
{
    std::lock_guard<std::mutex> g(tableLock());
    table().push_back({clsid, factory});
    return true;
}

ComClassFactory findComClass(const CLSID& clsid)
{
    std::lock_guard<std::mutex> g(tableLock());
    for (const Entry& e : table())
        if (IsEqualGUID(e.clsid, clsid)) return e.factory;
    return nullptr;
}

}  // namespace tw
