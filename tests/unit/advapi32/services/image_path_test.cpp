// How svcmgr turns an ImagePath into a program and its arguments.
#include <gtest/gtest.h>

#include <set>

#include "launch.h"
#include "tw/process.h"

namespace {

// The DOS paths that "exist" for these cases.
bool exists(const std::u16string& dos)
{
    static const std::set<std::u16string> files = {u"C:\\Program Files\\Tidewell\\keelhost.exe",
                                                   u"C:\\Windows\\System32\\drivers\\tallyflt.sys"};
    return files.count(dos) > 0;
}

TEST(ImagePath, SplitsAsWindowsDoes)
{
    struct Case {
        const char16_t* image;
        DWORD type;
        const char16_t* program;
        std::vector<std::u16string> args;
    } cases[] = {
        {u"\"C:\\Program Files\\Tidewell\\keelhost.exe\"", SERVICE_WIN32_OWN_PROCESS,
         u"C:\\Program Files\\Tidewell\\keelhost.exe", {}},
        {u"\"C:\\Program Files\\Tidewell\\keelhost.exe\" -a \"b c\" d\\\"e", SERVICE_WIN32_OWN_PROCESS,
         u"C:\\Program Files\\Tidewell\\keelhost.exe", {u"-a", u"b c", u"d\"e"}},
        // Unquoted with blanks: the whole path when it names a file, so "C:\Program" is never run.
        {u"C:\\Program Files\\Tidewell\\keelhost.exe", SERVICE_WIN32_OWN_PROCESS,
         u"C:\\Program Files\\Tidewell\\keelhost.exe", {}},
        {u"  C:\\tools\\svc.exe --x  y  ", SERVICE_WIN32_OWN_PROCESS, u"C:\\tools\\svc.exe", {u"--x", u"y"}},
        {u"%SystemRoot%\\System32\\svc.exe -k", SERVICE_WIN32_OWN_PROCESS, u"C:\\Windows\\System32\\svc.exe", {u"-k"}},
        // Driver forms.
        {u"\\SystemRoot\\System32\\drivers\\tallyflt.sys", SERVICE_FILE_SYSTEM_DRIVER,
         u"C:\\Windows\\System32\\drivers\\tallyflt.sys", {}},
        {u"System32\\drivers\\tallyflt.sys", SERVICE_FILE_SYSTEM_DRIVER,
         u"C:\\Windows\\System32\\drivers\\tallyflt.sys", {}},
        {u"\\??\\C:\\drv\\x.sys", SERVICE_KERNEL_DRIVER, u"C:\\drv\\x.sys", {}},
        // An unterminated quote takes the rest as the program.
        {u"\"C:\\a b\\x.exe", SERVICE_WIN32_OWN_PROCESS, u"C:\\a b\\x.exe", {}},
    };
    for (auto& c : cases) {
        svcmgr::CommandLine cl = svcmgr::splitImagePath(c.image, c.type, u"C:\\Windows", exists);
        EXPECT_EQ(cl.program, c.program) << std::string(c.image, c.image + std::char_traits<char16_t>::length(c.image));
        EXPECT_EQ(cl.args, c.args);
    }
}

}  // namespace
