// Installation and removal against a real svcmgr: keelhost's "/install" and
// "/uninstall" with their retries, and the setup routine (rundll32 running
// setupapi's InstallHinfSection) on good and faulty INF files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_machine.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using twtest::RunResult;
using twtest::TestMachine;

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Every test gets a TestMachine of its own with svcmgr already running, so registrations and files
// made by one test are not there for the next. The helpers are const and only pass commands to
// that machine.
class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so no test reaches the still null
        // machine_.
        if (geteuid() != 0) GTEST_SKIP() << "needs root (services)";
        machine_ = std::make_unique<TestMachine>();
        machine_->startSvcmgr();
    }
    // With an empty exe the copy in the install folder runs. The test that overwrites that copy
    // has to pass the path of another one.
    RunResult keelhost(const std::string& mode, const std::string& exe = {}) const
    {
        return machine_->run({exe.empty() ? machine_->installDir() + "/keelhost.exe" : exe, mode}, 120s);
    }
    // The program itself is started by its host path, but inf is a path as the machine sees it,
    // such as C:\Inf\probe.inf for drive_c/Inf/probe.inf.
    RunResult rundll32(const std::string& section, const std::string& inf) const
    {
        return machine_->run({machine_->host("drive_c/Windows/system32/rundll32.exe"),
                              "setupapi.dll,InstallHinfSection", section, "132", inf});
    }
    // The answer rests on reg's exit code alone: whatever makes the query fail reads as an absent
    // key.
    bool key(const std::string& path) const { return machine_->tool("reg", {"query", path}).exitCode == 0; }
    // Only the output is kept. Tests that need sc's exit code call machine_->tool themselves.
    std::string sc(const std::vector<std::string>& args) const { return machine_->tool("sc", args).out; }

    std::unique_ptr<TestMachine> machine_;
};

TEST_F(Install, InstallingTwiceLeavesOneRunningRegistrationAndRemovalTakesBothServices)
{
    ASSERT_EQ(keelhost("/install").exitCode, 0);
    ASSERT_TRUE(machine_->waitState("keelhost", "RUNNING"));
    // The second install meets a service that is registered and running, and must still succeed
    // and leave it running.
    ASSERT_EQ(keelhost("/install").exitCode, 0);
    EXPECT_TRUE(machine_->waitState("keelhost", "RUNNING"));
    // The query names no service, so a second registration would show up as another SERVICE_NAME
    // line and make the count 2.
    EXPECT_EQ(Count(sc({"query"}), "SERVICE_NAME: keelhost"), 1u);

    const std::string config = sc({"qc", "keelhost"});
    // Each text may stand anywhere in the output. The quotes around the path belong to what is
    // expected: it contains a space, and unquoted it could be split at "C:\Program".
    for (const char* expected : {"WIN32_OWN_PROCESS", "AUTO_START", "NORMAL",
                                 "\"C:\\Program Files\\Tidewell\\keelhost.exe\"", "FSFilter Activity Monitor",
                                 "Zavedu Voreva Monitor Service"})
        EXPECT_NE(config.find(expected), std::string::npos) << expected << "\n" << config;
    EXPECT_NE(sc({"qdescription", "keelhost"}).find("Enables the Tidewell process to synchronize selected computer files."),
              std::string::npos);
    // The driver came in through its INF: a file-system driver with its instance settings.
    const std::string driver = sc({"qc", "tallyflt"});
    EXPECT_NE(driver.find("FILE_SYSTEM_DRIVER"), std::string::npos) << driver;
    EXPECT_NE(driver.find("C:\\Windows\\system32\\drivers\\tallyflt.sys"), std::string::npos) << driver;
    EXPECT_NE(machine_->tool("reg", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\tallyflt\\Instances\\tallyflt Instance",
                                     "/v", "Altitude"})
                  .out.find("385100"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(machine_->host("drive_c/Windows/system32/drivers/tallyflt.sys")));
    // This waits instead of asking once, because keelhost reports running before it has loaded the
    // driver.
    EXPECT_TRUE(machine_->waitState("tallyflt", "RUNNING"));  // keelhost loaded it

    ASSERT_EQ(keelhost("/uninstall").exitCode, 0);
    EXPECT_FALSE(key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\keelhost"));
    EXPECT_FALSE(key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\tallyflt"));
    // The file was seen to exist before the removal, so its absence here is the work of
    // "/uninstall".
    EXPECT_FALSE(fs::exists(machine_->host("drive_c/Windows/system32/drivers/tallyflt.sys")));
    EXPECT_EQ(machine_->keelhostPid(), 0);
}

TEST_F(Install, UninstallWithoutARegistrationLeavesTheDriverAlone)
{
    // Running the INF directly registers the driver without keelhost, the one state in which
    // "/uninstall" finds no service of its own. It must then succeed silently and not go on to the
    // driver, which it does remove in the test above.
    ASSERT_EQ(rundll32("DefaultInstall", "C:\\Program Files\\Tidewell\\tallyflt.inf").exitCode, 0);
    RunResult r = keelhost("/uninstall");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\tallyflt"));
}

// A keelhost that never finishes its stop: the removal gives up after its
// thirty attempts, ends the process and deletes the registration.
TEST_F(Install, AServiceThatIgnoresItsStopIsEndedAndRemoved)
{
    // The stubborn service carries keelhost's name, as the removal looks
    // for the process by it; the real keelhost runs from a folder of its own.
    fs::copy_file(twtest::BuildBin("testsvc"), machine_->installDir() + "/keelhost.exe",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(machine_->host("drive_c/Tools"));
    fs::copy_file(twtest::BuildBin("keelhost.exe"), machine_->host("drive_c/Tools/keelhost.exe"));
    // The inner quotes keep the path with its space in one piece, so that --stop-hang reaches
    // testsvc as an argument. On a stop it then reports stop pending with a hint of 60000 ms and
    // sleeps in an endless loop, so SERVICE_STOPPED is never reported.
    ASSERT_EQ(machine_->tool("sc", {"create", "keelhost", "binPath=",
                                    "\"C:\\Program Files\\Tidewell\\keelhost.exe\" --stop-hang 60000", "start=", "demand"})
                  .exitCode,
              0);
    ASSERT_EQ(machine_->tool("sc", {"start", "keelhost"}).exitCode, 0);
    ASSERT_TRUE(machine_->waitState("keelhost", "RUNNING"));
    // The pid is taken while the service still runs, since the last check needs it after the
    // registration is gone.
    const pid_t stubborn = machine_->keelhostPid();
    // A pid of 0 would make the kill below address the test's own process group, which exists, so
    // the result would say nothing about the service.
    ASSERT_NE(stubborn, 0);

    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(keelhost("/uninstall", machine_->host("drive_c/Tools/keelhost.exe")).exitCode, 0);
    // The lower bound shows that the removal went through its attempts first and did not end the
    // process straight away.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_FALSE(key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\keelhost"));
    // Signal 0 delivers nothing and only asks whether the process exists; a nonzero result means
    // it is gone. A process that ended but was not yet reaped would still count as existing.
    EXPECT_NE(::kill(stubborn, 0), 0);
}

// The setup routine on INF files of its own: one good file, then the same
// file with one fault each, which must fail with its message before
// changing anything.
const char kGoodInf[] = R"([Version]
Signature = "$Windows NT$"

[DestinationDirs]
DefaultDestDir = 11
Probe.Files    = 12,probe

[DefaultInstall]
CopyFiles = Probe.Files
AddReg    = Probe.Machine
Reboot    =                 ; not supported here: skipped and logged

[DefaultInstall.Services]
AddService = %Name%,,Probe.Service

[DefaultUninstall]
DelFiles = Probe.Files
DelReg   = Probe.Remove

[DefaultUninstall.Services]
DelService = %Name%,0x200

[Probe.Service]
DisplayName    = "Probe ""quoted"" service"
ServiceType    = 0x10
StartType      = 3
ErrorControl   = 1
ServiceBinary  = %11%\probe.exe
AddReg         = Probe.Settings

[Probe.Settings]
HKR,"Parameters\"%Sub%,"Count",0x00010001,42
HKR,Parameters,"Names",0x00010000,"one","two"
HKR,Parameters,"Where",0x00020000,"%%SystemRoot%%\probe"

[Probe.Machine]
HKLM,"Software\Probe","Version",,"1.0"

[Probe.Remove]
HKLM,"Software\Probe"

[Probe.Files]
probe.dat

[Strings]
Name = "twprobe"
Sub  = "deep"
)";

TEST_F(Install, TheSetupRoutineRunsAGoodInfAndRefusesAFaultyOneWithoutChanges)
{
    const std::string folder = machine_->host("drive_c/Inf");
    fs::create_directories(folder);
    // The INF copies probe.dat from its own folder, and this content is compared again at the
    // destination. The temporary stream closes at the end of the statement, so the file is
    // complete before rundll32 starts.
    std::ofstream(folder + "/probe.dat") << "payload";
    const std::string serviceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\twprobe";
    // One probe for each kind of change the INF makes: the service, the AddReg key and the copied
    // file. It serves twice, after each refused INF and after the uninstall.
    auto untouched = [&] {
        return !key(serviceKey) && !key("HKLM\\Software\\Probe") &&
               !fs::exists(machine_->host("drive_c/Windows/system32/drivers/probe/probe.dat"));
    };
    // Only the first occurrence changes, in a copy, so each case carries a single fault.
    // "HKLM,"Software" therefore hits [Probe.Machine] and not [Probe.Remove] further down. A text
    // that is not found fails the test, as the case would otherwise run the good INF unnoticed.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::string good = kGoodInf;
    const struct {
        const char* why;
        std::string inf;
        const char* message;
    } faults[] = {
        {"the section asked for is missing", replace(good, "[DefaultInstall]", "[OtherInstall]"),
         "section [DefaultInstall] not found"},
        {"a service-install section is missing", replace(good, "[Probe.Service]", "[Other.Service]"),
         "line 14: section [Probe.Service] not found"},
        {"a file list is missing", replace(good, "[Probe.Files]", "[Other.Files]"), "section [Probe.Files] not found"},
        {"an unclosed quote", replace(good, "\"Probe \"\"quoted\"\" service\"", "\"Probe"),
         "line 24: a quote without its closing quote"},
        {"a string that is not defined", replace(good, "%Sub%", "%Nope%"), "%Nope% is not defined in [Strings]"},
        {"a number that is none", replace(good, "StartType      = 3", "StartType      = three"),
         "StartType \"three\" is no number"},
        {"no service type", replace(good, "ServiceType    = 0x10\n", ""), "[Probe.Service] has no ServiceType"},
        {"a registry root that is none", replace(good, "HKLM,\"Software", "HKXX,\"Software"),
         "\"HKXX\" is no registry root"},
        {"HKR outside a service", replace(good, "HKLM,\"Software", "HKR,\"Software"), "HKR names no key"},
        {"a source file that is not there", replace(good, "probe.dat\n", "missing.dat\n"),
         "the source file missing.dat is not beside"},
        {"a header without its bracket", replace(good, "[Strings]", "[Strings"), "a section header without its ']'"},
        {"no signature", replace(good, "Signature = \"$Windows NT$\"", "Class = Probe"), "has no Signature"},
        {"text before any section", "stray\n" + good, "line 1: text outside any section"},
    };
    // The faulty files must run before the good one: once that is installed, untouched() is false
    // for every case. The checks are EXPECTs, so one failing case does not hide the others, and
    // why names the case in the output.
    for (const auto& f : faults) {
        std::ofstream(folder + "/probe.inf", std::ios::trunc) << f.inf;
        RunResult r = rundll32("DefaultInstall", "C:\\Inf\\probe.inf");
        EXPECT_EQ(r.exitCode, 1) << f.why;
        EXPECT_NE(r.out.find(f.message), std::string::npos) << f.why << ": " << r.out;
        EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << f.why << ": " << r.out;
        EXPECT_TRUE(untouched()) << f.why;
    }

    std::ofstream(folder + "/probe.inf", std::ios::trunc) << good;
    RunResult installed = rundll32("DefaultInstall", "C:\\Inf\\probe.inf");
    // Everything below reads what this install left behind, so a failure ends the test here.
    ASSERT_EQ(installed.exitCode, 0) << installed.out;
    // The unsupported directive must not fail the install, but it has to be reported both in the
    // output and in the log file.
    EXPECT_NE(installed.out.find("Reboot is not supported here, skipped"), std::string::npos) << installed.out;
    EXPECT_NE(twtest::ReadFile(machine_->host("drive_c/Windows/inf/setupapi.app.log")).find("Reboot is not supported"),
              std::string::npos);
    EXPECT_EQ(twtest::ReadFile(machine_->host("drive_c/Windows/system32/drivers/probe/probe.dat")), "payload");
    const std::string config = sc({"qc", "twprobe"});
    // Inside a quoted INF value a doubled quote stands for one, so "Probe ""quoted"" service" is
    // registered as Probe "quoted" service.
    EXPECT_NE(config.find("Probe \"quoted\" service"), std::string::npos) << config;
    EXPECT_NE(config.find("C:\\Windows\\system32\\probe.exe"), std::string::npos) << config;
    // Each row checks one piece of INF syntax. The quoted "Parameters\" joined with %Sub% gives
    // Parameters\deep, and 42 is shown as 0x2a. Two strings in one entry become a multi-string,
    // which reg prints with a literal \0 between them. %%SystemRoot%% keeps single percent signs
    // instead of being looked up in [Strings], and an empty type field gives REG_SZ.
    const struct {
        std::string key, value, shown;
    } values[] = {
        {serviceKey + "\\Parameters\\deep", "Count", "REG_DWORD    0x2a"},
        {serviceKey + "\\Parameters", "Names", "REG_MULTI_SZ    one\\0two"},
        {serviceKey + "\\Parameters", "Where", "REG_EXPAND_SZ    %SystemRoot%\\probe"},
        {"HKLM\\Software\\Probe", "Version", "REG_SZ    1.0"},
    };
    for (const auto& v : values) {
        std::string out = machine_->tool("reg", {"query", v.key, "/v", v.value}).out;
        EXPECT_NE(out.find(v.shown), std::string::npos) << v.key << " " << v.value << "\n" << out;
    }
    // Running it again brings the same registration up to date.
    EXPECT_EQ(rundll32("DefaultInstall", "C:\\Inf\\probe.inf").exitCode, 0);

    RunResult removed = rundll32("DefaultUninstall", "C:\\Inf\\probe.inf");
    ASSERT_EQ(removed.exitCode, 0) << removed.out;
    // [Probe.Remove] names a key without a value, so the whole key has to go, not just its Version
    // value.
    EXPECT_TRUE(untouched()) << removed.out;
    // Removing what is gone already is no fault.
    EXPECT_EQ(rundll32("DefaultUninstall", "C:\\Inf\\probe.inf").exitCode, 0);
}

}  // namespace
