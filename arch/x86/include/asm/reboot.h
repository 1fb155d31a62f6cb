// The x86 restart paths the reboot code offers besides the machine operations.
#pragma once
#include <norvo/compiler.h>

extern "C" {
// Restart through the BIOS (type 0: a normal reset) from real mode; does not return.
void __noreturn machine_real_restart(unsigned int type);
}
