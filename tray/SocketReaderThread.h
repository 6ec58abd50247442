// The engine link's reader: connects, reads, cuts what arrives into lines and
// hands each line to the main form's UI thread, in arrival order.
#pragma once

#include <QThread>

#include <memory>
#include <mutex>
#include <string>

#include "IdTCPClient.h"

class TMainTrayletForm;

class TSocketReaderThread : public QThread {
public:
    TSocketReaderThread(std::shared_ptr<TIdTCPClient> client, TMainTrayletForm* form);
    ~TSocketReaderThread() override;

    // The form is going away: lines that arrive from now on are dropped.
    void Detach();

    // Cuts every complete line off the front of `buffer` and hands it to `deliver`.
    template <class F>
    static void CutLines(std::string& buffer, F&& deliver)
    {
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
            deliver(buffer.substr(start, nl - start));
        buffer.erase(0, start);
    }

protected:
    void run() override { Execute(); }

private:
    void Execute();
    void Deliver(const std::string& line);

    std::shared_ptr<TIdTCPClient> client_;
    std::mutex formMutex_;
    TMainTrayletForm* form_;
    std::string readBuffer;
};
