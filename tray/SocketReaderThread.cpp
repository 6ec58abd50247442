#include "SocketReaderThread.h"

#include <windows.h>

#include <QMetaObject>
#include <QPointer>

#include "MainTrayletForm.h"

TSocketReaderThread::TSocketReaderThread(std::shared_ptr<TIdTCPClient> client, TMainTrayletForm* form)
    : client_(std::move(client)), form_(form)
{
}

TSocketReaderThread::~TSocketReaderThread() = default;

void TSocketReaderThread::Detach()
{
    std::lock_guard<std::mutex> g(formMutex_);
    form_ = nullptr;
}

void TSocketReaderThread::Deliver(const std::string& line)
{
    std::lock_guard<std::mutex> g(formMutex_);
    if (!form_) return;
    // Queued to the UI thread: lines are handled there one at a time, in the
    // order they came, between the UI's own timers and clicks.
    QPointer<TMainTrayletForm> form(form_);
    QMetaObject::invokeMethod(
        form_, [form, line] {
            if (form) form->HandleEngineLine(line);
        },
        Qt::QueuedConnection);
}

void TSocketReaderThread::Execute()
{
    while (!isInterruptionRequested()) {
        Sleep(100);
        if (!client_->Connected()) {
            readBuffer.clear();  // a partial line of the old link is lost
            client_->Connect();   // failures are silent; a success sends the identify line
            Sleep(5000);
            continue;
        }
        std::string bytes;
        if (!client_->ReadAvailable(&bytes)) {
            client_->Disconnect();
            continue;
        }
        if (bytes.empty()) continue;
        readBuffer += bytes;
        CutLines(readBuffer, [this](const std::string& line) { Deliver(line); });
    }
}
