#include "scratch_driver.h"

#include <stdlib.h>

#include <filesystem>

namespace tallytest {

void MakeDriveC(const std::string& machine)
{
    std::filesystem::create_directories(machine + "/drive_c");
    std::filesystem::create_directories(machine + "/dosdevices");
    std::filesystem::create_directory_symlink("../drive_c", machine + "/dosdevices/c:");
}

ScratchDriver::ScratchDriver()
{
    char templ[] = "/tmp/tallyflt-scratch-XXXXXX";
    if (!mkdtemp(templ))
        abort();
    machine_ = templ;
    setenv("TW_MACHINE", machine_.c_str(), 1);
    MakeDriveC(machine_);
    driver_ = std::make_unique<tw::flt::Driver>(DriverEntry, u"tallyflt");
    if (driver_->status() != STATUS_SUCCESS)
        abort();
    // Connect now, so the layer's port state is made before this object and
    // outlives it at exit, when the driver is unloaded.
    PORT_COMMAND command = {CMD_GET_VERSION, 0};
    alignas(8) UCHAR reply[8];
    tw::flt::sendToPort(TALLY_PORT_NAME, &command, sizeof(command), reply, sizeof(reply));
}

ScratchDriver::~ScratchDriver()
{
    tw::flt::disconnectPort(TALLY_PORT_NAME);
    driver_.reset();
    std::error_code ec;
    std::filesystem::remove_all(machine_, ec);
}

}  // namespace tallytest
