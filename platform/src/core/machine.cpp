#include "tw/machine.h"

#include <cstdlib>

namespace tw {

std::string machineDir()
{
    const char* env = std::getenv("TW_MACHINE");
    std::string dir = (env && *env) ? env : "/var/lib/tidewell/machine";
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string machinePath(const std::string& rel)
{
    return machineDir() + "/" + rel;
}

}  // namespace tw
