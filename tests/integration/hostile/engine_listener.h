// A stand-in listener for the engine's port, in a process of its own.
#pragma once

#include <sys/types.h>

#include "hostile_support.h"
#include "scratch_user.h"

namespace hostile {

// A listener on 127.0.0.1 in a child process (as `user` when given): it
// reports its port, accepts one connection and reports how many bytes came
// on it before the other end closed it (-1 when it stayed open 5 s).
pid_t ListenerChild(const twtest::ScratchUser* user, const Report& report);

}  // namespace hostile
