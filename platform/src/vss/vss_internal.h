// The pieces of the backup components object. Private to this area.
#pragma once

#include <vsbackup.h>
#include <vsserror.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tw/com_object.h"

namespace tw::vss {

template <class Interface>
using Counted = ComUnknownOnly<Interface>;

// "{01234567-89ab-cdef-0123-456789abcdef}"; the braces are optional on input.
std::u16string guidText(const GUID& g);
bool parseGuid(std::u16string_view text, GUID& out);
GUID newGuid();

// A writer as the machine registers it (docs/vss.md).
struct FileDesc {
    std::u16string path, filespec;
    bool recursive = false;
};
struct ComponentDesc {
    std::u16string logicalPath, name, caption;
    VSS_COMPONENT_TYPE type = VSS_CT_FILEGROUP;
    bool selectable = false;
    std::vector<FileDesc> files, databases, logFiles;
};
struct WriterDesc {
    GUID instanceId{}, writerId{};
    std::u16string name;
    VSS_USAGE_TYPE usage = VSS_UT_USERDATA;
    VSS_SOURCE_TYPE source = VSS_ST_OTHER;
    std::vector<ComponentDesc> components;
};

// Every writer under HKLM\SYSTEM\CurrentControlSet\Services\VSS\Writers.
std::vector<WriterDesc> readWriters();
IVssExamineWriterMetadata* makeWriterMetadata(const WriterDesc& w);

// The link to the provider: one connection per backup components object,
// which owns the snapshots made on it.
class ProviderLink {
public:
    ~ProviderLink();
    // Connects, starting the service "VSS" once when nobody answers; an HRESULT.
    HRESULT connect();
    // One request line, one reply line; "OK ..." gives S_OK and the rest in `rest`.
    HRESULT request(const std::string& line, std::string& rest);

private:
    int fd_ = -1;
};

// An operation already run to its end, or run on a thread until Wait.
class Async : public Counted<IVssAsync> {
public:
    explicit Async(HRESULT status) : status_(status) {}
    explicit Async(std::function<HRESULT()> work);
    ~Async() override;
    HRESULT STDMETHODCALLTYPE Cancel() override;
    HRESULT STDMETHODCALLTYPE Wait(DWORD dwMilliseconds = INFINITE) override;
    HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* pHrResult, INT* pReserved) override;

private:
    std::atomic<HRESULT> status_;
    std::thread worker_;
};

}  // namespace tw::vss
