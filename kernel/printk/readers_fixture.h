// Test fixture for the log readers: the private log of ring_fixture.h, plus the readers' own
// cursors (clear cursor, partial syslog read, saved console level) set aside and restored.
// As with ring_fixture.h, record results while entered and check them after leaving.
#pragma once
#include "ring_fixture.h"
#include "readers.h"
#include "syslog.h"

struct readers_saved {
	u64 clear_seq;
	u32 clear_idx;
	u32 syslog_partial;
	int saved_console_loglevel;
};

static inline void readers_fixture_enter(struct readers_saved *s, u32 len)
{
	ring_fixture_enter(len, false);
	s->clear_seq = clear_seq;
	s->clear_idx = clear_idx;
	s->syslog_partial = syslog_partial;
	s->saved_console_loglevel = saved_console_loglevel;
	clear_seq = 0;
	clear_idx = 0;
	syslog_partial = 0;
	saved_console_loglevel = -1;
}

static inline void readers_fixture_leave(struct readers_saved *s)
{
	clear_seq = s->clear_seq;
	clear_idx = s->clear_idx;
	syslog_partial = s->syslog_partial;
	saved_console_loglevel = s->saved_console_loglevel;
	ring_fixture_leave();
}
