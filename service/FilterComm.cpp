#include "FilterComm.h"

FilterComm::FilterComm()
{
    InitializeCriticalSection(&journalLock);
    InitializeCriticalSection(&queueLock);
}

FilterComm::~FilterComm()
{
    DeleteCriticalSection(&queueLock);
    DeleteCriticalSection(&journalLock);
}
