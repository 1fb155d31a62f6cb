// State and helpers shared by the kernel log (printk.cc) and the console layer (console.cc).
//
// Everything here is protected by logbuf_lock unless said otherwise. Lock order: console_sem
// (the console lock) may be held when logbuf_lock is taken, never the reverse; logbuf_lock is
// released before any console driver is called.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/semaphore.h>

struct console;
struct task_struct;

// Longest formatted line; a rendered line adds at most PREFIX_MAX bytes of prefix.
#define PREFIX_MAX 32
#define LOG_LINE_MAX (1024 - PREFIX_MAX)
#define LOG_ALIGN 4
#define __LOG_BUF_LEN (1 << 17)

enum log_flags : u8 {
	LOG_NOCONS = 1,  // already printed through the continuation buffer: consoles skip it once
	LOG_NEWLINE = 2, // the text ended with a newline
	LOG_PREFIX = 4,  // the text began with a level marker (or has a dictionary): a new line
	LOG_CONT = 8,    // a fragment of a line, stored while the line was still open
};

static constexpr enum log_flags operator|(enum log_flags a, enum log_flags b)
{
	return (enum log_flags)((u8)a | (u8)b);
}
static constexpr enum log_flags &operator|=(enum log_flags &a, enum log_flags b) { return a = a | b; }

// One record of the ring: this header, the text, the dictionary, zero padding to LOG_ALIGN.
// Crash-dump tools read this layout, so it must not change.
struct printk_log {
	u64 ts_nsec;
	u16 len;       // whole record; 0 marks a wrap: the next record is at offset 0
	u16 text_len;
	u16 dict_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
};
static_assert(sizeof(struct printk_log) == 16);
static_assert(__builtin_offsetof(struct printk_log, ts_nsec) == 0);
static_assert(__builtin_offsetof(struct printk_log, len) == 8);
static_assert(__builtin_offsetof(struct printk_log, text_len) == 10);
static_assert(__builtin_offsetof(struct printk_log, dict_len) == 12);
static_assert(__builtin_offsetof(struct printk_log, facility) == 14);

// The line being assembled from fragments. `cons` bytes of it have gone to the consoles already;
// `flushed` means it is stored in the ring but the consoles still owe the rest of it.
struct printk_cont {
	char buf[LOG_LINE_MAX];
	size_t len;
	size_t cons;
	struct task_struct *owner;
	u64 ts_nsec;
	u8 level;
	u8 facility;
	enum log_flags flags;
	bool flushed : 1;
};

extern "C" {
extern raw_spinlock_t logbuf_lock;
extern char *log_buf;
extern u32 log_buf_len;
extern u64 log_first_seq;
extern u32 log_first_idx;
extern u64 log_next_seq;
extern u32 log_next_idx;
// The syslog reader's cursor; a console registered with replay starts from it.
extern u64 syslog_seq;
extern u32 syslog_idx;
extern enum log_flags syslog_prev;
// The consoles' cursor and the flags of the record they printed last (console_sem).
extern u64 console_seq;
extern u32 console_idx;
extern enum log_flags console_prev;
// The CPU inside the storing path, UINT_MAX when none.
extern unsigned int logbuf_cpu;
extern int recursion_bug;
extern struct printk_cont cont;
extern struct semaphore console_sem;
extern struct console *exclusive_console;

struct printk_log *log_from_idx(u32 idx);
u32 log_next(u32 idx);
// Called with logbuf_lock held.
u32 log_store(int facility, int level, enum log_flags flags, u64 ts_nsec, const char *dict, u16 dict_len,
	      const char *text, u16 text_len);
size_t print_time(u64 ts, char *buf);
size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf);
size_t msg_print_text(const struct printk_log *msg, enum log_flags prev, bool syslog, char *buf, size_t size);

// Size requested for the log buffer by "log_buf_len=" (or the CPU count), 0 for none.
extern u32 new_log_buf_len;

// Takes the console lock for the storing path: only when the consoles may be used on this CPU.
int console_trylock_for_printk(void);
}

static inline const char *log_text(const struct printk_log *msg) { return (const char *)msg + sizeof(*msg); }
static inline const char *log_dict(const struct printk_log *msg) { return log_text(msg) + msg->text_len; }
