// The kernel's random-number generator: an input pool that unpredictable events are mixed into,
// and two output pools reseeded from it. The blocking pool, behind /dev/random, never hands out
// more than its entropy estimate; the nonblocking pool, behind /dev/urandom, getrandom and every
// caller in the kernel, always answers. Output is the SHA-1 of a whole pool, fed back into the
// pool and folded in half, so that what was handed out cannot be used to rebuild the pool.
//
// Estimates are kept in eighths of a bit and changed by compare-and-exchange, without the pool's
// lock: crediting and debiting race with each other on several CPUs, and the loser retries.
#include <norvo/kernel.h>
#include <norvo/export.h>
#include <norvo/string.h>
#include <norvo/random.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/workqueue.h>
#include <norvo/jiffies.h>
#include <norvo/timekeeping.h>
#include <norvo/utsname.h>
#include <norvo/cryptohash.h>
#include <norvo/fips.h>
#include <norvo/percpu.h>
#include <norvo/sched.h>
#include <norvo/uaccess.h>
#include <norvo/capability.h>
#include <norvo/fs.h>
#include <norvo/fcntl.h>
#include <norvo/poll.h>
#include <norvo/signal_types.h>
#include <norvo/sysctl.h>
#include <norvo/syscalls.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/mm.h>
#include <norvo/bug.h>
#include <norvo/slab.h>
#include <norvo/irqflags.h>
#include <norvo/kthread.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include "random_internal.h"

// The largest request each device serves in one read.
#define SEC_XFER_SIZE 512
#define URANDOM_MAX_READ (INT_MAX >> (ENTROPY_SHIFT + 3))

int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 28 * OUTPUT_POOL_WORDS;
int random_min_urandom_seed = 60;

constexpr struct poolinfo poolinfo_table[2] = {
	{ 12, 128, 512, 4096, 4096 << ENTROPY_SHIFT, 104, 76, 51, 25, 1 },
	{ 10, 32, 128, 1024, 1024 << ENTROPY_SHIFT, 26, 19, 14, 7, 1 },
};

static const u32 twist_table[8] = { 0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
				    0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278 };

static void push_to_pool(struct work_struct *work);

static u32 input_pool_data[INPUT_POOL_WORDS];
static u32 blocking_pool_data[OUTPUT_POOL_WORDS];
static u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

// Everything else starts at zero: empty pool, no estimate, not initialised.
#define ENTROPY_STORE_INIT(store, row, words, nm, from, work, lim)                            \
	{ .poolinfo = &poolinfo_table[row], .pool = words, .name = nm, .pull = from,          \
	  .push_work = work, .last_pulled = 0, .lock = __SPIN_LOCK_UNLOCKED(store.lock),      \
	  .add_ptr = 0, .input_rotate = 0, .entropy_count = 0, .entropy_total = 0,             \
	  .initialized = 0, .limit = lim, .last_data_init = 0, .last_data = {} }

// The input pool pushes nothing; the output pools are pushed to from it.
struct entropy_store input_pool =
	ENTROPY_STORE_INIT(input_pool, 0, input_pool_data, "input", NULL, {}, 1);
struct entropy_store blocking_pool =
	ENTROPY_STORE_INIT(blocking_pool, 1, blocking_pool_data, "blocking", &input_pool,
			   __WORK_INITIALIZER(blocking_pool.push_work, push_to_pool), 1);
struct entropy_store nonblocking_pool =
	ENTROPY_STORE_INIT(nonblocking_pool, 1, nonblocking_pool_data, "nonblocking", &input_pool,
			   __WORK_INITIALIZER(nonblocking_pool.push_work, push_to_pool), 0);

static DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
static DECLARE_WAIT_QUEUE_HEAD(urandom_init_wait);
// Files of either device that asked for SIGIO.
static struct fasync_struct *fasync;

// The output pool that a push went to last: pushes alternate between the two.
static struct entropy_store *last_pushed_pool = &blocking_pool;

// ---- hardware random instructions ---------------------------------------------------------------

// RDRAND may run dry for a moment under load, so it gets a few tries.
static bool arch_get_random_int(u32 *v)
{
	if (!boot_cpu_has(X86_FEATURE_RDRAND))
		return false;
	for (int tries = 0; tries < 10; tries++) {
		bool ok;
		// The carry flag straight to the branch: no byte of it set and tested.
		asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

static bool arch_get_random_seed_int(u32 *v)
{
	bool ok;

	if (!boot_cpu_has(X86_FEATURE_RDSEED))
		return false;
	asm volatile("rdseed %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

// ---- mixing -------------------------------------------------------------------------------------

// A twisted generalised feedback shift register over the pool's words: every input byte touches
// six words, so a byte's influence spreads over the whole pool after a few rounds. The cursor
// steps down one word per byte; word t of a tap is (cursor + tap) mod the pool's size.
//
// The mixers below take the input as end[k], k counting up from -nbytes to 0, so that one
// increment both steps the input and says when it is used up; and they keep the rotation
// unmasked, since the processor takes a rotation count in cl mod 32: it is masked only when it
// is stored back.

// The mix is nothing but words loaded and xored in. Tuned for the i686, the compiler splits each
// into a load and a register xor, two instructions where the processor takes one, and given the
// words' addresses as expressions it keeps some of them in registers it does not have; so the
// xor from memory is written out, at a constant displacement from one base. The memory clobber
// orders it after the stores to the pool before it.
template <long d>
static __always_inline u32 xor_word(u32 w, const u32 *base)
{
	asm("xorl %c2(%1), %0" : "+r"(w) : "r"(base), "i"(d * 4) : "memory");
	return w;
}

static __always_inline u32 rol_cl(u32 w, unsigned int rot)
{
	asm("roll %%cl, %0" : "+r"(w) : "c"(rot) : "cc");
	return w;
}

// The sign extension is part of the mixing. Written out, the compiler otherwise loads the byte
// as unsigned and extends it in a second step where paths of the unrolled mixer meet.
static __always_inline u32 load_byte(const signed char *p)
{
	u32 v;

	asm("movsbl %1, %0" : "=r"(v) : "m"(*p));
	return v;
}

// One input byte, sign-extended (0xff goes in as 0xffffffff) and rotated, into the word at
// base[d], each tap's word at base[d + o]: with the offsets constants, one memory operand per
// tap.
template <long d, long o1, long o2, long o3, long o4, long o5>
static __always_inline void mix_one(u32 *base, const signed char *byte, unsigned int rot)
{
	u32 w = rol_cl(load_byte(byte), rot);

	w = xor_word<d>(w, base);
	w = xor_word<d + o1>(w, base);
	w = xor_word<d + o2>(w, base);
	w = xor_word<d + o3>(w, base);
	w = xor_word<d + o4>(w, base);
	w = xor_word<d + o5>(w, base);
	base[d] = (w >> 3) ^ twist_table[w & 7];
}

// The offset from cursor i to its tap's word, for a cursor whose taps' wraps are `wrap` (tap k
// wraps when bit k - 1 is set).
template <unsigned long words, unsigned long tap, unsigned int bit>
constexpr long tap_offset(unsigned int wrap)
{
	return (long)tap - ((wrap & bit) ? (long)words : 0);
}

// The taps fall as their index grows, so tap k wraps for cursors from words - tap k up.
template <unsigned long words, unsigned long tap1, unsigned long tap2, unsigned long tap3,
	  unsigned long tap4, unsigned long tap5>
constexpr unsigned int tap_wraps(unsigned long i)
{
	return (i + tap1 >= words ? 1 : 0) | (i + tap2 >= words ? 2 : 0) |
	       (i + tap3 >= words ? 4 : 0) | (i + tap4 >= words ? 8 : 0) |
	       (i + tap5 >= words ? 16 : 0);
}

#define MIX_GEOMETRY_PARAMS                                                                      \
	unsigned long words, unsigned long tap1, unsigned long tap2, unsigned long tap3,         \
		unsigned long tap4, unsigned long tap5
#define MIX_GEOMETRY words, tap1, tap2, tap3, tap4, tap5
#define MIX_OFFSETS(wrap)                                                                        \
	tap_offset<words, tap1, 1>(wrap), tap_offset<words, tap2, 2>(wrap),                      \
		tap_offset<words, tap3, 4>(wrap), tap_offset<words, tap4, 8>(wrap),              \
		tap_offset<words, tap5, 16>(wrap)

// The small pool, every cursor position written out: each position's taps are constants and its
// step a fixed piece of straight code, entered at the cursor's position. The 32 positions take
// under 2 KB of code, and the bytes of an extraction's feedback then cost no branch but the one
// that ends the input.
template <MIX_GEOMETRY_PARAMS, unsigned long p>
static __always_inline void mix_at(u32 *pool, const signed char *end, long k, unsigned int rot)
{
	constexpr unsigned int wrap = tap_wraps<MIX_GEOMETRY>(p);

	mix_one<(long)p, MIX_OFFSETS(wrap)>(pool, &end[k], rot);
}

#define MIX_AT(p)                                                                                \
	case p:                                                                                  \
		mix_at<MIX_GEOMETRY, p>(pool, end, k, rot);                                      \
		rot += 7;                                                                        \
		if (!++k)                                                                        \
			goto out;                                                                \
		[[fallthrough]]
#define MIX_AT4(p) MIX_AT(p); MIX_AT(p - 1); MIX_AT(p - 2); MIX_AT(p - 3)

template <MIX_GEOMETRY_PARAMS>
static __always_inline void mix_words_unrolled_in(struct entropy_store *r,
						  const signed char *bytes, int nbytes)
{
	static_assert(words == 32, "the positions below are those of a 32-word pool");
	u32 *const pool = r->pool;
	const signed char *const end = bytes + nbytes;
	long k = -(long)nbytes;
	unsigned int rot = r->input_rotate;
	const unsigned long ptr = r->add_ptr;
	unsigned long pos = (ptr - 1) & (words - 1);

	if (nbytes <= 0)
		return;
	// One step down per byte.
	r->add_ptr = (unsigned short)((ptr - (unsigned long)nbytes) & (words - 1));
	for (;;) {
		switch (pos) {
			MIX_AT4(31);
			MIX_AT4(27);
			MIX_AT4(23);
			MIX_AT4(19);
			MIX_AT4(15);
			MIX_AT4(11);
			MIX_AT4(7);
			MIX_AT(3);
			MIX_AT(2);
			MIX_AT(1);
		case 0:
			// The wider rotation step when the cursor reaches the bottom.
			mix_at<MIX_GEOMETRY, 0>(pool, end, k, rot);
			rot += 14;
			if (!++k)
				goto out;
			break;
		default:
			__builtin_unreachable();
		}
		pos = words - 1;
	}
out:
	r->input_rotate = (unsigned short)(rot & 31);
}

#undef MIX_AT4
#undef MIX_AT

template <MIX_GEOMETRY_PARAMS>
static void mix_words_unrolled(struct entropy_store *r, const signed char *bytes, int nbytes)
{
	mix_words_unrolled_in<MIX_GEOMETRY>(r, bytes, nbytes);
}

// The large pool, a loop for each run of cursor positions over which no tap crosses the pool's
// end: within a run the offsets are constants. mix_run takes the n bytes before `in_end` into
// the positions from i down (position 0 is never in a run: the rotation steps wider there).
template <MIX_GEOMETRY_PARAMS, unsigned int wrap>
static __always_inline void mix_run(u32 *pool, unsigned long i, const signed char *in_end,
				    long n, unsigned int *rotp)
{
	u32 *w = pool + i;
	unsigned int rot = *rotp;
	long j = -n;

	do {
		mix_one<0, MIX_OFFSETS(wrap)>(w, &in_end[j], rot);
		rot += 7;
		w--;
		// Left to itself the compiler trades the index for a moving pointer and a compare
		// with the run's end: one instruction more per byte.
		asm("" : "+r"(j));
	} while (++j);
	*rotp = rot;
}

// The run of each cursor position, looked up where the mixer starts.
template <MIX_GEOMETRY_PARAMS>
struct mix_runs_table {
	u8 run[words];

	constexpr mix_runs_table() : run()
	{
		run[0] = 32;
		for (unsigned long i = 1; i < words; i++)
			run[i] = (u8)tap_wraps<MIX_GEOMETRY>(i);
	}
};

template <MIX_GEOMETRY_PARAMS>
constexpr mix_runs_table<MIX_GEOMETRY> run_of;

// A run from i down to `stop` for as many bytes as are left of both, then on to the next run.
#define MIX_RUN(wrap, stop)                                                                      \
	case wrap: {                                                                             \
		long n = min((long)(i - (stop) + 1), -k);                                         \
                                                                                                 \
		k += n;                                                                          \
		mix_run<MIX_GEOMETRY, wrap>(pool, i, end + k, n, &rot);                          \
		if (!k)                                                                          \
			goto out;                                                                \
		i = (stop) - 1;                                                                  \
	}                                                                                        \
		[[fallthrough]]

template <MIX_GEOMETRY_PARAMS>
static __always_inline void mix_words_runs_in(struct entropy_store *r, const signed char *bytes,
					      int nbytes)
{
	// Every run holds a position at least, and none reaches position 0.
	static_assert(tap1 > tap2 && tap2 > tap3 && tap3 > tap4 && tap4 > tap5 && tap5 >= 1);
	static_assert(tap1 + 1 < words);
	u32 *const pool = r->pool;
	const signed char *const end = bytes + nbytes;
	long k = -(long)nbytes;
	unsigned int rot = r->input_rotate;
	const unsigned long ptr = r->add_ptr;
	unsigned long i = (ptr - 1) & (words - 1);

	if (nbytes <= 0)
		return;
	r->add_ptr = (unsigned short)((ptr - (unsigned long)nbytes) & (words - 1));
	// Runs are named for their wraps; position 0 has its own case.
	for (unsigned int run = run_of<MIX_GEOMETRY>.run[i];; run = 31) {
		switch (run) {
			MIX_RUN(31, words - tap5);
			MIX_RUN(15, words - tap4);
			MIX_RUN(7, words - tap3);
			MIX_RUN(3, words - tap2);
			MIX_RUN(1, words - tap1);
			MIX_RUN(0, 1);
		case 32:
			mix_one<0, MIX_OFFSETS(0)>(pool, &end[k], rot);
			rot += 14;
			if (!++k)
				goto out;
			i = words - 1;
			break;
		default:
			__builtin_unreachable();
		}
	}
out:
	r->input_rotate = (unsigned short)(rot & 31);
}

#undef MIX_RUN

template <MIX_GEOMETRY_PARAMS>
static void mix_words_runs(struct entropy_store *r, const signed char *bytes, int nbytes)
{
	mix_words_runs_in<MIX_GEOMETRY>(r, bytes, nbytes);
}
#undef MIX_OFFSETS
#undef MIX_GEOMETRY
#undef MIX_GEOMETRY_PARAMS

#define POOL_GEOMETRY(row)                                                                       \
	(unsigned long)poolinfo_table[row].poolwords, (unsigned long)poolinfo_table[row].tap1,    \
		(unsigned long)poolinfo_table[row].tap2, (unsigned long)poolinfo_table[row].tap3, \
		(unsigned long)poolinfo_table[row].tap4, (unsigned long)poolinfo_table[row].tap5

static void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	const signed char *bytes = (const signed char *)in;

	// Every pool has one of the table's two geometries.
	if (r->poolinfo == &poolinfo_table[0])
		mix_words_runs<POOL_GEOMETRY(0)>(r, bytes, nbytes);
	else
		mix_words_unrolled<POOL_GEOMETRY(1)>(r, bytes, nbytes);
}

void __mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	_mix_pool_bytes(r, in, nbytes);
}

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	unsigned long flags;

	spin_lock_irqsave(&r->lock, flags);
	_mix_pool_bytes(r, in, nbytes);
	spin_unlock_irqrestore(&r->lock, flags);
}

// ---- entropy accounting -------------------------------------------------------------------------

static void queue_push(struct entropy_store *r)
{
	schedule_work(&r->push_work);
}

// A pool fuller than three quarters gains little from a push.
static bool push_wanted(const struct entropy_store *r)
{
	return r->entropy_count <= 3 * r->poolinfo->poolfracbits / 4;
}

void credit_entropy_bits(struct entropy_store *r, int nbits)
{
	const int pool_size = r->poolinfo->poolfracbits;
	int nfrac = nbits << ENTROPY_SHIFT;
	int entropy_count, orig;

	if (!nbits)
		return;
retry:
	entropy_count = orig = READ_ONCE(r->entropy_count);
	if (nfrac < 0) {
		entropy_count += nfrac;
	} else {
		// Each credit fills only part of the room left, so that the estimate approaches the
		// pool's size but a pool never claims to be certain. The portions of at most half a
		// pool keep the 32-bit product from overflowing.
		int pnfrac = nfrac;
		const int s = r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2;

		do {
			unsigned int anfrac = min(pnfrac, pool_size / 2);
			unsigned int add = ((pool_size - entropy_count) * anfrac * 3) >> s;

			entropy_count += add;
			pnfrac -= anfrac;
		} while (unlikely(entropy_count < pool_size - 2 && pnfrac));
	}
	if (unlikely(entropy_count < 0)) {
		pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name,
			entropy_count);
		WARN_ON(1);
		entropy_count = 0;
	} else if (entropy_count > pool_size) {
		entropy_count = pool_size;
	}
	if (cmpxchg(&r->entropy_count, orig, entropy_count) != orig)
		goto retry;

	r->entropy_total += nbits;
	if (!r->initialized && r->entropy_total > 128) {
		r->initialized = 1;
		r->entropy_total = 0;
		if (r == &nonblocking_pool) {
			prandom_reseed_late();
			wake_up_interruptible(&urandom_init_wait);
			pr_notice("random: %s pool is initialized\n", r->name);
		}
	}

	if (r == &input_pool) {
		int entropy_bits = entropy_count >> ENTROPY_SHIFT;

		if (entropy_bits >= random_read_wakeup_bits) {
			wake_up_interruptible(&random_read_wait);
			kill_fasync(&fasync, SIGIO, POLL_IN);
		}
		if (entropy_bits > random_write_wakeup_bits && r->initialized &&
		    r->entropy_total >= 2 * random_read_wakeup_bits) {
			struct entropy_store *other = &blocking_pool;

			if (last_pushed_pool == &blocking_pool)
				other = &nonblocking_pool;
			if (push_wanted(other)) {
				last_pushed_pool = other;
				queue_push(other);
				r->entropy_total = 0;
			} else if (push_wanted(last_pushed_pool)) {
				queue_push(last_pushed_pool);
				r->entropy_total = 0;
			}
		}
	}
}

void credit_entropy_bits_safe(struct entropy_store *r, int nbits)
{
	const int nbits_max = (int)(~0U >> (ENTROPY_SHIFT + 1));

	nbits = clamp(nbits, -nbits_max, nbits_max);
	credit_entropy_bits(r, nbits);
}

// How many of nbytes an extraction may produce, charged to the pool's estimate. A pool with a
// limit gives no more than its estimate less what must stay reserved, and nothing at all when
// that is less than min.
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved)
{
	int entropy_count, orig;
	size_t ibytes;

	BUG_ON(r->entropy_count > r->poolinfo->poolfracbits);
retry:
	entropy_count = orig = READ_ONCE(r->entropy_count);
	ibytes = nbytes;
	if (r->limit) {
		int have_bytes = entropy_count >> (ENTROPY_SHIFT + 3);

		if (have_bytes - reserved < 0)
			have_bytes = 0;
		else
			have_bytes -= reserved;
		ibytes = min_t(size_t, ibytes, (size_t)have_bytes);
	}
	if (ibytes < (size_t)min)
		ibytes = 0;
	if (unlikely(entropy_count < 0)) {
		pr_warn("random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
		WARN_ON(1);
		entropy_count = 0;
	}
	// A byte costs 64 eighths of a bit, and a charge of the whole estimate or more leaves 0.
	// Compared in whole bytes first, the product cannot overflow: ibytes can be any size_t
	// when the pool has no limit.
	if (ibytes <= (size_t)(entropy_count >> (ENTROPY_SHIFT + 3)))
		entropy_count -= (int)ibytes << (ENTROPY_SHIFT + 3);
	else
		entropy_count = 0;
	if (cmpxchg(&r->entropy_count, orig, entropy_count) != orig)
		goto retry;

	// Below the threshold after nearly every kernel extraction, while writers rarely wait and
	// files rarely ask for SIGIO: the wake-up is skipped when nobody is queued (the pairing
	// barrier of a poller is in random_poll) and the signal when no file is registered.
	if (ibytes && (r->entropy_count >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
		if (wq_has_sleeper(&random_write_wait))
			wake_up_interruptible(&random_write_wait);
		if (READ_ONCE(fasync))
			kill_fasync(&fasync, SIGIO, POLL_OUT);
	}
	return ibytes;
}

// ---- extraction ---------------------------------------------------------------------------------

// One block of output, its first len bytes (1 to EXTRACT_SIZE) to out.
static notrace void extract_block(struct entropy_store *r, u8 *out, size_t len)
{
	u32 hash[SHA_DIGEST_WORDS];
	unsigned long flags;

	sha_init(hash);
	for (int i = 0; i < SHA_DIGEST_WORDS; i++) {
		u32 v;

		if (!arch_get_random_int(&v))
			break;
		hash[i] = v;
	}

	spin_lock_irqsave(&r->lock, flags);
	// No workspace of ours: the compression keeps its schedule in its own storage and wipes it,
	// so nothing of the pool's hash is left behind to be cleared here. One call takes the
	// pool's blocks in turn.
	sha_transform_blocks(hash, (const char *)r->pool,
			     (unsigned int)r->poolinfo->poolwords / (SHA_MESSAGE_BYTES / 4));
	// Feeding the hash back means the next extraction hashes a changed pool, and that this
	// output cannot be used to work back to the pool. Every extraction pays it: the mixers
	// are in line, with the length known.
	if (r->poolinfo == &poolinfo_table[0])
		mix_words_runs_in<POOL_GEOMETRY(0)>(r, (const signed char *)hash, (int)sizeof(hash));
	else
		mix_words_unrolled_in<POOL_GEOMETRY(1)>(r, (const signed char *)hash,
							(int)sizeof(hash));
	spin_unlock_irqrestore(&r->lock, flags);

	// Handing out only a folded half hides the hash's full state.
	hash[0] ^= hash[3];
	hash[1] ^= hash[4];
	hash[2] ^= rol32(hash[2], 16);
	// A whole block is a fixed ten bytes: three moves in line, not a call.
	if (len == EXTRACT_SIZE)
		__builtin_memcpy(out, hash, EXTRACT_SIZE);
	else
		memcpy(out, hash, len);
	memzero_explicit(hash, sizeof(hash));
}

void extract_buf(struct entropy_store *r, u8 *out)
{
	extract_block(r, out, EXTRACT_SIZE);
}

static void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes);

// Reseeds an output pool from the input pool when it holds less than the request. The
// nonblocking pool is reseeded on demand at most once per random_min_urandom_seed seconds, so
// that a stream of urandom readers cannot drain the input pool that /dev/random waits on.
void xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	if (!r->pull || (u32)r->entropy_count >= (u32)(nbytes << (ENTROPY_SHIFT + 3)) ||
	    r->entropy_count > r->poolinfo->poolfracbits)
		return;
	if (r->limit == 0 && random_min_urandom_seed) {
		unsigned long now = jiffies;

		if (time_before(now, r->last_pulled + (unsigned long)random_min_urandom_seed * HZ))
			return;
		r->last_pulled = now;
	}
	_xfer_secondary_pool(r, nbytes);
}

static void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	u32 tmp[OUTPUT_POOL_WORDS];
	// Two read wake-ups' worth stays in the input pool for /dev/random's readers.
	int rsvd_bytes = r->limit ? 0 : random_read_wakeup_bits / 4;
	size_t bytes = max_t(size_t, nbytes, (size_t)(random_read_wakeup_bits / 8));

	bytes = min_t(size_t, bytes, sizeof(tmp));
	bytes = extract_entropy(r->pull, tmp, bytes, random_read_wakeup_bits / 8, rsvd_bytes);
	mix_pool_bytes(r, tmp, (int)bytes);
	credit_entropy_bits(r, (int)bytes * 8);
	memzero_explicit(tmp, sizeof(tmp));
}

static void push_to_pool(struct work_struct *work)
{
	struct entropy_store *r = container_of(work, struct entropy_store, push_work);

	_xfer_secondary_pool(r, random_read_wakeup_bits / 8);
}

// In FIPS mode the continuous test compares each block with the one before, under the pool's
// lock, before any of it is handed out; the first block of the pool's life is made only to have
// something to compare with.
static noinline size_t extract_entropy_fips(struct entropy_store *r, u8 *out, size_t nbytes,
					    int min, int reserved)
{
	u8 tmp[EXTRACT_SIZE];
	unsigned long flags;
	size_t ret = 0;

	spin_lock_irqsave(&r->lock, flags);
	if (!r->last_data_init) {
		r->last_data_init = 1;
		spin_unlock_irqrestore(&r->lock, flags);
		xfer_secondary_pool(r, EXTRACT_SIZE);
		extract_buf(r, tmp);
		spin_lock_irqsave(&r->lock, flags);
		memcpy(r->last_data, tmp, EXTRACT_SIZE);
	}
	spin_unlock_irqrestore(&r->lock, flags);

	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min, reserved);

	while (nbytes) {
		size_t i;

		extract_buf(r, tmp);
		spin_lock_irqsave(&r->lock, flags);
		if (!memcmp(tmp, r->last_data, EXTRACT_SIZE))
			panic("Hardware RNG duplicated output!\n");
		memcpy(r->last_data, tmp, EXTRACT_SIZE);
		spin_unlock_irqrestore(&r->lock, flags);
		i = min_t(size_t, nbytes, EXTRACT_SIZE);
		memcpy(out, tmp, i);
		nbytes -= i;
		out += i;
		ret += i;
	}
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

size_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved)
{
	u8 *out = (u8 *)buf;
	size_t ret = 0;

	if (fips_enabled)
		return extract_entropy_fips(r, out, nbytes, min, reserved);
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min, reserved);
	// Every block, a final part block too, goes straight to the caller: no copy of the output
	// stays behind to be wiped.
	while (nbytes) {
		size_t i = min_t(size_t, nbytes, EXTRACT_SIZE);

		extract_block(r, out, i);
		nbytes -= i;
		out += i;
		ret += i;
	}
	return ret;
}

// Copies straight to the caller's buffer, a block at a time; large reads give way to other
// tasks and to signals between blocks.
static ssize_t extract_entropy_user(struct entropy_store *r, void __user *buf, size_t nbytes)
{
	u8 tmp[EXTRACT_SIZE];
	size_t large_request = nbytes > 256;
	ssize_t ret = 0;

	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, 0, 0);

	while (nbytes) {
		size_t i;

		if (large_request && need_resched()) {
			if (signal_pending(current)) {
				if (ret == 0)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		extract_buf(r, tmp);
		i = min_t(size_t, nbytes, EXTRACT_SIZE);
		if (copy_to_user(buf, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		buf = (u8 __user *)buf + i;
		ret += i;
	}
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

// ---- kernel interfaces --------------------------------------------------------------------------

void get_random_bytes(void *buf, int nbytes)
{
	extract_entropy(&nonblocking_pool, buf, nbytes, 0, 0);
}
EXPORT_SYMBOL(get_random_bytes);

void get_random_bytes_arch(void *buf, int nbytes)
{
	u8 *p = (u8 *)buf;

	while (nbytes) {
		u32 v;
		int chunk = min(nbytes, (int)sizeof(v));

		if (!arch_get_random_int(&v))
			break;
		memcpy(p, &v, chunk);
		p += chunk;
		nbytes -= chunk;
	}
	if (nbytes)
		extract_entropy(&nonblocking_pool, p, nbytes, 0, 0);
}

// The seed before any event has been seen: nothing here is credited, it only makes pools of
// different machines and boots differ.
static void init_std_data(struct entropy_store *r)
{
	u64 now = ktime_get_real_ns();

	r->last_pulled = jiffies;
	mix_pool_bytes(r, &now, sizeof(now));
	for (int i = r->poolinfo->poolbytes; i > 0; i -= (int)sizeof(u32)) {
		u32 v;

		if (!arch_get_random_seed_int(&v) && !arch_get_random_int(&v))
			v = (u32)rdtsc();
		mix_pool_bytes(r, &v, sizeof(v));
	}
	mix_pool_bytes(r, utsname(), sizeof(struct new_utsname));
}

int __init rand_initialize(void)
{
	int cpu;

	init_std_data(&input_pool);
	init_std_data(&blocking_pool);
	init_std_data(&nonblocking_pool);
	// A fast pool that has never spilled counts its second from start-up. Left at 0 it would lie
	// five minutes of jiffies ahead of the clock, which starts just below the wrap, and until
	// then only every 64th interrupt would spill: a quiet machine would feed the pools nothing.
	for_each_possible_cpu(cpu)
		per_cpu(irq_randomness, cpu).last = jiffies;
	return 0;
}
early_initcall(rand_initialize);

// ---- entropy sources ----------------------------------------------------------------------------

struct timer_rand_state {
	u64 last_time;
	long last_delta, last_delta2;
	unsigned int dont_count_entropy : 1;
};

#define INIT_TIMER_RAND_STATE { (u64)INITIAL_JIFFIES, 0, 0, 0 }

static struct timer_rand_state input_timer_state = INIT_TIMER_RAND_STATE;

// Until the nonblocking pool is initialised the timing sources feed it directly, so that the
// kernel's own random numbers become unpredictable as early as possible.
static struct entropy_store *timing_target(void)
{
	return nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
}

// Samples up to this size go into each pool in one pass.
#define DEVICE_SAMPLE_INLINE 16

static noinline void add_device_sample(const void *buf, unsigned int size, unsigned long t)
{
	unsigned long flags;
	u8 sample[DEVICE_SAMPLE_INLINE + sizeof(t)];

	// Mixing is byte-serial, so the data followed by t in one buffer mixes exactly as the two
	// mixed in turn; one pass saves the mixing set-up per pool that a second call costs.
	if (size <= DEVICE_SAMPLE_INLINE) {
		__builtin_memcpy(sample, buf, size);
		__builtin_memcpy(sample + size, &t, sizeof(t));
		spin_lock_irqsave(&input_pool.lock, flags);
		_mix_pool_bytes(&input_pool, sample, (int)(size + sizeof(t)));
		spin_unlock_irqrestore(&input_pool.lock, flags);

		spin_lock_irqsave(&nonblocking_pool.lock, flags);
		_mix_pool_bytes(&nonblocking_pool, sample, (int)(size + sizeof(t)));
		spin_unlock_irqrestore(&nonblocking_pool.lock, flags);
		return;
	}

	spin_lock_irqsave(&input_pool.lock, flags);
	_mix_pool_bytes(&input_pool, buf, (int)size);
	_mix_pool_bytes(&input_pool, &t, sizeof(t));
	spin_unlock_irqrestore(&input_pool.lock, flags);

	spin_lock_irqsave(&nonblocking_pool.lock, flags);
	_mix_pool_bytes(&nonblocking_pool, buf, (int)size);
	_mix_pool_bytes(&nonblocking_pool, &t, sizeof(t));
	spin_unlock_irqrestore(&nonblocking_pool.lock, flags);
}

void add_device_randomness(const void *buf, unsigned int size)
{
	unsigned long t = (unsigned long)(u32)rdtsc() ^ jiffies;
	unsigned long flags;

	if (size != sizeof(u64)) {
		add_device_sample(buf, size, t);
		return;
	}
	// Every exit mixes its 8 bytes of run time: the sample is built in words (no byte array
	// on the stack to guard), and both pools' mixers are in line here, their length known.
	u32 sample[3];
	__builtin_memcpy(sample, buf, sizeof(u64));
	sample[2] = (u32)t;
	const signed char *bytes = (const signed char *)sample;

	spin_lock_irqsave(&input_pool.lock, flags);
	mix_words_runs_in<POOL_GEOMETRY(0)>(&input_pool, bytes, (int)sizeof(sample));
	spin_unlock_irqrestore(&input_pool.lock, flags);

	spin_lock_irqsave(&nonblocking_pool.lock, flags);
	mix_words_unrolled_in<POOL_GEOMETRY(1)>(&nonblocking_pool, bytes, (int)sizeof(sample));
	spin_unlock_irqrestore(&nonblocking_pool.lock, flags);
}

static unsigned int fls_u32(u32 x)
{
	return x ? 32 - (unsigned int)__builtin_clz(x) : 0;
}

// Credits an event by how irregular its timing is: the smallest of the first, second and third
// differences of its jiffies. Perfectly regular events earn nothing.
static void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
	struct entropy_store *r;
	struct {
		long jiffies;
		unsigned int cycles;
		unsigned int num;
	} sample;
	long delta, delta2, delta3;

	sample.jiffies = (long)jiffies;
	sample.cycles = (unsigned int)rdtsc();
	sample.num = num;
	r = timing_target();
	mix_pool_bytes(r, &sample, sizeof(sample));

	if (!state->dont_count_entropy) {
		delta = sample.jiffies - (long)state->last_time;
		state->last_time = (u64)(s64)sample.jiffies;
		delta2 = delta - state->last_delta;
		state->last_delta = delta;
		delta3 = delta2 - state->last_delta2;
		state->last_delta2 = delta2;

		if (delta < 0)
			delta = -delta;
		if (delta2 < 0)
			delta2 = -delta2;
		if (delta3 < 0)
			delta3 = -delta3;
		if (delta > delta2)
			delta = delta2;
		if (delta > delta3)
			delta = delta3;
		credit_entropy_bits(r, (int)min_t(unsigned int, fls_u32((u32)delta >> 1), 11));
	}
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;

	// Auto-repeat sends the same value again and again: no news in it.
	if (value == last_value)
		return;
	last_value = (unsigned char)value;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

DEFINE_PER_CPU(struct fast_pool, irq_randomness);

// A cheap mix for interrupt context: two double rounds of add, rotate and xor over four words.
static void fast_mix(struct fast_pool *f)
{
	u32 a = f->pool[0], b = f->pool[1];
	u32 c = f->pool[2], d = f->pool[3];

	for (int round = 0; round < 2; round++) {
		a += b;
		c += d;
		b = rol32(b, 6);
		d = rol32(d, 27);
		d ^= a;
		b ^= c;
		a += b;
		c += d;
		b = rol32(b, 16);
		d = rol32(d, 14);
		d ^= a;
		b ^= c;
	}
	f->pool[0] = a;
	f->pool[1] = b;
	f->pool[2] = c;
	f->pool[3] = d;
	f->count++;
}

#define PT_REGS_WORDS (sizeof(struct pt_regs) / sizeof(u32))

static u32 get_reg(struct fast_pool *f, struct pt_regs *regs)
{
	const u32 *words = (const u32 *)regs;

	if (!regs)
		return 0;
	if (f->reg_idx >= PT_REGS_WORDS)
		f->reg_idx = 0;
	return words[f->reg_idx++];
}

void add_interrupt_randomness(int irq, int irq_flags)
{
	struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
	struct pt_regs *regs = get_irq_regs();
	unsigned long now = jiffies;
	u64 cycles = rdtsc();
	u32 c_high = (u32)(cycles >> 32);
	struct entropy_store *r;
	u32 seed;
	bool seeded = false;

	(void)irq_flags;
	if (cycles == 0)
		cycles = get_reg(fast_pool, regs);
	fast_pool->pool[0] ^= (u32)cycles ^ (u32)irq;
	fast_pool->pool[1] ^= (u32)now ^ c_high;
	fast_pool->pool[2] ^= regs ? (u32)regs->ip : (u32)(unsigned long)__builtin_return_address(0);
	fast_mix(fast_pool);

	if (fast_pool->count < 64 && !time_after(now, fast_pool->last + HZ))
		return;

	r = timing_target();
	// Interrupt context never waits for the pool: the fast pool keeps what it has for the next
	// interrupt to try.
	if (!spin_trylock(&r->lock))
		return;
	fast_pool->last = now;
	__mix_pool_bytes(r, fast_pool->pool, sizeof(fast_pool->pool));
	if (arch_get_random_seed_int(&seed)) {
		__mix_pool_bytes(r, &seed, sizeof(seed));
		seeded = true;
	}
	spin_unlock(&r->lock);
	fast_pool->count = 0;
	credit_entropy_bits(r, seeded ? 2 : 1);
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy)
{
	wait_event_interruptible(random_write_wait,
				 kthread_should_stop() ||
					 ENTROPY_BITS(&input_pool) <= random_write_wakeup_bits);
	mix_pool_bytes(&input_pool, buffer, (int)count);
	credit_entropy_bits(&input_pool, (int)entropy);
}

// ---- the devices --------------------------------------------------------------------------------

static ssize_t _random_read(int nonblock, char __user *buf, size_t nbytes)
{
	ssize_t n;

	if (nbytes == 0)
		return 0;
	nbytes = min_t(size_t, nbytes, SEC_XFER_SIZE);
	for (;;) {
		n = extract_entropy_user(&blocking_pool, buf, nbytes);
		if (n < 0)
			return n;
		// Anything at all ends the read: a reader waits only while there is nothing.
		if (n > 0)
			return n;
		if (nonblock)
			return -EAGAIN;
		cond_resched();
		if (wait_event_interruptible(random_read_wait,
					     ENTROPY_BITS(&input_pool) >= random_read_wakeup_bits))
			return -ERESTARTSYS;
	}
}

ssize_t random_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	(void)ppos;
	return _random_read(file->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t urandom_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	static bool maxwarn;

	(void)file;
	(void)ppos;
	if (unlikely(!nonblocking_pool.initialized) && !maxwarn) {
		maxwarn = true;
		pr_notice("random: %s urandom read with %d bits of entropy available\n",
			  current->comm, nonblocking_pool.entropy_total);
	}
	nbytes = min_t(size_t, nbytes, URANDOM_MAX_READ);
	return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

static int write_pool(struct entropy_store *r, const char __user *buffer, size_t count)
{
	u32 buf[16];

	while (count > 0) {
		size_t bytes = min(count, sizeof(buf));

		if (copy_from_user(buf, buffer, bytes))
			return -EFAULT;
		count -= bytes;
		buffer += bytes;
		mix_pool_bytes(r, buf, (int)bytes);
		cond_resched();
	}
	return 0;
}

// Written data is mixed into the output pools only: anyone may write, so nothing is credited
// and the input pool's estimate stays honest.
ssize_t random_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	int ret;

	(void)file;
	(void)ppos;
	ret = write_pool(&blocking_pool, buffer, count);
	if (ret)
		return ret;
	ret = write_pool(&nonblocking_pool, buffer, count);
	if (ret)
		return ret;
	return (ssize_t)count;
}

unsigned int random_poll(struct file *file, poll_table *wait)
{
	unsigned int mask = 0;

	poll_wait(file, &random_read_wait, wait);
	poll_wait(file, &random_write_wait, wait);
	// Pairs with the barrier of an extraction that skips the write wake-up when it finds
	// nobody queued: either it sees this entry or this test sees its new estimate.
	smp_mb();
	if (ENTROPY_BITS(&input_pool) >= random_read_wakeup_bits)
		mask |= POLLIN | POLLRDNORM;
	if (ENTROPY_BITS(&input_pool) < random_write_wakeup_bits)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

static int random_fasync(int fd, struct file *filp, int on)
{
	return fasync_helper(fd, filp, on, &fasync);
}

#define RNDGETENTCNT 0x80045200U
#define RNDADDTOENTCNT 0x40045201U
#define RNDADDENTROPY 0x40085203U
#define RNDZAPENTCNT 0x5204U
#define RNDCLEARPOOL 0x5206U

long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;
	int size, ent_count;
	int retval;

	(void)f;
	switch (cmd) {
	case RNDGETENTCNT:
		ent_count = ENTROPY_BITS(&input_pool);
		if (put_user(ent_count, p))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		credit_entropy_bits_safe(&input_pool, ent_count);
		return 0;
	case RNDADDENTROPY:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p++))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		if (get_user(size, p++))
			return -EFAULT;
		retval = write_pool(&input_pool, (const char __user *)p, (size_t)(unsigned int)size);
		if (retval < 0)
			return retval;
		credit_entropy_bits_safe(&input_pool, ent_count);
		return 0;
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		input_pool.entropy_count = 0;
		nonblocking_pool.entropy_count = 0;
		blocking_pool.entropy_count = 0;
		return 0;
	default:
		return -EINVAL;
	}
}

const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

// No poll: the VFS takes a file without one as always readable and writable, which urandom is.
const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read = urandom_read,
	.write = random_write,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002

SYSCALL_DEFINE3(getrandom, char __user *, buf, size_t, count, unsigned int, flags)
{
	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM))
		return -EINVAL;
	if (count > INT_MAX)
		count = INT_MAX;
	if (flags & GRND_RANDOM)
		return _random_read(flags & GRND_NONBLOCK, buf, count);
	if (unlikely(!nonblocking_pool.initialized)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		cond_resched();
		if (wait_event_interruptible(urandom_init_wait, nonblocking_pool.initialized))
			return -ERESTARTSYS;
	}
	return urandom_read(NULL, buf, count, NULL);
}

// ---- the cheap generator ------------------------------------------------------------------------

static DEFINE_PER_CPU(u32[MD5_DIGEST_WORDS], get_random_int_hash);
static u32 random_int_secret[MD5_MESSAGE_BYTES / 4];

int random_int_secret_init(void)
{
	get_random_bytes(random_int_secret, sizeof(random_int_secret));
	return 0;
}

// For address-space randomisation and the like: cheap, never touches the pools or their
// estimates. The secret keeps its output unpredictable from outside.
unsigned int get_random_int(void)
{
	u32 *hash;
	u32 ret;
	unsigned long flags;

	if (arch_get_random_int(&ret))
		return ret;
	// Interrupts off keep an interrupt on this CPU from stepping the same state halfway.
	local_irq_save(flags);
	hash = *this_cpu_ptr(&get_random_int_hash);
	hash[0] += (u32)(current->pid) + (u32)jiffies + (u32)rdtsc();
	md5_transform(hash, random_int_secret);
	ret = hash[0];
	local_irq_restore(flags);
	return ret;
}

unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
	unsigned long range = end - len - start;

	if (end <= start + len)
		return 0;
	return PAGE_ALIGN(get_random_int() % range + start);
}

void generate_random_uuid(unsigned char uuid_out[16])
{
	get_random_bytes(uuid_out, 16);
	uuid_out[6] = (uuid_out[6] & 0x0F) | 0x40;
	uuid_out[8] = (uuid_out[8] & 0x3F) | 0x80;
}

// ---- /proc/sys/kernel/random --------------------------------------------------------------------

static int min_read_thresh = 8, min_write_thresh;
static int max_read_thresh = SEC_XFER_SIZE * 2;
static int max_write_thresh = INPUT_POOL_WORDS * 32;
static int sysctl_poolsize = INPUT_POOL_WORDS * 32;
static unsigned char sysctl_bootid[16];
static DEFINE_SPINLOCK(bootid_spinlock);

// Answers a fresh UUID for "uuid" (no data) and the boot's own, made by the first reader, for
// "boot_id".
int proc_do_uuid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		 loff_t *ppos)
{
	struct ctl_table fake_table;
	unsigned char buf[64], tmp_uuid[16], *uuid;

	uuid = (unsigned char *)table->data;
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		spin_lock(&bootid_spinlock);
		if (!uuid[8])
			generate_random_uuid(uuid);
		spin_unlock(&bootid_spinlock);
	}
	snprintf((char *)buf, sizeof(buf), "%pU", uuid);
	fake_table = *table;
	fake_table.data = buf;
	fake_table.maxlen = sizeof(buf);
	return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// The estimate at the time of the read, in bits.
int proc_do_entropy(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		    loff_t *ppos)
{
	struct ctl_table fake_table;
	int entropy_count = ENTROPY_BITS(&input_pool);

	fake_table = *table;
	fake_table.data = &entropy_count;
	fake_table.maxlen = sizeof(entropy_count);
	return proc_dointvec(&fake_table, write, buffer, lenp, ppos);
}

struct ctl_table random_table[] = {
	{ .procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_dointvec },
	{ .procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_do_entropy },
	{ .procname = "read_wakeup_threshold", .data = &random_read_wakeup_bits,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &min_read_thresh, .extra2 = &max_read_thresh },
	{ .procname = "write_wakeup_threshold", .data = &random_write_wakeup_bits,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = &min_write_thresh, .extra2 = &max_write_thresh },
	{ .procname = "urandom_min_reseed_secs", .data = &random_min_urandom_seed,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "boot_id", .data = &sysctl_bootid, .maxlen = 16, .mode = 0444,
	  .proc_handler = proc_do_uuid },
	{ .procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid },
	{},
};
