// The service calls in a process that svcmgr did not start, on a machine
// without a running svcmgr: each fails at once, with Windows' error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tw/object.h"
#include "tw/scm_client.h"
#include "scratch_machine.h"
#include "winsvc.h"

namespace {

// Calls the service API and its tw:: helpers directly and checks each refusal together with the
// last error, read straight after the call because a later call may replace it. The fixture builds
// a fresh scratch machine and clears both TW_SVC variables before the test body, so values
// inherited from the runner's environment cannot matter. The body sets them again partway, and the
// remaining checks run with them set.
class NoSvcmgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch_.emplace("tw-nosvc", twtest::ScratchMachine::Layout::Empty);
        dir_ = scratch_->dir();
        unsetenv("TW_SVC_NAME");
        unsetenv("TW_SVC_SOCKET");
    }
    void TearDown() override { scratch_.reset(); }
    std::optional<twtest::ScratchMachine> scratch_;
    std::string dir_;
};

void WINAPI neverRuns(DWORD, LPWSTR*) { ADD_FAILURE() << "ServiceMain ran outside svcmgr"; }

TEST_F(NoSvcmgr, EveryCallFailsWithItsError)
{
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"keelhost"), neverRuns}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));

    // Even with the variables set by hand, nobody answers on the socket.
    setenv("TW_SVC_NAME", "keelhost", 1);
    // The path lies inside the scratch machine, so a svcmgr running on the host is not reached.
    setenv("TW_SVC_SOCKET", (dir_ + "/run/svcmgr.sock").c_str(), 1);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_FALSE(tw::scmConnect(u"other", nullptr));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));

    // The name equals TW_SVC_NAME, yet registration still fails: a matching name does not replace
    // a connected dispatcher.
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"keelhost", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; },
                                            nullptr),
              nullptr);
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_SERVICE_NOT_IN_EXE));
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(uintptr_t(8)), &st));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(tw::scmReportStatus(st));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_INVALID_HANDLE));
    // States run from SERVICE_STOPPED (1) to SERVICE_PAUSED (7). With 9 the error changes from
    // invalid handle to invalid data, so the state is judged before the missing connection.
    st.dwCurrentState = 9;
    EXPECT_FALSE(tw::scmReportStatus(st));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_INVALID_DATA));

    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(tw::lastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
    // The server is just as absent here, but the unknown database name is reported first.
    EXPECT_EQ(OpenSCManagerW(nullptr, u"NoSuchDatabase", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_DATABASE_DOES_NOT_EXIST));
    EXPECT_FALSE(QueryServiceStatus(reinterpret_cast<SC_HANDLE>(uintptr_t(0x1234)), &st));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseServiceHandle(nullptr));
    EXPECT_EQ(tw::lastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
