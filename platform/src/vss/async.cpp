// Asynchronous operations of the backup components object.
#include "vss_internal.h"

namespace tw::vss {

Async::Async(std::function<HRESULT()> work) : status_(VSS_S_ASYNC_PENDING)
{
    worker_ = std::thread([this, work = std::move(work)] {
        HRESULT hr = work();
        status_ = SUCCEEDED(hr) ? VSS_S_ASYNC_FINISHED : hr;
    });
}

Async::~Async()
{
    if (worker_.joinable()) worker_.join();
}

HRESULT STDMETHODCALLTYPE Async::Cancel()
{
    // The provider's work cannot be stopped half-way; like a finished
    // operation, a running one says so.
    return status_ == VSS_S_ASYNC_PENDING ? S_OK : VSS_S_ASYNC_FINISHED;
}

HRESULT STDMETHODCALLTYPE Async::Wait(DWORD dwMilliseconds)
{
    if (dwMilliseconds != INFINITE) return E_NOTIMPL;  // every caller waits to the end
    if (worker_.joinable()) worker_.join();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Async::QueryStatus(HRESULT* pHrResult, INT*)
{
    if (!pHrResult) return E_POINTER;
    *pHrResult = status_;
    return S_OK;
}

}  // namespace tw::vss
