// set_flags from the engine, through the service's command loop, with a
// driver link present: the link's excluded types and its volumes follow.
#include "link_fixture.h"

namespace enginetest {
namespace {

using SetFlags = LinkTest;

TEST_F(SetFlags, VolumesOfATypeTurnedOffAreDetachedAndComeBackWhenTurnedOn)
{
    filterComm = new FilterComm();
    filterComm->volumesListed = true;  // as the driver link's start leaves it
    // Entered as the ingest thread enters volumes; the drive letters are set by
    // hand, whatever the test machine calls its own volumes.
    const struct {
        const char16_t* device;
        const char16_t* dos;
        DWORD type, attached;
    } volumes[] = {
        {u"\\Device\\HarddiskVolume2", u"C:", VOL_FIXED, 1},
        {u"\\Device\\HarddiskVolume5", u"E:", VOL_REMOVABLE, 0},
        {u"\\Device\\Mup\\Server", u"Z:", VOL_NETWORK, 1},
    };
    for (const auto& v : volumes)
        filterComm->AddVolume(reinterpret_cast<LPCWSTR>(v.device), v.type, v.attached)->dosName =
            reinterpret_cast<LPCWSTR>(v.dos);
    start();

    const struct {
        const char* line;
        DWORD excluded;
        std::vector<std::string> volumes;
    } steps[] = {
        {"set_flags network false fixed true", VOL_NETWORK,
         {"volumes_recnb=3", "fixed attached \t\\device\\harddiskvolume2\tC:",
          "removeable attached \t\\device\\harddiskvolume5\tE:", "network \t\\device\\mup\\server\tZ:"}},
        {"set_flags network true", 0,
         {"volumes_recnb=3", "fixed attached \t\\device\\harddiskvolume2\tC:",
          "removeable attached \t\\device\\harddiskvolume5\tE:", "network attached \t\\device\\mup\\server\tZ:"}},
        // Naming a type twice flips its bit back; an unknown word ends the pairs.
        {"set_flags removable false fixed false fixed false readonly false bogus network false", VOL_REMOVABLE | VOL_READONLY,
         {"volumes_recnb=3", "fixed attached \t\\device\\harddiskvolume2\tC:",
          "removeable \t\\device\\harddiskvolume5\tE:", "network attached \t\\device\\mup\\server\tZ:"}},
        {"set_flags fixed false network false removable false readonly false", 0xF,
         {"volumes_recnb=3", "fixed \t\\device\\harddiskvolume2\tC:", "removeable \t\\device\\harddiskvolume5\tE:",
          "network \t\\device\\mup\\server\tZ:"}},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(ask(s.line), "ok") << s.line;
        {
            JournalLock lock(filterComm);
            EXPECT_EQ(filterComm->excludedTypes, s.excluded) << s.line;
        }
        EXPECT_EQ(ask("get_volumes", 4), s.volumes) << s.line;
    }
}

}  // namespace
}  // namespace enginetest
