// The live I/O source: fanotify on the file systems of attached volumes.
#include "fltmgr_internal.h"
#include "tw/fltscript.h"

namespace tw::flt {

void liveVolumeAttached(_FLT_VOLUME*) {}
void liveVolumeDetached(_FLT_VOLUME*) {}
void liveShutdown() {}
bool enableLiveSource(std::string* why)
{
    if (why) *why = "not built";
    return false;
}
void disableLiveSource() {}
uint64_t liveOverflows() { return 0; }
bool liveSync(std::u16string_view, unsigned) { return false; }

}  // namespace tw::flt
