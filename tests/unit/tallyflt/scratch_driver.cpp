#include "scratch_driver.h"

#include <stdlib.h>


namespace tallytest {

ScratchDriver::ScratchDriver() : scratch_("tallyflt-scratch"), machine_(scratch_.dir())
{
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
}

}  // namespace tallytest
