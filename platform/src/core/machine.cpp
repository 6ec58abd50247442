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
// The loading program's layer, in a library's copy of it.
std::atomic<MachineQuery> g_program{nullptr};

std::string withoutTrailingSlash(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

}  // namespace

std::optional<std::string> chosenMachineDir()
{
    if (MachineQuery program = g_program.load(std::memory_order_acquire)) {
        const char* dir = nullptr;
        program(&dir);
        if (dir) return std::string(dir);
    } else if (const Chosen* c = g_chosen.load(std::memory_order_acquire); c && !c->dir.empty()) {
        return c->dir;
    }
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
    if (MachineQuery program = g_program.load(std::memory_order_acquire)) return program(nullptr);
    return g_chosen.load(std::memory_order_acquire);
}

const void* queryMachine(const char** dir)
{
    if (MachineQuery program = g_program.load(std::memory_order_acquire)) return program(dir);
    const Chosen* c = g_chosen.load(std::memory_order_acquire);
    // The strings of the chain are never freed: the pointer stays good.
    if (dir) *dir = c && !c->dir.empty() ? c->dir.c_str() : nullptr;
    return c;
}

void followMachine(MachineQuery program)
{
    // Never our own: a library that loads itself again would ask itself.
    if (program && program != &queryMachine) g_program.store(program, std::memory_order_release);
}

void useMachine(const std::string& dir)
{
    auto* next = new Chosen{withoutTrailingSlash(dir), g_chosen.load(std::memory_order_relaxed)};
    while (!g_chosen.compare_exchange_weak(next->before, next, std::memory_order_release)) {}
}

}  // namespace tw
