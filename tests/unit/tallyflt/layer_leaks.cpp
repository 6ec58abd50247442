// The layer keeps some things for the life of the process on purpose: a
// driver object's name, its volume table, and the registry store's database
// connection (whose allocations happen inside SQLite, where the quick stack
// walk of the leak check stops). Leak checks would otherwise report them in
// every test. The driver's own memory is checked exactly through the pool
// counts in TearDown, which these suppressions do not touch; the driver uses
// no SQLite.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:tw::flt::Driver::Driver\nleak:tw::flt::refreshVolumes\nleak:libsqlite3.so\n";
}
