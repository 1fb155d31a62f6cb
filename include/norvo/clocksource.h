// Clock sources: free-running counters that timekeeping reads, their registry ordered by rating,
// the cycles-to-nanoseconds factors, and the watchdog that checks untrusted counters against a
// trusted one.
//
// ns = (cycles * mult) >> shift. A counter is only meaningful within its mask: every difference
// of two readings is taken modulo mask + 1.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/time64.h>

typedef u64 cycle_t;

struct module;
struct device;
struct device_attribute;

// How user space may read the counter from the vDSO page.
#define VCLOCK_NONE 0
#define VCLOCK_TSC 1
#define VCLOCK_HPET 2

struct arch_clocksource_data {
	int vclock_mode;
};

struct clocksource {
	cycle_t (*read)(struct clocksource *cs);
	cycle_t mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	struct arch_clocksource_data archdata;
	u64 max_cycles;
	const char *name;
	struct list_head list;
	int rating;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	unsigned long flags;
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	// Optional; told once, under the watchdog's lock, that the counter was found or declared
	// unstable, so that its driver stops trusting it elsewhere too.
	void (*mark_unstable)(struct clocksource *cs);
	// Private to the watchdog.
	struct list_head wd_list;
	cycle_t cs_last;
	cycle_t wd_last;
	struct module *owner;
};

#define CS_CONTINUOUS 0x01
#define CS_MUST_VERIFY 0x02
#define CS_WATCHED 0x10
#define CS_VALID_FOR_HRES 0x20
#define CS_UNSTABLE 0x40
#define CS_SUSPEND_NONSTOP 0x80
#define CS_RESELECT 0x100

#define CLOCKSOURCE_MASK(bits) (cycle_t)((bits) < 64 ? ((1ULL << (bits)) - 1) : -1)

// The longest name that can be selected by name ("clocksource=", sysfs).
#define CS_NAME_LEN 32

extern "C" {
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
int clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_touch_watchdog(void);
struct clocksource *clocksource_default_clock(void);

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

int register_refined_jiffies(long clock_tick_rate);

// The sysfs files of the clocksource subsystem: text in, text out, as their files show it.
ssize_t sysfs_show_current_clocksources(struct device *dev, struct device_attribute *attr,
					char *buf);
ssize_t sysfs_override_clocksource(struct device *dev, struct device_attribute *attr,
				   const char *buf, size_t count);
ssize_t sysfs_unbind_clocksource(struct device *dev, struct device_attribute *attr,
				 const char *buf, size_t count);
ssize_t sysfs_show_available_clocksources(struct device *dev, struct device_attribute *attr,
					  char *buf);
// Copies a written name (1 to CS_NAME_LEN - 1 bytes, one trailing newline dropped) into dst.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);
}

static inline int __clocksource_register(struct clocksource *cs)
{
	return __clocksource_register_scale(cs, 1, 0);
}

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}

static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}

static inline void __clocksource_update_freq_hz(struct clocksource *cs, u32 hz)
{
	__clocksource_update_freq_scale(cs, 1, hz);
}

static inline void __clocksource_update_freq_khz(struct clocksource *cs, u32 khz)
{
	__clocksource_update_freq_scale(cs, 1000, khz);
}

// Cycles to nanoseconds with a clock source's factors; the product wraps at 64 bits, so callers
// keep cycles below the clock source's max_cycles.
static inline s64 clocksource_cyc2ns(cycle_t cycles, u32 mult, u32 shift)
{
	return ((u64)cycles * mult) >> shift;
}
