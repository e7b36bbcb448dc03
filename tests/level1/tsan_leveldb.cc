// The thread sanitizer cannot see the synchronisation inside the system's
// LevelDB library (it is not instrumented: its memtable publishes entries with
// atomics compiled without the sanitizer), so a read racing a write of the same
// store is reported inside it. Races with a frame in that library only are
// suppressed for this test binary; races in the system's own code still fail.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libleveldb.so\n"; }
#endif
