// Timer descriptors: what the rest of the kernel tells them.
#pragma once

extern "C" {
// The realtime clock was set: absolute realtime timers that asked for it are cancelled.
void timerfd_clock_was_set(void);
}
