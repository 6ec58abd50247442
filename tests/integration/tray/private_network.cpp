// Before any thread starts: the engine's fixed port in a network of this test's own.
#include "../engine-sim/netns.h"

[[maybe_unused]] static const bool privateNetwork = nstest::EnterPrivateNetwork();
