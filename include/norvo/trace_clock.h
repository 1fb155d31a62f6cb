// The clocks that stamp trace events, and the table the tracing core offers them by (name, and
// whether the values are nanoseconds). All are callable from any context, NMI included.
#pragma once
#include <norvo/types.h>

struct trace_clock_entry {
	u64 (*func)(void);
	const char *name;
	int in_ns;
};

extern "C" {
u64 trace_clock_local(void);
u64 trace_clock(void);
u64 trace_clock_jiffies(void);
u64 trace_clock_global(void);
u64 trace_clock_counter(void);
u64 trace_clock_x86_tsc(void);

// In the order of the clock selection file; the first is every new buffer's default.
extern const struct trace_clock_entry trace_clocks[];
extern const int trace_clocks_count;
}
