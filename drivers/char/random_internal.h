// The entropy pools' insides, shared with their in-kernel tests.
#pragma once
#include <norvo/types.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/wait.h>
#include <norvo/percpu.h>

#define INPUT_POOL_WORDS 128
#define OUTPUT_POOL_WORDS 32
#define EXTRACT_SIZE 10
// Estimates are counted in eighths of a bit.
#define ENTROPY_SHIFT 3
#define ENTROPY_BITS(r) ((r)->entropy_count >> ENTROPY_SHIFT)

struct poolinfo {
	int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
	int tap1, tap2, tap3, tap4, tap5;
};

struct entropy_store {
	const struct poolinfo *poolinfo;
	u32 *pool;
	const char *name;
	struct entropy_store *pull;
	struct work_struct push_work;
	unsigned long last_pulled;
	spinlock_t lock;
	unsigned short add_ptr;
	unsigned short input_rotate;
	int entropy_count;
	int entropy_total;
	unsigned int initialized : 1;
	unsigned int limit : 1;
	unsigned int last_data_init : 1;
	u8 last_data[EXTRACT_SIZE];
};

// What one CPU's interrupts gather between spills into a main pool; touched only by that CPU's
// hard interrupts.
struct fast_pool {
	u32 pool[4];
	unsigned long last;
	unsigned short reg_idx;
	unsigned char count;
};

struct file;
struct ctl_table;
struct file_operations;
struct poll_table_struct;

extern "C" {
extern const struct poolinfo poolinfo_table[2];
extern struct entropy_store input_pool, blocking_pool, nonblocking_pool;
extern int random_read_wakeup_bits, random_write_wakeup_bits, random_min_urandom_seed;
// Writers waiting for the input pool's estimate to fall.
extern wait_queue_head_t random_write_wait;
DECLARE_PER_CPU(struct fast_pool, irq_randomness);

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void __mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void credit_entropy_bits(struct entropy_store *r, int nbits);
void credit_entropy_bits_safe(struct entropy_store *r, int nbits);
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved);
void extract_buf(struct entropy_store *r, u8 *out);
void xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
size_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved);

// The devices /dev/random and /dev/urandom; the memory-device table opens them.
extern const struct file_operations random_fops, urandom_fops;
ssize_t random_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos);
ssize_t urandom_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos);
ssize_t random_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos);
unsigned int random_poll(struct file *file, struct poll_table_struct *wait);
long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg);
int proc_do_uuid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		 loff_t *ppos);
int proc_do_entropy(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		    loff_t *ppos);
}
