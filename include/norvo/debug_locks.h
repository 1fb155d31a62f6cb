// Lock debugging's master switch: turned off for good after the first problem it finds, or when
// the kernel is tainted in a way that makes its reports unreliable.
#pragma once

extern "C" {
extern int debug_locks;
extern int debug_locks_silent;
int debug_locks_off(void);
}
