// /dev/hpet's records (hpet.cc): what its tests build and look into.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/wait.h>
#include <norvo/interrupt.h>
#include <norvo/hpet.h>

struct hpets;
struct fasync_struct;

// hd_flags
#define HPET_OPEN 0x0001
#define HPET_IE 0x0002
#define HPET_PERIODIC 0x0004
#define HPET_SHARED_IRQ 0x0008

// One timer as a device. Key: (m) hpet_mutex, (l) hpet_lock, (c) fixed at hpet_alloc.
struct hpet_dev {
	struct hpets *hd_hpets;	       // (c)
	void __iomem *hd_hpet;	       // (c) the block's registers
	void __iomem *hd_timer;	       // (c) this timer's configuration register
	unsigned long hd_ireqfreq;     // (m) period in ticks; 0 = no frequency set
	unsigned long hd_irqdata;      // (l) interrupts since the last read
	wait_queue_head_t hd_waitqueue;
	struct fasync_struct *hd_async_queue;
	unsigned int hd_flags;	       // (l)
	unsigned int hd_irq;	       // (m) line held while enabled
	unsigned int hd_hdwirq;	       // (m) line the timer is routed to, 0 until routed
	char hd_name[7];
};

// One block, never removed once registered.
struct hpets {
	struct hpets *hp_next;
	void __iomem *hp_hpet;
	unsigned long hp_hpet_phys;
	void *hp_clocksource;
	unsigned long long hp_tick_freq;
	unsigned long hp_delta;
	unsigned int hp_ntimer;
	unsigned int hp_which;
	struct hpet_dev hp_dev[];
};

extern "C" {
extern struct hpets *hpets;
extern int hpet_max_freq;
extern int hpet_mmap_enabled;

// Rounded (hp_tick_freq + n / 2) / n: ticks of a period from a frequency, and back.
unsigned long hpet_time_div(struct hpets *hpets, unsigned long dis);
irqreturn_t hpet_interrupt(int irq, void *data);
}
