// The delay-loop measurements, shared with their suite. Both need the tick running on this CPU.
#pragma once

extern "C" {
unsigned long calibrate_delay_direct(void);
unsigned long calibrate_delay_converge(void);
}
