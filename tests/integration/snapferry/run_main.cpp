// snapferry-run: hands its first four arguments to RunCopy as the slots 1 to
// 4 and exits with the run's result, so the tests reach every option
// (the program itself takes three slots and always exits 0).
#include "snapferry.h"

int wmain(int argc, WCHAR** argv)
{
    const WCHAR* slots[5] = {argv[0], nullptr, nullptr, nullptr, nullptr};
    for (int i = 1; i < argc && i <= 4; ++i) slots[i] = argv[i];
    return RunCopy(5, slots);
}
