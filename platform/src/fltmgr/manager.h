// What the parts of the filter manager share among themselves: the tables of
// filters, volumes and open files, and the steps of attaching and tearing
// down an instance. Seen only by the sources of this folder.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw/fltmgr_internal.h"
#include "tw/fltscript.h"

namespace tw::flt {

// The process's tables, guarded by the manager lock.
std::vector<_FLT_FILTER*>& filters();
std::vector<_FLT_VOLUME*>& volumeList();
std::vector<ExtraVolume>& extraVolumes();

// The open files, in shards of their own locks (every create and cleanup
// registers one); `visit` runs with the file's shard locked.
void forEachOpenFile(const std::function<void(FileObj*)>& visit);

// Builds the volume's chain anew from the instances attached to it; with
// the manager lock held.
void publishChainLocked(_FLT_VOLUME* v);

_FLT_FILTER* filterByName(std::u16string_view name);  // empty: the only filter
_FLT_VOLUME* checkVolume(PFLT_VOLUME p);             // bug check on a bad pointer

// The filter's default instance as its service key describes it.
struct InstanceDefaults {
    std::u16string name;
    std::u16string altitude = u"0";
    DWORD flags = 0;
};
InstanceDefaults instanceDefaults(const std::u16string& filter);

// Instance setup, with the manager lock not held.
NTSTATUS attachInstance(_FLT_FILTER* f, _FLT_VOLUME* v, FLT_INSTANCE_SETUP_FLAGS flags);
void teardownInstance(_FLT_INSTANCE* inst, FLT_INSTANCE_TEARDOWN_FLAGS reason);
void releaseInstance(_FLT_INSTANCE* i);  // drops one reference; the last frees it
inline void releaseInstanceLocked(_FLT_INSTANCE* i) { releaseInstance(i); }

// A port client's pace, which the live source follows (pace.cpp): held by a
// connection thread while it serves its client, told of every reply.
class PortClientPace {
public:
    PortClientPace();
    ~PortClientPace();
    PortClientPace(const PortClientPace&) = delete;
    PortClientPace& operator=(const PortClientPace&) = delete;
    void replied(unsigned long outputLength, unsigned long bytes);
};

// What a test set: whether FltStartFiltering attaches by itself, and the
// routines FltGetRoutineAddress does not find.
bool automaticAttachment();
bool routineHidden(const char* name);

}  // namespace tw::flt
