// The layer keeps a driver object's name and its volume table for the life of
// the process on purpose; leak checks would otherwise report them in every
// test. The driver's own memory is checked exactly through the pool counts in
// TearDown, which these suppressions do not touch.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:tw::flt::Driver::Driver\nleak:tw::flt::refreshVolumes\n";
}
