// The "console=" table and the console selection state (console.cc). Filled during start-up;
// read by register_console under the console lock.
#pragma once
#include <norvo/types.h>

#define MAX_CMDLINECONSOLES 8

// One "console=" option; free while name is empty. Entries are filled in order, never removed.
struct console_cmdline {
	char name[16];
	int index;
	char *options;
	char *brl_options;
};

extern "C" {
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
// Table position of the last non-braille console named; -1 when none.
extern int selected_console;
// Table position of the console behind /dev/console; -1 when none.
extern int preferred_console;
extern int keep_bootcon;
int console_setup(char *str);
}
