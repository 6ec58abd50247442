// Before any thread starts: the form's reader connects to the engine's fixed
// port, and must not meet the stand-in engine of another test.
#include "../../integration/engine-sim/netns.h"

[[maybe_unused]] static const bool privateNetwork = nstest::EnterPrivateNetwork();
