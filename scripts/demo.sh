#!/usr/bin/env bash
# The system's main job, on a demo machine in ./demo-machine: provision it,
# start svcmgr, register keelhost as an automatic service, start it, show it
# running, stop it cleanly.
set -euo pipefail
echo "demo: not built yet" >&2
exit 1
