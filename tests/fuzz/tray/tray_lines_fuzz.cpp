// Whatever an engine sends the tray: the bytes are cut into lines as the
// reader cuts them and each line is handled by the real form (Qt without a
// display, a machine folder and a network of its own). Nothing may crash, and the balloon
// buffers must stay within their sizes.
#include <QApplication>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "MainTrayletForm.h"
#include "SocketReaderThread.h"
#include "scratch_machine.h"

namespace {

TMainTrayletForm* Form()
{
    static TMainTrayletForm* form = [] {
        static auto* machine = new twtest::ScratchMachine("tray-fuzz", twtest::ScratchMachine::Layout::Empty);
        // The form's reader thread never stops: the process leaves without
        // running destructors under it, and takes its machine folder along.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(machine->root(), ec);
            std::_Exit(0);
        });
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "traylet.exe";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        return new TMainTrayletForm();
    }();
    return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMainTrayletForm* form = Form();
    std::string buffer(reinterpret_cast<const char*>(data), size);
    TSocketReaderThread::CutLines(buffer, [&](const std::string& line) { form->HandleEngineLine(line); });
    if (form->balloonTitle.size() > 63 || form->balloonText.size() > 255) std::abort();
    return 0;
}
