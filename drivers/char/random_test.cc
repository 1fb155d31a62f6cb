// The entropy pools: the mixing function's exact words, the asymptotic credit and the debit
// rules on private pools, and the kernel and system-call interfaces on the real ones.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/random.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/sysctl.h>
#include <norvo/syscalls.h>
#include <norvo/mm.h>
#include <norvo/jiffies.h>
#include <norvo/irqflags.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "random_internal.h"

static u32 scratch_words[INPUT_POOL_WORDS];

// A pool of the given geometry with zeroed words, of the test's own: the real pools' contents
// are unknown and change under interrupts.
static struct entropy_store *scratch_pool(int row, bool limit)
{
	static struct entropy_store r;

	memset(scratch_words, 0, sizeof(scratch_words));
	memset(&r, 0, sizeof(r));
	r.poolinfo = &poolinfo_table[row];
	r.pool = scratch_words;
	r.name = "scratch";
	spin_lock_init(&r.lock);
	r.limit = limit;
	return &r;
}

static void mixing_words(struct ktest *t)
{
	static const struct {
		int row;
		unsigned short add_ptr;
		u8 in[2];
		int n;
		int word;
		u32 want;
		unsigned short want_ptr, want_rotate;
	} cases[] = {
		// A byte is sign-extended: 0xff goes in as 0xffffffff, 0x7f as 0x7f.
		{ 0, 0, { 0xff }, 1, 127, 0xbff51d87, 127, 7 },
		{ 0, 0, { 0x7f }, 1, 127, 0xa00ae277, 127, 7 },
		{ 0, 0, { 0x80 }, 1, 127, 0x1ffffff0, 127, 7 },
		// The second byte is rotated by 7 and meets the first through the tap at +1.
		{ 0, 0, { 0x01, 0x01 }, 2, 126, 0x076dc409, 126, 14 },
		// The cursor reaching word 0 steps the rotation by 14.
		{ 1, 1, { 0xff }, 1, 0, 0xbff51d87, 0, 14 },
		// No bytes, no step.
		{ 1, 5, { 0xff }, 0, 4, 0, 5, 0 },
	};

	for (const auto &c : cases) {
		struct entropy_store *r = scratch_pool(c.row, true);

		r->add_ptr = c.add_ptr;
		mix_pool_bytes(r, c.in, c.n);
		KTEST_EXPECT_EQ(t, r->pool[c.word], c.want);
		KTEST_EXPECT_EQ(t, r->add_ptr, c.want_ptr);
		KTEST_EXPECT_EQ(t, r->input_rotate, c.want_rotate);
	}
}

// The mixing as a plain loop over the taps, one byte at a time, for comparison with the kernel's,
// which has every position of the small pool written out, takes runs of bytes over which no tap
// crosses the large pool's end together, and masks the rotation only when it stores it.
static void mix_by_byte(u32 *pool, const struct poolinfo *pi, unsigned short *add_ptr,
			unsigned short *rotate, const u8 *in, int n)
{
	static const u32 twist[8] = { 0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
				      0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278 };
	const unsigned int mask = (unsigned int)pi->poolwords - 1;
	const int taps[5] = { pi->tap1, pi->tap2, pi->tap3, pi->tap4, pi->tap5 };
	unsigned int i = *add_ptr, rot = *rotate;

	while (n--) {
		u32 w = rol32((u32)(s32)(s8)*in++, rot);

		i = (i - 1) & mask;
		w ^= pool[i];
		for (int tap : taps)
			w ^= pool[(i + (unsigned int)tap) & mask];
		pool[i] = (w >> 3) ^ twist[w & 7];
		rot = (rot + (i ? 7 : 14)) & 31;
	}
	*add_ptr = (unsigned short)i;
	*rotate = (unsigned short)rot;
}

// From every cursor position of both geometries, every length up to 40 (past each tap's wrap
// point and the bottom from anywhere in the small pool, as an extraction's 20 bytes of feedback
// do) and inputs several times round the pool leave the same words, cursor and rotation as the
// plain loop. The starting rotation moves with the position and the length, so that each
// position starts with each rotation for some length.
static void mixing_runs_match_bytewise(struct ktest *t)
{
	static const int long_lengths[] = { 129, 300 };
	static u32 want[INPUT_POOL_WORDS];
	static u8 in[300];
	u32 x = 0x2545f491;

	for (u8 &b : in) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = (u8)x;
	}
	for (int row = 0; row < 2 && !t->failed; row++) {
		const unsigned int words = (unsigned int)poolinfo_table[row].poolwords;

		for (unsigned int start = 0; start < words && !t->failed; start++) {
			for (int l = 0; l < 40 + (int)ARRAY_SIZE(long_lengths); l++) {
				const int n = l < 40 ? l + 1 : long_lengths[l - 40];
				struct entropy_store *r = scratch_pool(row, true);
				unsigned short ptr = (unsigned short)start;
				unsigned short rot = (unsigned short)((start + (unsigned int)l) % 32);

				for (unsigned int k = 0; k < words; k++)
					scratch_words[k] = k * 0x9e3779b9u;
				memcpy(want, scratch_words, words * sizeof(u32));
				r->add_ptr = ptr;
				r->input_rotate = rot;
				mix_by_byte(want, &poolinfo_table[row], &ptr, &rot, in, n);
				mix_pool_bytes(r, in, n);
				KTEST_EXPECT_EQ(t, memcmp(scratch_words, want, words * sizeof(u32)), 0);
				KTEST_EXPECT_EQ(t, r->add_ptr, ptr);
				KTEST_EXPECT_EQ(t, r->input_rotate, rot);
			}
		}
	}
}

static void credit_is_asymptotic(struct ktest *t)
{
	static const struct {
		int row;
		int start, nbits;
		int want_lo, want_hi;
	} cases[] = {
		// ((32768 - 0) * 64 * 3) >> 17 = 48 eighths: 8 bits credited are worth 6.
		{ 0, 0, 8, 48, 48 },
		{ 1, 0, 8, 48, 48 },
		// Half-full: half the room, so half the credit.
		{ 0, 16384, 8, 16384 + 24, 16384 + 24 },
		// A huge credit stops within two eighths of the size, never above it.
		{ 0, 0, 1 << 20, 32768 - 2, 32768 },
		{ 1, 8000, 1 << 20, 8192 - 2, 8192 },
		// A debit is taken whole.
		{ 0, 800, -50, 400, 400 },
	};

	for (const auto &c : cases) {
		struct entropy_store *r = scratch_pool(c.row, true);

		r->entropy_count = c.start;
		credit_entropy_bits(r, c.nbits);
		KTEST_EXPECT_GE(t, r->entropy_count, c.want_lo);
		KTEST_EXPECT_LE(t, r->entropy_count, c.want_hi);
	}
}

// A pool counts as initialised only once more than 128 bits have been credited.
static void initialised_after_128_bits(struct ktest *t)
{
	struct entropy_store *r = scratch_pool(0, true);

	credit_entropy_bits(r, 128);
	KTEST_EXPECT_EQ(t, r->initialized, 0u);
	credit_entropy_bits(r, 1);
	KTEST_EXPECT_EQ(t, r->initialized, 1u);
	KTEST_EXPECT_EQ(t, r->entropy_total, 0);
}

static void negative_credit_is_clamped(struct ktest *t)
{
	struct entropy_store *r = scratch_pool(0, true);
	struct ktest_log log;

	r->entropy_count = 800;
	ktest_log_start(&log);
	KTEST_FAULT_BEGIN(t);
	credit_entropy_bits_safe(r, -0x7fffffff);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, r->entropy_count, 0);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "random: negative entropy/overflow: pool scratch"), 1);
}

static void account_limits(struct ktest *t)
{
	static const struct {
		bool limit;
		int count;
		size_t nbytes;
		int min, reserved;
		size_t want;
		int want_count;
	} cases[] = {
		// Ten bytes' worth, two reserved: eight handed out.
		{ true, 640, 20, 0, 2, 8, 128 },
		// Fewer than min: nothing, and nothing charged.
		{ true, 640, 20, 9, 2, 0, 640 },
		// Reserve larger than the estimate: nothing.
		{ true, 100, 5, 0, 4, 0, 100 },
		{ true, 100, 5, 0, 0, 1, 36 },
		// Without a limit everything asked is produced and the estimate floors at 0, even for
		// a request whose charge overflows 32 bits.
		{ false, 100, 5, 0, 0, 5, 0 },
		{ false, 8192, 0x4000000, 0, 0, 0x4000000, 0 },
		// A charge of exactly the estimate leaves 0; an eighth of a bit more is left over,
		// an eighth less floors at 0.
		{ false, 640, 10, 0, 0, 10, 0 },
		{ false, 641, 10, 0, 0, 10, 1 },
		{ false, 639, 10, 0, 0, 10, 0 },
	};

	for (const auto &c : cases) {
		struct entropy_store *r = scratch_pool(1, c.limit);

		r->entropy_count = c.count;
		KTEST_EXPECT_EQ(t, account(r, c.nbytes, c.min, c.reserved), c.want);
		KTEST_EXPECT_EQ(t, r->entropy_count, c.want_count);
	}
}

static int count_wake_up(wait_queue_t *wait, unsigned, int, void *)
{
	(*(int *)wait->private_)++;
	return 0;
}

// An extraction that leaves a pool below the write threshold wakes the writers queued for it.
// Every pool counts, not only the input pool.
static void extraction_wakes_writers(struct ktest *t)
{
	struct entropy_store *r = scratch_pool(1, false);
	wait_queue_t wait;
	int woken = 0;

	init_waitqueue_func_entry(&wait, count_wake_up);
	wait.private_ = &woken;
	add_wait_queue(&random_write_wait, &wait);
	r->entropy_count = 640;
	KTEST_EXPECT_EQ(t, account(r, 4, 0, 0), 4u);
	remove_wait_queue(&random_write_wait, &wait);
	KTEST_EXPECT_GE(t, woken, 1);
	KTEST_EXPECT_EQ(t, r->entropy_count, 640 - 4 * 64);
}

// Each block is hashed from the pool and fed back into it: the pool changes and the next block
// differs, even with no new input.
static void extraction_feeds_back(struct ktest *t)
{
	struct entropy_store *r = scratch_pool(1, false);
	u32 before[OUTPUT_POOL_WORDS];
	u8 a[EXTRACT_SIZE], b[EXTRACT_SIZE];

	mix_pool_bytes(r, "seed", 4);
	memcpy(before, r->pool, sizeof(before));
	extract_buf(r, a);
	KTEST_EXPECT(t, memcmp(before, r->pool, sizeof(before)) != 0);
	extract_buf(r, b);
	KTEST_EXPECT(t, memcmp(a, b, sizeof(a)) != 0);

	// A limited pool with no estimate and nothing to pull from produces nothing.
	r = scratch_pool(1, true);
	KTEST_EXPECT_EQ(t, extract_entropy(r, a, sizeof(a), 0, 0), 0u);
}

// One block from a known pool of each geometry, against values from an independent model of the
// compression, the feedback and the fold: the ten bytes handed out, and the feedback's cursor
// and words. The processor's random instruction would replace the initial state, so it is
// hidden for the case.
static void extraction_known_answer(struct ktest *t)
{
	static const struct {
		int row;
		u8 out[EXTRACT_SIZE];
		unsigned short ptr;
		u32 word_at_ptr, top_word;
	} cases[] = {
		{ 0, { 0x0c, 0xb0, 0x53, 0x1a, 0x8e, 0x54, 0x5a, 0xce, 0x35, 0xa7 }, 108, 0x4f414a7c,
		  0x331f8c8e },
		{ 1, { 0x9d, 0xb5, 0x23, 0x37, 0xf2, 0x6c, 0xd7, 0x1c, 0xf3, 0x92 }, 12, 0xd94bf1bd,
		  0xd61d98b3 },
	};
	const bool rdrand = boot_cpu_has(X86_FEATURE_RDRAND);

	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_RDRAND);
	for (const auto &c : cases) {
		struct entropy_store *r = scratch_pool(c.row, false);
		const int words = poolinfo_table[c.row].poolwords;
		u8 out[EXTRACT_SIZE];

		for (int k = 0; k < words; k++)
			scratch_words[k] = (u32)k * 0x9e3779b9u;
		extract_buf(r, out);
		KTEST_EXPECT_MEMEQ(t, out, c.out, sizeof(out));
		KTEST_EXPECT_EQ(t, r->add_ptr, c.ptr);
		KTEST_EXPECT_EQ(t, r->input_rotate, 12);
		KTEST_EXPECT_EQ(t, scratch_words[c.ptr], c.word_at_ptr);
		KTEST_EXPECT_EQ(t, scratch_words[words - 1], c.top_word);
	}
	if (rdrand)
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_RDRAND);
}

// Whole blocks reach the caller's buffer by one path and a final part block by another: every
// block's bytes are written, nothing past the request is, and the count is the request. A block
// of output that still equals the marker throughout would take odds of 2^-40 or less.
static void extraction_fills_exactly_the_request(struct ktest *t)
{
	static const size_t lengths[] = { 1, EXTRACT_SIZE, 2 * EXTRACT_SIZE + 5, 3 * EXTRACT_SIZE };
	const u8 marker = 0x5a;

	for (size_t n : lengths) {
		struct entropy_store *r = scratch_pool(1, false);
		u8 buf[3 * EXTRACT_SIZE + 8];
		bool untouched_block = false, overrun = false;

		mix_pool_bytes(r, "seed", 4);
		memset(buf, marker, sizeof(buf));
		KTEST_EXPECT_EQ(t, extract_entropy(r, buf, n, 0, 0), n);
		for (size_t off = 0; off < n; off += EXTRACT_SIZE) {
			size_t len = min_t(size_t, n - off, EXTRACT_SIZE);
			size_t same = 0;

			while (same < len && buf[off + same] == marker)
				same++;
			if (len >= 5 && same == len)
				untouched_block = true;
		}
		for (size_t i = n; i < sizeof(buf); i++)
			if (buf[i] != marker)
				overrun = true;
		KTEST_EXPECT_MSG(t, !untouched_block, "a block of a %zu-byte request left unwritten", n);
		KTEST_EXPECT_MSG(t, !overrun, "bytes past a request of %zu written", n);
	}
}

static bool all_zero(const u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// The kernel's source never runs dry, whatever the estimates say.
// What the pool words would be after mixing `in` and then the four bytes of some 32-bit time
// sample: the sample is read inside the call, so it is found byte by byte (each byte changes one
// word). -1 when no sample explains the words; else the sample.
static long long mixed_with_sample(const u32 *before, unsigned short ptr, unsigned short rot,
				   const struct entropy_store *after, const u8 *in, int n)
{
	static u32 work[INPUT_POOL_WORDS], trial[INPUT_POOL_WORDS];
	const struct poolinfo *pi = after->poolinfo;
	const size_t bytes = (size_t)pi->poolwords * 4;
	u32 sample = 0;

	memcpy(work, before, bytes);
	mix_by_byte(work, pi, &ptr, &rot, in, n);
	for (int k = 0; k < 4; k++) {
		unsigned short p = 0, r = 0;
		int v;

		for (v = 0; v < 256; v++) {
			u8 b = (u8)v;

			memcpy(trial, work, bytes);
			p = ptr;
			r = rot;
			mix_by_byte(trial, pi, &p, &r, &b, 1);
			if (trial[p] == after->pool[p])
				break;
		}
		if (v == 256)
			return -1;
		memcpy(work, trial, bytes);
		ptr = p;
		rot = r;
		sample |= (u32)v << (8 * k);
	}
	if (memcmp(work, after->pool, bytes) || ptr != after->add_ptr || rot != after->input_rotate)
		return -1;
	return sample;
}

// Device data goes into the input pool and the nonblocking pool, each time followed by the same
// time sample, and earns no credit; short and long data alike. Another CPU's interrupts may
// spill into the input pool meanwhile, so a mismatch is tried again a few times.
static bool device_data_mixed(const u8 *data, int n)
{
	static u32 in_before[INPUT_POOL_WORDS], nb_before[OUTPUT_POOL_WORDS];
	bool ok = false;

	for (int attempt = 0; attempt < 3 && !ok; attempt++) {
		unsigned long flags;
		unsigned short in_ptr, in_rot, nb_ptr, nb_rot;
		int in_count, nb_count;
		long long a, b;

		local_irq_save(flags);
		memcpy(in_before, input_pool.pool, sizeof(in_before));
		memcpy(nb_before, nonblocking_pool.pool, sizeof(nb_before));
		in_ptr = input_pool.add_ptr;
		in_rot = input_pool.input_rotate;
		nb_ptr = nonblocking_pool.add_ptr;
		nb_rot = nonblocking_pool.input_rotate;
		in_count = input_pool.entropy_count;
		nb_count = nonblocking_pool.entropy_count;
		add_device_randomness(data, (unsigned int)n);
		a = mixed_with_sample(in_before, in_ptr, in_rot, &input_pool, data, n);
		b = mixed_with_sample(nb_before, nb_ptr, nb_rot, &nonblocking_pool, data, n);
		ok = a >= 0 && a == b && input_pool.entropy_count == in_count &&
		     nonblocking_pool.entropy_count == nb_count;
		local_irq_restore(flags);
	}
	return ok;
}

static void device_data_then_time(struct ktest *t)
{
	static const int lengths[] = { 1, 8, 16, 17, 40 };
	u8 data[40];

	for (int i = 0; i < 40; i++)
		data[i] = (u8)(0x9d * i + 0x41);
	for (int n : lengths)
		KTEST_EXPECT_MSG(t, device_data_mixed(data, n), "add_device_randomness of %d bytes", n);
	// Every exit mixes 8 bytes, through a path of its own: from every cursor position of the
	// output pool (a 1-byte sample between two moves the cursor 17 words, prime to 32).
	for (int i = 0; i < 32; i++) {
		unsigned short at = nonblocking_pool.add_ptr;

		KTEST_EXPECT_MSG(t, device_data_mixed(data + i, 8), "8 bytes at cursor %u", at);
		KTEST_EXPECT_MSG(t, device_data_mixed(data, 1), "1 byte at cursor %u", at);
	}
}

static void get_random_bytes_always_fills(struct ktest *t)
{
	static u8 a[1000], b[1000];

	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	get_random_bytes(a, sizeof(a));
	get_random_bytes(b, sizeof(b));
	KTEST_EXPECT(t, !all_zero(a + sizeof(a) - 16, 16));
	KTEST_EXPECT(t, memcmp(a, b, sizeof(a)) != 0);
	KTEST_EXPECT_GE(t, nonblocking_pool.entropy_count, 0);
	get_random_bytes_arch(a, 7);
	get_random_bytes_arch(b, 7);
	KTEST_EXPECT(t, memcmp(a, b, 7) != 0);
}

static void getrandom_calls(struct ktest *t)
{
	static char buf[64];
	unsigned int was_initialized = nonblocking_pool.initialized;

	KTEST_EXPECT_EQ(t, sys_getrandom(ktest_user_ptr(buf), sizeof(buf), 4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_getrandom(ktest_user_ptr(buf), sizeof(buf), 0x80000001u), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_getrandom(ktest_user_ptr(buf), 0, 2), 0);

	// Before the nonblocking pool is initialised a caller that will not wait is refused.
	nonblocking_pool.initialized = 0;
	KTEST_EXPECT_EQ(t, sys_getrandom(ktest_user_ptr(buf), sizeof(buf), 1), -EAGAIN);
	nonblocking_pool.initialized = 1;
	KTEST_EXPECT_EQ(t, sys_getrandom(ktest_user_ptr(buf), sizeof(buf), 1), (long)sizeof(buf));
	KTEST_EXPECT_EQ(t, sys_getrandom((char __user *)0x1000, 16, 1), -EFAULT);
	nonblocking_pool.initialized = was_initialized;

	// The blocking pool with nothing behind it: a caller that will not wait gets -EAGAIN.
	input_pool.entropy_count = 0;
	blocking_pool.entropy_count = 0;
	KTEST_EXPECT_EQ(t, sys_getrandom(ktest_user_ptr(buf), sizeof(buf), 3), -EAGAIN);
}

#define RNDGETENTCNT 0x80045200U
#define RNDADDENTROPY 0x40085203U

static void entropy_ioctls(struct ktest *t)
{
	static struct {
		int count, size;
		u8 data[64];
	} add;
	int got = -1;

	input_pool.entropy_count = 0;
	KTEST_EXPECT_EQ(t, random_ioctl(NULL, RNDGETENTCNT, (unsigned long)&got), 0);
	KTEST_EXPECT_LE(t, got, 1);
	KTEST_EXPECT_EQ(t, random_ioctl(NULL, 0x1234, 0), -EINVAL);
	add.count = -1;
	add.size = sizeof(add.data);
	KTEST_EXPECT_EQ(t, random_ioctl(NULL, RNDADDENTROPY, (unsigned long)&add), -EINVAL);
	add.count = 16;
	KTEST_EXPECT_EQ(t, random_ioctl(NULL, RNDADDENTROPY, (unsigned long)&add), 0);
	KTEST_EXPECT_EQ(t, random_ioctl(NULL, RNDGETENTCNT, (unsigned long)&got), 0);
	// 16 bits into an empty 4096-bit pool earn 12 (interrupts may have added a bit or two).
	KTEST_EXPECT_GE(t, got, 12);
	KTEST_EXPECT_LE(t, got, 14);
}

static void read_sysctl(struct ktest *t, const char *name, char *out, size_t size)
{
	for (struct ctl_table *e = random_table; e->procname; e++) {
		if (strcmp(e->procname, name))
			continue;
		size_t len = size - 1;
		loff_t pos = 0;

		memset(out, 0, size);
		KTEST_EXPECT_EQ(t, e->proc_handler(e, 0, ktest_user_ptr(out), &len, &pos), 0);
		return;
	}
	KTEST_EXPECT(t, !"no such sysctl");
}

static void uuid_files(struct ktest *t)
{
	char a[64], b[64];

	read_sysctl(t, "boot_id", a, sizeof(a));
	read_sysctl(t, "boot_id", b, sizeof(b));
	KTEST_EXPECT_STREQ(t, a, b);
	read_sysctl(t, "uuid", a, sizeof(a));
	read_sysctl(t, "uuid", b, sizeof(b));
	KTEST_EXPECT(t, strcmp(a, b) != 0);
	KTEST_EXPECT_EQ(t, strlen(a), 37u);
	KTEST_EXPECT_EQ(t, a[8], '-');
	KTEST_EXPECT_EQ(t, a[36], '\n');
	KTEST_EXPECT_EQ(t, a[14], '4');
	KTEST_EXPECT(t, strchr("89ab", a[19]) != NULL);
	read_sysctl(t, "poolsize", a, sizeof(a));
	KTEST_EXPECT_STREQ(t, a, "4096\n");
}

static void randomize_range_bounds(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, randomize_range(0x10000, 0x20000, 0x10000), 0ul);
	KTEST_EXPECT_EQ(t, randomize_range(0x10000, 0x18000, 0x10000), 0ul);
	for (int i = 0; i < 100; i++) {
		unsigned long v = randomize_range(0x10000, 0x400000, 0x1000);

		KTEST_EXPECT_EQ(t, v & (PAGE_SIZE - 1), 0ul);
		KTEST_EXPECT_GE(t, v, 0x10000ul);
		KTEST_EXPECT_LE(t, v, 0x400000ul);
	}
}

// Every CPU's last spill lies in the past, so that a quiet CPU spills at its first interrupt a
// second later; a time ahead of the clock would hold that back until the clock caught up.
static void fast_pools_spilled_in_the_past(struct ktest *t)
{
	int cpu;

	for_each_possible_cpu(cpu)
		KTEST_EXPECT(t, !time_after(READ_ONCE(per_cpu(irq_randomness, cpu).last), jiffies));
}

// The spill rule on this CPU's own pool, with its interrupts held off: a second after the last
// spill one interrupt spills; right after it, one interrupt only counts.
static void interrupt_spills_after_a_second(struct ktest *t)
{
	struct fast_pool *f;
	unsigned long flags;
	unsigned char count_then;
	unsigned long last_then;

	local_irq_save(flags);
	f = this_cpu_ptr(&irq_randomness);
	f->count = 3;
	f->last = jiffies - HZ - 1;
	add_interrupt_randomness(0, 0);
	count_then = f->count;
	last_then = f->last;
	f->count = 3;
	f->last = jiffies;
	add_interrupt_randomness(0, 0);
	local_irq_restore(flags);

	// Another CPU holding the target pool's lock would postpone the spill: none runs pool code
	// at this point of the suite.
	KTEST_EXPECT_EQ(t, count_then, 0u);
	KTEST_EXPECT(t, !time_before(last_then, jiffies - HZ));
	KTEST_EXPECT_EQ(t, f->count, 4u);
}

KTEST_SUITE(random, KTEST_CASE(mixing_words), KTEST_CASE(mixing_runs_match_bytewise),
	    KTEST_CASE(credit_is_asymptotic),
	    KTEST_CASE(initialised_after_128_bits), KTEST_CASE(negative_credit_is_clamped),
	    KTEST_CASE(account_limits), KTEST_CASE(extraction_wakes_writers), KTEST_CASE(extraction_feeds_back),
	    KTEST_CASE(extraction_known_answer),
	    KTEST_CASE(extraction_fills_exactly_the_request),
	    KTEST_CASE(device_data_then_time),
	    KTEST_CASE(get_random_bytes_always_fills), KTEST_CASE(getrandom_calls),
	    KTEST_CASE(entropy_ioctls), KTEST_CASE(uuid_files), KTEST_CASE(randomize_range_bounds),
	    KTEST_CASE(fast_pools_spilled_in_the_past), KTEST_CASE(interrupt_spills_after_a_second));
