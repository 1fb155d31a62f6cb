// Terminals: drivers, open lines, their modes, line disciplines, flip buffers and ports.
#pragma once
#include <norvo/fs.h>
#include <norvo/err.h>
#include <norvo/kref.h>
#include <norvo/mutex.h>
#include <norvo/rwsem.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>
#include <norvo/list.h>
#include <norvo/poll.h>
#include <asm/termbits.h>
#include <asm/ioctls.h>

#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5
#define PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402

#define NR_LDISCS 30
#define N_TTY 0

#define N_TTY_BUF_SIZE 4096
#define TTY_BUFFER_PAGE 2048

// Flag bytes that go along with received characters.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

// tty_struct.flags bit numbers.
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_OTHER_DONE 6
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
// A bit number, to be used with set_bit and test_bit: 22 selects the mask 1UL << 22, which is
// 0x400000. Used directly as a mask, 22 (binary 10110) would test bits 1, 2 and 4, the first two
// being TTY_IO_ERROR and TTY_OTHER_CLOSED.
#define TTY_LDISC_HALTED 22

// tty_driver.flags.
#define TTY_DRIVER_INSTALLED 0x0001
// Unlike the line flags above, these are masks with one bit each, so they are combined with | and
// tested with &: REAL_RAW with DYNAMIC_DEV is 0x0004 | 0x0008 = 0x000C.
#define TTY_DRIVER_RESET_TERMIOS 0x0002
#define TTY_DRIVER_REAL_RAW 0x0004
#define TTY_DRIVER_DYNAMIC_DEV 0x0008
#define TTY_DRIVER_DEVPTS_MEM 0x0010
#define TTY_DRIVER_HARDWARE_BREAK 0x0020
#define TTY_DRIVER_DYNAMIC_ALLOC 0x0040
#define TTY_DRIVER_UNNUMBERED_NODE 0x0080

// tty_driver.type and subtype.
#define TTY_DRIVER_TYPE_SYSTEM 0x0001
#define TTY_DRIVER_TYPE_CONSOLE 0x0002
#define TTY_DRIVER_TYPE_SERIAL 0x0003
#define TTY_DRIVER_TYPE_PTY 0x0004
// A subtype means something only together with its type, because the values repeat: 1 is
// SYSTEM_TYPE_TTY, SERIAL_TYPE_NORMAL and PTY_TYPE_MASTER alike. Compare the type first.
#define SYSTEM_TYPE_TTY 0x0001
#define SYSTEM_TYPE_CONSOLE 0x0002
#define SYSTEM_TYPE_SYSCONS 0x0003
#define SYSTEM_TYPE_SYSPTMX 0x0004
#define SERIAL_TYPE_NORMAL 1
#define PTY_TYPE_MASTER 0x0001
#define PTY_TYPE_SLAVE 0x0002

// tty_port.flags bit numbers.
#define ASYNCB_HUP_NOTIFY 0
#define ASYNCB_SUSPENDED 30
#define ASYNCB_INITIALIZED 31
#define ASYNCB_NORMAL_ACTIVE 29
#define ASYNCB_CLOSING 27
#define ASYNCB_CTS_FLOW 26
#define ASYNCB_CHECK_CD 25
// The shift is done on an unsigned 1 because bit 31 is the sign bit of an int. The mask is
// 0x80000000, and it widens to the unsigned long of tty_port.flags without setting the upper bits.
#define ASYNC_INITIALIZED (1U << ASYNCB_INITIALIZED)
#define ASYNC_NORMAL_ACTIVE (1U << ASYNCB_NORMAL_ACTIVE)
#define ASYNC_CTS_FLOW (1U << ASYNCB_CTS_FLOW)
#define ASYNC_CHECK_CD (1U << ASYNCB_CHECK_CD)
#define ASYNC_SUSPENDED (1U << ASYNCB_SUSPENDED)
#define ASYNC_CLOSING_WAIT_NONE 65535
// Zero stands for the unlimited wait and 65535 for none, so a wait value left at zero does not
// mean that waiting is skipped.
#define ASYNC_CLOSING_WAIT_INF 0

struct tty_struct;
struct tty_driver;
struct tty_port;
struct pid;
struct module;
struct seq_file;
struct cdev;
struct device;
struct attribute_group;
struct class_;
struct proc_dir_entry;
struct seq_operations;

// ---- line disciplines ----------------------------------------------------------------------------

struct tty_ldisc_ops {
	int magic;
	const char *name;
	int num;
	int flags;
	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	void (*flush_buffer)(struct tty_struct *tty);
	// The buffer is a user-space address here, so it must be filled through the user copy
	// routines, which can fault and sleep. The buffer of write below carries no __user mark: it is
	// kernel memory that the caller has already filled.
	ssize_t (*read)(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
	int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
	int (*hangup)(struct tty_struct *tty);
	void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
	void (*write_wakeup)(struct tty_struct *tty);
	void (*dcd_change)(struct tty_struct *tty, unsigned int status);
	void (*fasync)(struct tty_struct *tty, int on);
	// Takes the same input as receive_buf but returns an int, so a discipline can tell the caller
	// how many characters it took. receive_buf has no way to report that some were left over.
	int (*receive_buf2)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
	struct module *owner;
	// A plain int and not an atomic, so whoever changes it must hold a lock shared by all who do.
	int refcount;
};
#define TTY_LDISC_MAGIC 0x5403

// Ties one line to the operations of its discipline. The operations are held by pointer, so many
// lines can share one table while each has its own tty_ldisc.
struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	struct tty_struct *tty;
};

// The discipline semaphore: readers are the users of the current discipline, the writer is a
// switch or a hang-up, which waits only a bounded time so that a stuck reader cannot block it.
struct ld_semaphore {
	// The three counters below are plain ints, so testing them and changing them must happen under
	// a single hold of this lock. Otherwise a reader and a writer could both find the semaphore
	// free and enter together.
	spinlock_t lock;
	int readers;
	int writer;
	int write_waiters;
	wait_queue_head_t wait;
};

// ---- flip buffers --------------------------------------------------------------------------------

struct tty_buffer {
	// The data array at the end adds nothing to sizeof, so an allocation must add room for both
	// halves: n characters need 2n bytes beyond the header, for example 512 bytes for 256
	// characters.
	struct tty_buffer *next;
	int used;
	int size;
	int commit;
	int read;
	int flags;
	// Characters in the first half of data, their flag bytes in the second.
	unsigned long data[0];
};

struct tty_bufhead {
	struct tty_buffer *head;
	// The work item lives inside the port, so it must be neither queued nor running when the
	// port's memory goes. tty_buffer_cancel_work and tty_buffer_flush_work are the calls that deal
	// with it.
	struct work_struct work;
	// A mutex can sleep, so code that runs in interrupt context cannot take this one; the spinlock
	// that follows has no such limit.
	struct mutex lock;
	spinlock_t spin;
	atomic_t priority;
	// A buffer held by value, with no space for characters because its data array has length zero.
	// It is part of the port's own memory, so code that frees the buffers of the list must leave
	// this one out.
	struct tty_buffer sentinel;
	struct tty_buffer *tail;
	// Atomic, so the count can go up and down without a lock. A check against mem_limit followed
	// by an addition is still two steps, not one.
	atomic_t mem_used;
	int mem_limit;
};

// ---- ports ---------------------------------------------------------------------------------------

struct tty_port_operations {
	int (*carrier_raised)(struct tty_port *port);
	void (*dtr_rts)(struct tty_port *port, int raise);
	void (*shutdown)(struct tty_port *port);
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	void (*destruct)(struct tty_port *port);
};

struct tty_port {
	struct tty_bufhead buf;
	struct tty_struct *tty;
	struct tty_struct *itty;
	const struct tty_port_operations *ops;
	spinlock_t lock;
	int blocked_open;
	int count;
	wait_queue_head_t open_wait;
	wait_queue_head_t close_wait;
	wait_queue_head_t delta_msr_wait;
	unsigned long flags;
	// Both bits share one byte, and storing one rewrites the other with the value read before.
	// Writers of either bit therefore need the same protection, or one change can be lost.
	unsigned char console : 1, low_latency : 1;
	struct mutex mutex;
	struct mutex buf_mutex;
	unsigned char *xmit_buf;
	unsigned int close_delay;
	unsigned int closing_wait;
	int drain_delay;
	// Counts the holders of the port through tty_port_get and tty_port_put. The flip buffer head,
	// the wait queues and the locks are embedded above, so they live exactly as long as the port
	// and must not be used after the last put.
	struct kref kref;
};

// ---- drivers and lines ---------------------------------------------------------------------------

struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};

struct tty_operations {
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct inode *inode, int idx);
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	void (*shutdown)(struct tty_struct *tty);
	void (*cleanup)(struct tty_struct *tty);
	// Returns an int because a driver may take fewer than count characters. The caller has to
	// offer the rest again, starting at buf plus the result.
	int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
	int (*put_char)(struct tty_struct *tty, unsigned char ch);
	void (*flush_chars)(struct tty_struct *tty);
	int (*write_room)(struct tty_struct *tty);
	int (*chars_in_buffer)(struct tty_struct *tty);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	// Only the former modes are passed, as the new ones are already in tty->termios. Comparing the
	// two shows the driver what has to change in the hardware.
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	void (*set_ldisc)(struct tty_struct *tty);
	// The timeout is an int, while tty_wait_until_sent takes a long. A value such as LONG_MAX must
	// not be passed straight through on a 64-bit machine, since it would narrow to -1.
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, char ch);
	int (*tiocmget)(struct tty_struct *tty);
	// Two masks instead of one new value, so that modem lines named in neither keep their state
	// and no earlier read is needed.
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*set_termiox)(struct tty_struct *tty, struct termiox *tnew);
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	const struct file_operations *proc_fops;
};

struct tty_driver {
	int magic;
	struct kref kref;
	struct cdev **cdevs;
	struct module *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	int major;
	int minor_start;
	unsigned int num;
	short type;
	short subtype;
	struct ktermios init_termios;
	unsigned long flags;
	struct proc_dir_entry *proc_entry;
	struct tty_driver *other;
	// This table and the two after it are arrays of pointers with one slot for each line, so an
	// index must be below num before it is used. A slot may be null while its line has nothing
	// there.
	struct tty_struct **ttys;
	struct tty_port **ports;
	struct ktermios **termios;
	void *driver_state;
	const struct tty_operations *ops;
	struct list_head tty_drivers;
};

struct tty_struct {
	int magic;
	// Keeps the structure's memory alive for anyone holding a pointer. It is separate from count
	// further down: a holder of a reference need not have the line open, so a live pointer is no
	// sign of a usable line.
	struct kref kref;
	// The line's device in the terminal class, with a reference; null when it has none.
	struct device *dev;
	struct tty_driver *driver;
	const struct tty_operations *ops;
	int index;
	struct ld_semaphore ldisc_sem;
	// Replaced when the discipline is switched, under the write side of ldisc_sem. Users get it
	// through tty_ldisc_ref or tty_ldisc_ref_wait and give it back with tty_ldisc_deref, since a
	// pointer read without that may go stale at once.
	struct tty_ldisc *ldisc;
	struct mutex atomic_write_lock;
	struct mutex legacy_mutex;
	struct mutex throttle_mutex;
	// Guards the modes: many readers may look at termios together, while a change excludes them.
	// Being a sleeping lock, it cannot be taken from interrupt context.
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	spinlock_t ctrl_lock;
	spinlock_t flow_lock;
	struct ktermios termios, termios_locked;
	struct termiox *termiox;
	// Holds at most 63 characters and the closing NUL.
	char name[64];
	struct pid *pgrp;
	struct pid *session;
	unsigned long flags;
	int count;
	struct winsize winsize;
	// The two bits share one word, so setting one also writes back the other. Code that changes
	// either must hold the same lock, or a stop and a start made at the same time could undo each
	// other.
	unsigned long stopped : 1, flow_stopped : 1;
	int hw_stopped;
	unsigned char ctrl_status;
	unsigned char packet : 1;
	unsigned int receive_room;
	int flow_change;
	struct tty_struct *link;
	struct fasync_struct *fasync;
	int alt_speed;
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	struct work_struct hangup_work;
	// Private to the line discipline, while driver_data after it belongs to the driver. The two
	// are separate because both sides work on the same line at once and neither may overwrite the
	// other's pointer.
	void *disc_data;
	void *driver_data;
	// Heads a list of tty_file_private records, linked through their list member, one for each
	// open file added to the line.
	struct list_head tty_files;
	int closing;
	unsigned char *write_buf;
	int write_cnt;
	struct work_struct SAK_work;
	struct tty_port *port;
};

// What file->private_data points to for an open terminal: this record and not the tty_struct
// itself. The extra step lets one line be open through many files, each with its own link in the
// line's tty_files list. Use file_tty to get from a file to its line.
struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;
};

#define TTY_WRITE_FLUSH(tty) tty_write_flush((tty))

// Mode accessors.
#define _I_FLAG(tty, f) ((tty)->termios.c_iflag & (f))
// These accessors yield the masked bits, not 0 or 1, so a single-bit mode should be tested for
// nonzero and never compared with 1. They read termios directly and take no lock, so a caller that
// needs several modes to agree must hold termios_rwsem.
#define _O_FLAG(tty, f) ((tty)->termios.c_oflag & (f))
#define _C_FLAG(tty, f) ((tty)->termios.c_cflag & (f))
#define _L_FLAG(tty, f) ((tty)->termios.c_lflag & (f))
// Expands to the array element itself, so it can be assigned as well as read. The same holds for
// the other control character macros below.
#define INTR_CHAR(tty) ((tty)->termios.c_cc[VINTR])
#define QUIT_CHAR(tty) ((tty)->termios.c_cc[VQUIT])
#define ERASE_CHAR(tty) ((tty)->termios.c_cc[VERASE])
#define KILL_CHAR(tty) ((tty)->termios.c_cc[VKILL])
#define EOF_CHAR(tty) ((tty)->termios.c_cc[VEOF])
// Counted in tenths of a second when canonical mode is off, so 5 means half a second. It works
// together with MIN_CHAR: with both at 0 a read returns at once with whatever is there.
#define TIME_CHAR(tty) ((tty)->termios.c_cc[VTIME])
#define MIN_CHAR(tty) ((tty)->termios.c_cc[VMIN])
#define START_CHAR(tty) ((tty)->termios.c_cc[VSTART])
#define STOP_CHAR(tty) ((tty)->termios.c_cc[VSTOP])
#define SUSP_CHAR(tty) ((tty)->termios.c_cc[VSUSP])
#define EOL_CHAR(tty) ((tty)->termios.c_cc[VEOL])
#define REPRINT_CHAR(tty) ((tty)->termios.c_cc[VREPRINT])
#define DISCARD_CHAR(tty) ((tty)->termios.c_cc[VDISCARD])
#define WERASE_CHAR(tty) ((tty)->termios.c_cc[VWERASE])
#define LNEXT_CHAR(tty) ((tty)->termios.c_cc[VLNEXT])
#define EOL2_CHAR(tty) ((tty)->termios.c_cc[VEOL2])
#define I_IGNBRK(tty) _I_FLAG((tty), IGNBRK)
#define I_BRKINT(tty) _I_FLAG((tty), BRKINT)
#define I_IGNPAR(tty) _I_FLAG((tty), IGNPAR)
#define I_PARMRK(tty) _I_FLAG((tty), PARMRK)
#define I_INPCK(tty) _I_FLAG((tty), INPCK)
#define I_ISTRIP(tty) _I_FLAG((tty), ISTRIP)
#define I_INLCR(tty) _I_FLAG((tty), INLCR)
#define I_IGNCR(tty) _I_FLAG((tty), IGNCR)
#define I_ICRNL(tty) _I_FLAG((tty), ICRNL)
#define I_IUCLC(tty) _I_FLAG((tty), IUCLC)
#define I_IXON(tty) _I_FLAG((tty), IXON)
#define I_IXANY(tty) _I_FLAG((tty), IXANY)
#define I_IXOFF(tty) _I_FLAG((tty), IXOFF)
#define I_IMAXBEL(tty) _I_FLAG((tty), IMAXBEL)
#define I_IUTF8(tty) _I_FLAG((tty), IUTF8)
#define O_OPOST(tty) _O_FLAG((tty), OPOST)
#define O_OLCUC(tty) _O_FLAG((tty), OLCUC)
#define O_ONLCR(tty) _O_FLAG((tty), ONLCR)
#define O_OCRNL(tty) _O_FLAG((tty), OCRNL)
#define O_ONOCR(tty) _O_FLAG((tty), ONOCR)
#define O_ONLRET(tty) _O_FLAG((tty), ONLRET)
#define O_TABDLY(tty) _O_FLAG((tty), TABDLY)
// Gives the coded speed bits, to be compared with constants such as B9600. It is not a rate in
// bits per second; tty_get_baud_rate is the call for that.
#define C_BAUD(tty) _C_FLAG((tty), CBAUD)
// A field of several bits, to be compared with CS5 to CS8. CS5 is 0 on Linux, so a plain truth
// test would take a line set to five bits for one with no size set.
#define C_CSIZE(tty) _C_FLAG((tty), CSIZE)
#define C_CREAD(tty) _C_FLAG((tty), CREAD)
#define C_PARENB(tty) _C_FLAG((tty), PARENB)
#define C_HUPCL(tty) _C_FLAG((tty), HUPCL)
#define C_CLOCAL(tty) _C_FLAG((tty), CLOCAL)
#define C_CRTSCTS(tty) _C_FLAG((tty), CRTSCTS)
#define L_ISIG(tty) _L_FLAG((tty), ISIG)
#define L_ICANON(tty) _L_FLAG((tty), ICANON)
#define L_XCASE(tty) _L_FLAG((tty), XCASE)
#define L_ECHO(tty) _L_FLAG((tty), ECHO)
#define L_ECHOE(tty) _L_FLAG((tty), ECHOE)
#define L_ECHOK(tty) _L_FLAG((tty), ECHOK)
#define L_ECHONL(tty) _L_FLAG((tty), ECHONL)
#define L_NOFLSH(tty) _L_FLAG((tty), NOFLSH)
#define L_TOSTOP(tty) _L_FLAG((tty), TOSTOP)
#define L_ECHOCTL(tty) _L_FLAG((tty), ECHOCTL)
#define L_ECHOPRT(tty) _L_FLAG((tty), ECHOPRT)
#define L_ECHOKE(tty) _L_FLAG((tty), ECHOKE)
#define L_FLUSHO(tty) _L_FLAG((tty), FLUSHO)
#define L_PENDIN(tty) _L_FLAG((tty), PENDIN)
#define L_IEXTEN(tty) _L_FLAG((tty), IEXTEN)
#define L_EXTPROC(tty) _L_FLAG((tty), EXTPROC)

extern "C" {
extern struct ktermios tty_std_termios;
extern struct mutex tty_mutex;
extern spinlock_t tty_files_lock;
extern struct list_head tty_drivers;
extern const struct file_operations console_fops;
extern const struct file_operations tty_fops;
extern struct tty_ldisc_ops tty_ldisc_N_TTY;
extern const struct seq_operations tty_ldiscs_seq_ops;

// /proc/tty: the driver list, the disciplines, and a driver's own file under tty/driver.
void proc_tty_init(void);
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

// Drivers and lines.
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
void put_tty_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *parent);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *parent,
					void *drvdata, const struct attribute_group **groups);
void tty_unregister_device(struct tty_driver *driver, unsigned index);
// The class of every terminal device ("tty"); null before start-up makes it.
extern struct class_ *tty_class;
// The call is given no length for p, so the caller must supply a buffer large enough for the whole
// name, such as the 64 bytes of tty_struct.name.
void tty_line_name(struct tty_driver *driver, int index, char *p);
const char *tty_name(const struct tty_struct *tty);
dev_t tty_devnum(struct tty_struct *tty);
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void free_tty_struct(struct tty_struct *tty);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
int tty_init_termios(struct tty_struct *tty);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void release_tty(struct tty_struct *tty, int idx);
void tty_free_termios(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
void tty_lock(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
// Allocation is split from tty_add_file because only this step can report failure. It is done
// first, while an open can still be given up easily; adding the file to the line returns void.
// tty_free_file releases a record that was allocated.
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);

// File operations, hang-up and flow.
void tty_default_fops(struct file_operations *fops);
int tty_hung_up_p(struct file *filp);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_self(void);
void tty_vhangup_session(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);
int tty_send_xchar(struct tty_struct *tty, char ch);
void tty_write_message(struct tty_struct *tty, char *msg);
void do_SAK(struct tty_struct *tty);

// Sessions and job control.
int tty_check_change(struct tty_struct *tty);
int __tty_check_change(struct tty_struct *tty, int sig);
struct pid *tty_get_pgrp(struct tty_struct *tty);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
struct tty_struct *get_current_tty(void);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
void disassociate_ctty(int on_exit);
void no_tty(void);
void __proc_set_tty(struct tty_struct *tty);
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

// Modes.
speed_t tty_termios_baud_rate(struct ktermios *termios);
speed_t tty_termios_input_baud_rate(struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
speed_t tty_get_baud_rate(struct tty_struct *tty);
void tty_termios_copy_hw(struct ktermios *newt, struct ktermios *old);
int tty_termios_hw_change(struct ktermios *a, struct ktermios *b);
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
int tty_chars_in_buffer(struct tty_struct *tty);
int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);

// Line disciplines.
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);
// May sleep until a switch of discipline is over, so it is for process context. tty_ldisc_ref does
// not wait and can return null, which its callers must check. A reference from either must go back
// through tty_ldisc_deref, because the next switch waits for it.
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
int tty_set_ldisc(struct tty_struct *tty, int disc);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_release(struct tty_struct *tty);
void tty_ldisc_hangup(struct tty_struct *tty);
int tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
void tty_ldisc_flush(struct tty_struct *tty);
void tty_ldisc_begin(void);
void n_tty_init(void);
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);
void ldsem_init(struct ld_semaphore *sem);
// The wait is bounded, so the result must be checked: after a failed attempt the semaphore is not
// held, and calling ldsem_up_read would spoil the reader count. The same goes for ldsem_down_write
// and ldsem_up_write.
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);

// Flip buffers.
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
int tty_buffer_request_room(struct tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag,
				      size_t size);
// Takes one flag byte for each character, so flags must have size entries. The fixed_flag form
// above uses a single flag for the whole run.
int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars,
				 const char *flags, size_t size);
int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag);
// Inserting only stores characters in the port's buffer; this call hands them on towards the
// discipline. A driver can therefore insert a whole batch and push once at the end.
void tty_flip_buffer_push(struct tty_port *port);
void tty_schedule_flip(struct tty_port *port);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
void tty_buffer_set_lock_subclass(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
// Passes back through chars a pointer into the buffer itself, which saves a copy. The result may
// be smaller than size, and the caller must fill exactly that many characters before it pushes
// them.
int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size);
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, char *f, int count);

// Ports.
void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
struct tty_port *tty_port_get(struct tty_port *port);
// The line can be hung up and detached from its port at any time, so the result may be null. When
// it is not, it carries a reference that the caller drops with tty_kref_put.
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_hangup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(struct tty_port *port);
int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
// The result tells the caller whether to go on: only after a nonzero one does it shut the hardware
// down and finish with tty_port_close_end.
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);

}

// Passes on the result of __tty_alloc_driver unchanged, so failure is an error pointer to be
// tested with IS_ERR; a null check would miss it. The owner is null, so the driver is tied to no
// module.
static inline struct tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
	return __tty_alloc_driver(lines, nullptr, flags);
}
// For callers that expect null on failure, the opposite convention to tty_alloc_driver. The error
// code is lost on the way, and the driver starts with no flags.
static inline struct tty_driver *alloc_tty_driver(unsigned int lines)
{
	struct tty_driver *d = __tty_alloc_driver(lines, nullptr, 0);
	return IS_ERR(d) ? nullptr : d;
}
// Accepts null and returns its argument, so it can be used directly in an assignment. The caller
// must already hold a reference, or a lock that keeps one alive, because a count that has reached
// zero cannot be revived.
static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}
// Says that somebody holds the write lock, not that the caller does, and the answer may be out of
// date as soon as it is returned. It suits a hint and cannot replace taking the lock.
static inline bool tty_is_writelocked(struct tty_struct *tty)
{
	return mutex_is_locked(&tty->atomic_write_lock);
}
// Casts private_data without any check, so it is only for files that have been given their
// tty_file_private; on a null private_data it would fault.
static inline struct tty_struct *file_tty(struct file *file)
{
	return ((struct tty_file_private *)file->private_data)->tty;
}
// Marks the whole run as TTY_NORMAL and drops the count that the called function returns. A driver
// that must know how many characters were stored should call the fixed_flag form itself.
static inline void tty_insert_flip_string(struct tty_port *port, const unsigned char *chars, size_t size)
{
	tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
