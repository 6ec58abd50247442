// The engine thread reads whatever an engine sends: each input is one
// connection's worth of bytes from an identified engine, after which the
// engine hangs up and the service connects again. The journal must stay
// intact whatever the bytes were.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "EngineComm.h"
#include "FilterComm.h"
#include "globals.h"
#include "journal_fixture.h"
#include "peer.h"

namespace {

struct Harness {
    enginetest::Journal journal;
    enginetest::Peer peer;
    std::unique_ptr<EngineComm> link;

    Harness()
    {
        journal.setSyncFolder("D:\\Sync");
        journal.makeFile("D:\\Sync\\a\\b.txt");
        journal.makeFile("D:\\Sync\\c.txt");
        // With a driver link object, the list commands reach the journal too.
        filterComm = new FilterComm();
        link = std::make_unique<EngineComm>(enginetest::Peer::loopback(), peer.port(), 0, 0);
        link->Start();
        identify();
    }
    ~Harness()
    {
        journal.stop();
        link->Stop();
        link.reset();
        delete filterComm;
        filterComm = nullptr;
    }
    void identify()
    {
        std::string line;
        if (!peer.accept() || !peer.readLine(line) || line != "isdriver version=1.5" || !peer.send("connect ok\n"))
            fail("the service did not connect and identify itself");
    }
    [[noreturn]] static void fail(const char* what)
    {
        std::fprintf(stderr, "enginelink_fuzz: %s\n", what);
        std::abort();
    }
};

Harness* harness()
{
    static Harness* h = [] {
        auto* made = new Harness();
        std::atexit([] { delete harness(); });
        return made;
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness* h = harness();
    if (!h->peer.send(std::string(reinterpret_cast<const char*>(data), size))) Harness::fail("send failed");
    h->peer.closeWrite();
    // The service reads to the end of the stream, then drops the connection
    // and makes a new one: by then every line of this input has been handled.
    if (!h->peer.waitClosed(30000)) Harness::fail("the service did not finish the input");
    h->identify();
    if (!h->journal.tasksIntact()) Harness::fail("tasks.sqlite failed its integrity check");
    return 0;
}
