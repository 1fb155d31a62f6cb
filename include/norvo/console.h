// Consoles: drivers that print kernel messages synchronously, and the console lock.
//
// The console list and all console output are serialised by the console lock (console_lock /
// console_trylock ... console_unlock). Whoever releases it through console_unlock prints every
// log record the consoles have not seen yet.
#pragma once
#include <norvo/types.h>

struct tty_driver;

struct console {
	char name[16];
	// Prints text; must not sleep. Called with the console lock held and interrupts off.
	void (*write)(struct console *con, const char *s, unsigned int n);
	int (*read)(struct console *con, char *s, unsigned int n);
	// The terminal driver and index behind this console, for /dev/console.
	struct tty_driver *(*device)(struct console *con, int *index);
	void (*unblank)(void);
	// Configures the console from option text; non-zero refuses it.
	int (*setup)(struct console *con, char *options);
	// Custom matching of a "console=" entry; 0 means the entry names this console.
	int (*match)(struct console *con, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	void *data;
	struct console *next;
};

enum {
	CONSOLE_FLAG_REPLAY = 1,   // replay the stored log to it on registration
	CONSOLE_FLAG_DEVICE = 2,   // the preferred console (/dev/console); kept at the head
	CONSOLE_FLAG_ON = 4,       // enabled: receives output
	CONSOLE_FLAG_EARLY = 8,    // boot console, dropped when a real console takes over
	CONSOLE_FLAG_ANY_CPU = 16, // may be called on a CPU that is not online yet
	CONSOLE_FLAG_BRAILLE = 32, // also driven by the braille console service
};

#define for_each_console(con) for (con = console_drivers; con != NULL; con = con->next)

extern "C" {
extern struct console *console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;

void register_console(struct console *newcon);
int unregister_console(struct console *console);
int add_preferred_console(char *name, int idx, char *options);

void console_lock(void);
int console_trylock(void);
// Frees the console lock for a panic's output whoever holds it (see console.cc).
void console_break_lock(void);
void console_unlock(void);
int is_console_locked(void);

void console_unblank(void);
// Wakes the pollers of /dev/console's "active" list after the consoles changed.
void console_sysfs_notify(void);
struct tty_driver *console_device(int *index);
void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console(void);
void resume_console(void);

void console_init(void);
}
