#include "tw/machine.h"

#include <atomic>
#include <cstdlib>

namespace tw {

namespace {

// What useMachine named: the newest of a chain that is never freed, so a
// reader (and a child forked at any moment) needs no lock. Tests only ever
// name a handful.
struct Chosen {
    std::string dir;  // "" when going back to $TW_MACHINE
    const Chosen* before;
};
std::atomic<const Chosen*> g_chosen{nullptr};

std::string withoutTrailingSlash(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

}  // namespace

std::optional<std::string> chosenMachineDir()
{
    if (const Chosen* c = g_chosen.load(std::memory_order_acquire); c && !c->dir.empty()) return c->dir;
    const char* env = std::getenv("TW_MACHINE");
    if (env && *env) return withoutTrailingSlash(env);
    return std::nullopt;
}

std::string machineDir()
{
    return chosenMachineDir().value_or("/var/lib/tidewell/machine");
}

std::string machinePath(const std::string& rel)
{
    return machineDir() + "/" + rel;
}

const void* machineChoice()
{
    return g_chosen.load(std::memory_order_acquire);
}

void useMachine(const std::string& dir)
{
    auto* next = new Chosen{withoutTrailingSlash(dir), g_chosen.load(std::memory_order_relaxed)};
    while (!g_chosen.compare_exchange_weak(next->before, next, std::memory_order_release)) {}
}

}  // namespace tw
