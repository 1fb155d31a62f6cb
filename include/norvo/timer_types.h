// The timer itself, apart from the wheel's interface: structures that embed a timer (a delayed
// work item) are declared by headers that the wheel's own header depends on.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>

struct tvec_base;

struct timer_list {
	struct list_head entry;
	unsigned long expires;
	struct tvec_base *base;

	void (*function)(unsigned long);
	unsigned long data;

	int slack;

	int start_pid;
	void *start_site;
	char start_comm[16];
};

// Flags kept in the low bits of timer_list.base.
#define TIMER_FLAG_DEFERRABLE 0x1UL
#define TIMER_FLAG_IRQSAFE 0x2UL
#define TIMER_FLAG_MASK 0x3UL

extern "C" {
// The boot CPU's wheel: statically defined timers start out on it.
extern struct tvec_base boot_tvec_bases;
}

#define __TIMER_INITIALIZER(_function, _expires, _data, _flags)                               \
	{                                                                                     \
		.entry = { .next = NULL, .prev = NULL },                                      \
		.expires = (_expires),                                                        \
		.base = (struct tvec_base *)((char *)&boot_tvec_bases + (_flags)),            \
		.function = (_function),                                                      \
		.data = (_data),                                                              \
		.slack = -1,                                                                  \
		.start_pid = -1,                                                              \
		.start_site = NULL,                                                           \
		.start_comm = { 0 },                                                          \
	}
