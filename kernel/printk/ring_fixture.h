// Test fixture: a small private kernel log. While it is entered, printk and the console layer
// work on a ring of the given size with an empty console list and an empty "console=" table, and
// the live log waits; leaving restores everything as it was. Console output of the live log does
// not reach the test, and the test's records never reach the live consoles.
//
// Checks made while the fixture is entered print their failure into the private ring, where
// nobody sees it: record results and check them after leaving.
#pragma once
#include "internal.h"
#include "console_cmdline.h"
#include <norvo/console.h>

#define RING_FIXTURE_MAX 2048

extern "C" {
// Enters with a ring of len bytes (at most RING_FIXTURE_MAX), filled with 0xa5 so that bytes the
// log leaves alone can be told from bytes it zeroes. With hold_console the test holds the console
// lock: records are stored but not printed until it calls console_unlock().
char *ring_fixture_enter(u32 len, bool hold_console);
void ring_fixture_leave(void);

// The record with sequence number seq of the current ring, NULL if it is not stored (any more).
const struct printk_log *ring_record(u64 seq);

// Copies the text of the newest record of the live log (NUL-terminated, cut to size).
void live_last_record(char *out, size_t size, int *level);
}

// A console that collects what it is given.
struct capture_console {
	struct console con;
	char text[2048];
	size_t len;
	int writes;
};

extern "C" void capture_init(struct capture_console *c, const char *name, short flags);
