// The kernel log: printk and its level markers, the console levels, rate limiting.
//
// A message may start with a level marker: KERN_SOH followed by '0'..'7' (the level) or 'd' (the
// default level). A message without a trailing newline is a fragment; the next message continues
// its line unless it carries a level marker or comes from another task, which is why KERN_CONT is
// empty.
#pragma once
#include <norvo/kernel.h>
#include <norvo/ratelimit.h>
#include <asm/percpu.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT ""

#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

// console_printk[]: messages with a level below console_loglevel reach the consoles; a message
// without a level gets default_message_loglevel; console_loglevel may not be set below
// minimum_console_loglevel; default_console_loglevel is what "restore" goes back to.
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

#define CONSOLE_LOGLEVEL_DEFAULT 7
#define MESSAGE_LOGLEVEL_DEFAULT 4
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15

struct console;
typedef int (*printk_func_t)(const char *fmt, va_list args);

extern "C" {
// Wakes the readers waiting for new log records; safe from any context, printk's own included.
void wake_up_klogd(void);
extern int console_printk[4];
extern bool printk_time;
extern bool ignore_loglevel;
// Non-zero while a crash is being reported: the log and consoles then push output through even
// if their locks seem held.
extern int oops_in_progress;
// The last early console registered; early_printk() writes to it directly.
extern struct console *early_console;
// The formatting entry that printk calls on this CPU: vprintk_default unless diverted.
DECLARE_PER_CPU(printk_func_t, printk_func);
// The shared limit of printk_ratelimit(): ten messages per five seconds.
extern struct ratelimit_state printk_ratelimit_state;

asmlinkage int printk(const char *fmt, ...) __printf(1, 2) __cold;
asmlinkage int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
	__printf(5, 6);
asmlinkage int vprintk(const char *fmt, va_list args);
asmlinkage int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
			    va_list args);
int vprintk_default(const char *fmt, va_list args);
asmlinkage void early_printk(const char *fmt, ...) __printf(1, 2);

int __printk_ratelimit(const char *func);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void setup_log_buf(int early);
}

#define printk_ratelimit() __printk_ratelimit(__func__)

static inline void console_silent(void) { console_loglevel = CONSOLE_LOGLEVEL_SILENT; }
static inline void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

// Keeps the format checked while printing nothing.
#define no_printk(fmt, ...)                          \
	({                                           \
		if (0)                               \
			printk(fmt, ##__VA_ARGS__);  \
		0;                                   \
	})

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning pr_warn
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_devel(fmt, ...) no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)

#define printk_once(fmt, ...)                             \
	({                                                \
		static bool __print_once;                 \
		bool __ret_print_once = !__print_once;    \
		if (!__print_once) {                      \
			__print_once = true;              \
			printk(fmt, ##__VA_ARGS__);       \
		}                                         \
		__ret_print_once;                         \
	})

#define pr_emerg_once(fmt, ...) printk_once(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

// Each call site gets its own limit (the default interval and burst).
#define printk_ratelimited(fmt, ...)                                                        \
	({                                                                                  \
		static struct ratelimit_state _rs =                                         \
			RATELIMIT_STATE_INIT(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
		if (__ratelimit(&_rs))                                                      \
			printk(fmt, ##__VA_ARGS__);                                         \
	})

#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_ratelimited(fmt, ...) printk_ratelimited(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
