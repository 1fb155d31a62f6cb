// The syslog actions on the kernel log. The system call and /proc/kmsg add the permission check
// and the wait for new records around syslog_action(), and copy out through the user copies.
#pragma once
#include "readers.h"
#include <norvo/wait.h>

enum {
	SYSLOG_ACTION_CLOSE = 0,
	SYSLOG_ACTION_OPEN = 1,
	SYSLOG_ACTION_READ = 2,
	SYSLOG_ACTION_READ_ALL = 3,
	SYSLOG_ACTION_READ_CLEAR = 4,
	SYSLOG_ACTION_CLEAR = 5,
	SYSLOG_ACTION_CONSOLE_OFF = 6,
	SYSLOG_ACTION_CONSOLE_ON = 7,
	SYSLOG_ACTION_CONSOLE_LEVEL = 8,
	SYSLOG_ACTION_SIZE_UNREAD = 9,
	SYSLOG_ACTION_SIZE_BUFFER = 10,
};

extern "C" {
extern int saved_console_loglevel;
extern int dmesg_restrict;

// Reads rendered text from the syslog cursor, consuming it; a record longer than size is
// returned in pieces by successive calls.
int syslog_print(char *buf, int size, log_copy_t copy);
// Copies the newest rendered text from the clear cursor that fits size; with clear the clear
// cursor then moves to the end.
int syslog_print_all(char *buf, int size, bool clear, log_copy_t copy);
// One syslog action; a read finding nothing unread returns 0 (the caller waits).
int syslog_action(int type, char *buf, int len, bool from_file, log_copy_t copy);
// Readers of the log sleep here; wake_up_klogd wakes them from any context.
extern wait_queue_head_t log_wait;
int check_syslog_permissions(int type, bool from_file);
int do_syslog(int type, char __user *buf, int len, bool from_file);
}
