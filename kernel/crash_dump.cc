// Where the crashed kernel's ELF core header lies, for a kernel started to capture it.
#include <norvo/crash_dump.h>

// STAND-IN: the crash-dump code sets these from the "elfcorehdr=" boot parameter in a capture kernel; without it this kernel is never one
unsigned long long elfcorehdr_addr = ELFCORE_ADDR_MAX;
unsigned long long elfcorehdr_size;
