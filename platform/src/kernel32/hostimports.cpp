// The program's offered entry points and a library's binding to them.
#include "tw/hostimports.h"

#include "tw/machine.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace tw {
namespace {

LayerResolver boundHost = nullptr;

struct Offer {
    const char* name;
    FARPROC proc;
};
std::mutex& offersLock()
{
    static std::mutex m;
    return m;
}
std::vector<Offer>& offers()
{
    static std::vector<Offer> list;
    return list;
}

}  // namespace

FARPROC hostImport(const char* name) { return boundHost ? boundHost(name) : nullptr; }

// The first binding is the program's. A library that loads itself again
// through its own copy of the loader (for its resources, say) would offer
// its own entry points, which must not take the program's place.
void bindHost(LayerResolver resolve)
{
    if (boundHost || !resolve) return;
    boundHost = resolve;
    // The machine is the program's, also when it moves after the load.
    followMachine(reinterpret_cast<MachineQuery>(reinterpret_cast<void*>(resolve("twQueryMachine"))));
}

void offerImport(const char* name, FARPROC proc)
{
    std::lock_guard<std::mutex> g(offersLock());
    offers().push_back({name, proc});
}

FARPROC offeredImport(const char* name)
{
    std::lock_guard<std::mutex> g(offersLock());
    for (const Offer& o : offers())
        if (std::strcmp(o.name, name) == 0) return o.proc;
    return nullptr;
}

}  // namespace tw
