#pragma once
// Process-level services: the allocator's threshold, flash storage and crash reporting.
#include <cstdint>
#include <string>

namespace kavo {
namespace utils {

// Holds the C library's threshold for mapping a block on its own at its start value (128 KiB). The
// library raises it each time it frees such a block; larger blocks then come from its heaps, which
// go back to the system only from their top, so a few large frames (IPC bodies, peer backlogs)
// would pin memory for the program's life. Held, every large block is mapped on its own and given
// back when freed. Nothing where the C library has no such threshold.
void keepLargeBlocksMapped();

// Writes the configuration "/tmp/system.cfg" whole to its copy on flash, "/mnt/flash/system.cfg"
// (under the test root; on the PC that folder stands in for the flash partition): beside it, synced
// and renamed over it, so that a power cut leaves the old copy or the new one. False, logged, when
// the configuration cannot be read or the copy not written. The argument is accepted and ignored.
bool saveToFlashRaw(bool flag);
// Number of saveToFlashRaw calls in this process (tests).
uint64_t saveToFlashRawCount();

// On SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT writes a dump (signal, fault address,
// backtrace) to "/tmp/crash_<name>_<pid>.txt" under the test root, then lets the signal take its
// default action. A null or empty name takes the program's name. True when installed.
// (Sanitizer builds dump SIGABRT only and leave faults to the sanitizer's own report.)
bool InstallCrashDumpHandler(const char* name);
// Path of the dump that a crash of process `pid` would write ("" before installation).
std::string crashDumpPath(int pid);
// Ends the process at once through abort() (dumped when the handler is installed).
[[noreturn]] void forceCrash();

}  // namespace utils
}  // namespace kavo
