// The private-log test fixture (see ring_fixture.h).
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/kernel.h>
#include "ring_fixture.h"

// Swaps the live kernel log and console state for a private, empty set and later puts the live one
// back. Entering copies the globals into this single static slot and resets them; leaving copies
// them back, so each enter needs its leave before the next enter. Both take the console lock first
// and logbuf_lock inside it, the ring state changing under both and the console settings under the
// console lock. The remaining helpers look up stored records and collect console output in memory
// for tests to compare.
static struct {
	char *log_buf;
	u32 log_buf_len;
	u64 first_seq, next_seq, syslog_seq, console_seq;
	u32 first_idx, next_idx, syslog_idx, console_idx;
	enum log_flags syslog_prev, console_prev;
	struct printk_cont cont;
	struct console *console_drivers, *exclusive_console;
	struct console_cmdline cmdline[MAX_CMDLINECONSOLES];
	int selected_console, preferred_console, console_set_on_cmdline, keep_bootcon;
	int console_printk[4];
	bool printk_time, ignore_loglevel;
	bool entered;
} saved;

// Aligned because records are read in place, through struct printk_log pointers into this array.
static char ring[RING_FIXTURE_MAX] __aligned(LOG_ALIGN);

char *ring_fixture_enter(u32 len, bool hold_console)
{
	unsigned long flags;

	// Holding the console lock keeps console printing out while the ring and the console list are
	// exchanged.
	console_lock();
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	saved.log_buf = log_buf;
	saved.log_buf_len = log_buf_len;
	saved.first_seq = log_first_seq;
	saved.first_idx = log_first_idx;
	saved.next_seq = log_next_seq;
	saved.next_idx = log_next_idx;
	saved.syslog_seq = syslog_seq;
	saved.syslog_idx = syslog_idx;
	saved.syslog_prev = syslog_prev;
	saved.console_seq = console_seq;
	saved.console_idx = console_idx;
	saved.console_prev = console_prev;
	saved.cont = cont;

	memset(ring, 0xa5, sizeof(ring));
	log_buf = ring;
	log_buf_len = min_t(u32, len, RING_FIXTURE_MAX);
	// Equal first and next sequence numbers make the ring empty, and numbering starts at 0, so a
	// test's n-th record has sequence n - 1.
	log_first_seq = log_next_seq = syslog_seq = console_seq = 0;
	log_first_idx = log_next_idx = syslog_idx = console_idx = 0;
	syslog_prev = console_prev = (enum log_flags)0;
	memset(&cont, 0, sizeof(cont));
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	saved.console_drivers = console_drivers;
	saved.exclusive_console = exclusive_console;
	console_drivers = NULL;
	exclusive_console = NULL;
	memcpy(saved.cmdline, console_cmdline, sizeof(console_cmdline));
	memset(console_cmdline, 0, sizeof(console_cmdline));
	saved.selected_console = selected_console;
	saved.preferred_console = preferred_console;
	saved.console_set_on_cmdline = console_set_on_cmdline;
	saved.keep_bootcon = keep_bootcon;
	selected_console = preferred_console = -1;
	console_set_on_cmdline = 0;
	keep_bootcon = 0;
	memcpy(saved.console_printk, console_printk, sizeof(console_printk));
	// Fixed levels keep results independent of what the running system has set.
	console_printk[0] = CONSOLE_LOGLEVEL_DEFAULT;
	console_printk[1] = MESSAGE_LOGLEVEL_DEFAULT;
	console_printk[2] = CONSOLE_LOGLEVEL_MIN;
	console_printk[3] = CONSOLE_LOGLEVEL_DEFAULT;
	saved.printk_time = printk_time;
	saved.ignore_loglevel = ignore_loglevel;
	// Output compared as text must not depend on the clock.
	printk_time = false;
	ignore_loglevel = false;
	saved.entered = true;

	if (!hold_console)
		console_unlock();
	return ring;
}

void ring_fixture_leave(void)
{
	unsigned long flags;

	if (!saved.entered)
		return;
	// A test that entered with hold_console may still hold the lock, and taking it a second time
	// would deadlock.
	if (!is_console_locked())
		console_lock();

	console_drivers = saved.console_drivers;
	exclusive_console = saved.exclusive_console;
	memcpy(console_cmdline, saved.cmdline, sizeof(console_cmdline));
	selected_console = saved.selected_console;
	preferred_console = saved.preferred_console;
	console_set_on_cmdline = saved.console_set_on_cmdline;
	keep_bootcon = saved.keep_bootcon;
	memcpy(console_printk, saved.console_printk, sizeof(console_printk));
	printk_time = saved.printk_time;
	ignore_loglevel = saved.ignore_loglevel;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	log_buf = saved.log_buf;
	log_buf_len = saved.log_buf_len;
	log_first_seq = saved.first_seq;
	log_first_idx = saved.first_idx;
	log_next_seq = saved.next_seq;
	log_next_idx = saved.next_idx;
	syslog_seq = saved.syslog_seq;
	syslog_idx = saved.syslog_idx;
	syslog_prev = saved.syslog_prev;
	console_seq = saved.console_seq;
	console_idx = saved.console_idx;
	console_prev = saved.console_prev;
	cont = saved.cont;
	// printk's recursion state is reset rather than restored, so nothing a test left there reaches
	// the live log.
	logbuf_cpu = UINT_MAX;
	recursion_bug = 0;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	saved.entered = false;

	// Unlocking comes last: console output it triggers then comes from the live ring and goes to
	// the live consoles.
	console_unlock();
}

// Records vary in length, so the index of seq is found by stepping from the oldest one. No lock is
// taken here, and the result points into the ring, where a later record may overwrite it.
const struct printk_log *ring_record(u64 seq)
{
	if (seq < log_first_seq || seq >= log_next_seq)
		return NULL;
	u32 idx = log_first_idx;
	for (u64 s = log_first_seq; s < seq; s++)
		idx = log_next(idx);
	return log_from_idx(idx);
}

void live_last_record(char *out, size_t size, int *level)
{
	unsigned long flags;

	out[0] = '\0';
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	// On a log that never held a record, 0 - 1 wraps to the largest u64, which ring_record
	// rejects, so out stays empty and *level untouched.
	const struct printk_log *msg = ring_record(log_next_seq - 1);
	if (msg && size) {
		// The stored length bounds the copy, with one byte kept for the NUL: 20 bytes of text into
		// size 8 copies 7.
		size_t n = min_t(size_t, msg->text_len, size - 1);
		memcpy(out, log_text(msg), n);
		out[n] = '\0';
		if (level)
			*level = msg->level;
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

static void capture_write(struct console *con, const char *s, unsigned int n)
{
	struct capture_console *c = container_of(con, struct capture_console, con);

	c->writes++;
	// Stops at 2047 characters to leave room for the NUL; text beyond that is dropped, though the
	// call is still counted.
	for (unsigned int i = 0; i < n && c->len + 1 < sizeof(c->text); i++)
		c->text[c->len++] = s[i];
	c->text[c->len] = '\0';
}

// Prepares the console without registering it; that is left to the test.
void capture_init(struct capture_console *c, const char *name, short flags)
{
	memset(c, 0, sizeof(*c));
	strlcpy(c->con.name, name, sizeof(c->con.name));
	c->con.write = capture_write;
	c->con.flags = flags;
	c->con.index = -1;
}
