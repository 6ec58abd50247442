// The snapshot provider behind the shadow-copy service: read-only btrfs
// snapshots of the subvolume that holds a drive, exposed to the layer's file
// calls as "\Device\HarddiskVolumeShadowCopyN" through a link
// <machine>/run/vss/HarddiskVolumeShadowCopyN -> the drive's root inside the
// snapshot. Requests come over the socket <machine>/run/vss.sock (see
// docs/vss.md for the lines); each connection owns what it made, and what
// it still owns when it closes is deleted.
#pragma once

#include <atomic>
#include <string>

namespace vssvc {

// Deletes what an earlier provider of this machine left behind (it ended
// without cleaning up) and opens the socket: a listening socket, or -1 with a
// message on stderr.
int Listen();
// Serves the socket until `stop` is set, then closes it.
void Serve(int listener, const std::atomic<bool>& stop);

}  // namespace vssvc
