// The crash filter's per-thread part. Layer-internal.
#pragma once

namespace tw {

// Gives the calling thread what the unhandled-exception filter needs to run
// on it even when its stack ran full: an alternate signal stack (freed when
// the thread ends) and the thread's stack bounds. Threads the layer starts
// call it first thing; it is cheap, and does nothing else.
void prepareThreadForCrashes();

}  // namespace tw
