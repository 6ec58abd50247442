// Linked into a test that talks to the engine's fixed port 127.0.0.1:9560:
// before any thread starts, the test process (and all it starts) moves into
// a network namespace of its own, so it meets no other test's engine.
#include "../integration/engine-sim/netns.h"

[[maybe_unused]] static const bool privateNetwork = nstest::EnterPrivateNetwork();
