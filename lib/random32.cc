// The per-CPU pseudo-random generator (maximally equidistributed combined Tausworthe, period
// about 2^113). Each CPU owns its net_rand_state and uses it with preemption disabled;
// prandom_seed writes other CPUs' states without a lock, which at worst perturbs a concurrent
// user's sequence. The generator degenerates if a component falls below its bound (the low bits
// that its step masks off would be all it had), so every seed passes through prandom_seed_bound.
#include <norvo/random.h>
#include <norvo/init.h>
#include <norvo/jiffies.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/preempt.h>
#include <norvo/spinlock.h>
#include <norvo/irqflags.h>
#include <norvo/timer.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

DEFINE_PER_CPU(struct rnd_state, net_rand_state);

// One component step: T(s, a, b, c, d) = ((s & c) << d) ^ (((s << a) ^ s) >> b).
static inline u32 tausworthe(u32 s, unsigned int a, unsigned int b, u32 c, unsigned int d)
{
	return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

u32 prandom_u32_state(struct rnd_state *state)
{
	state->s1 = tausworthe(state->s1, 6, 13, 0xfffffffeU, 18);
	state->s2 = tausworthe(state->s2, 2, 27, 0xfffffff8U, 2);
	state->s3 = tausworthe(state->s3, 13, 21, 0xfffffff0U, 7);
	state->s4 = tausworthe(state->s4, 3, 12, 0xffffff80U, 13);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

u32 prandom_u32(void)
{
	preempt_disable();
	u32 r = prandom_u32_state(this_cpu_ptr(&net_rand_state));
	preempt_enable();
	return r;
}

// Words go out little-endian, so a given state yields the same bytes whatever reads them.
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
	u8 *p = (u8 *)buf;

	for (; bytes >= 4; bytes -= 4, p += 4) {
		u32 r = prandom_u32_state(state);
		p[0] = (u8)r;
		p[1] = (u8)(r >> 8);
		p[2] = (u8)(r >> 16);
		p[3] = (u8)(r >> 24);
	}
	if (bytes > 0) {
		u32 r = prandom_u32_state(state);
		for (; bytes > 0; bytes--, r >>= 8)
			*p++ = (u8)r;
	}
}

void prandom_bytes(void *buf, size_t bytes)
{
	preempt_disable();
	prandom_bytes_state(this_cpu_ptr(&net_rand_state), buf, bytes);
	preempt_enable();
}

// A fresh seed's low bits still show in the first outputs; ten discarded steps spread it.
void prandom_warmup(struct rnd_state *state)
{
	for (int i = 0; i < 10; i++)
		prandom_u32_state(state);
}

// A candidate below its bound has the bound added, so 0 becomes the bound itself.
static inline u32 prandom_seed_bound(u32 x, u32 m)
{
	return x < m ? x + m : x;
}

void prandom_seed(u32 entropy)
{
	int i;

	for_each_possible_cpu(i) {
		struct rnd_state *state = &per_cpu(net_rand_state, i);

		state->s1 = prandom_seed_bound(state->s1 ^ entropy, 2);
		prandom_warmup(state);
	}
}

// A hardware seed: RDSEED when the CPU has it, else RDRAND, which may run dry for a moment and
// so gets a few tries. Without either it contributes nothing; it is only mixed in by XOR.
static u32 prandom_hw_seed(void)
{
	u32 v;
	bool ok;

	if (boot_cpu_has(X86_FEATURE_RDSEED)) {
		asm volatile("rdseed %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
		if (ok)
			return v;
	}
	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		for (int tries = 0; tries < 10; tries++) {
			asm volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
			if (ok)
				return v;
		}
	}
	return 0;
}

// x * 69069 mod 2^32: spreads the weak per-CPU seed across all the bits of each component.
static inline u32 prandom_lcg(u32 x)
{
	return x * 69069U;
}

// The first seeding, from weak sources only: the random pool is not ready this early.
int __init prandom_init(void)
{
	int i;

	for_each_possible_cpu(i) {
		struct rnd_state *state = &per_cpu(net_rand_state, i);
		u32 weak = ((u32)i + (u32)jiffies) ^ (u32)rdtsc();

		state->s1 = prandom_seed_bound(prandom_hw_seed() ^ prandom_lcg(weak), 2);
		state->s2 = prandom_seed_bound(prandom_hw_seed() ^ prandom_lcg(state->s1), 8);
		state->s3 = prandom_seed_bound(prandom_hw_seed() ^ prandom_lcg(state->s2), 16);
		state->s4 = prandom_seed_bound(prandom_hw_seed() ^ prandom_lcg(state->s3), 128);
		prandom_warmup(state);
	}
	return 0;
}
core_initcall(prandom_init);

// ---- reseeding from the entropy pool ------------------------------------------------------------

static DEFINE_SPINLOCK(prandom_reseed_lock);

// A full reseed of every CPU's state from the kernel's random pool. Only one runs at a time, and
// a second caller skips rather than waits: the one in progress does the job. The early reseed
// happens once in the kernel's life; a late one (the pool has just become trustworthy) always.
static void __prandom_reseed(bool late)
{
	static bool latch;
	unsigned long flags;
	int i;

	local_irq_save(flags);
	if (!spin_trylock(&prandom_reseed_lock)) {
		local_irq_restore(flags);
		return;
	}
	if (latch && !late)
		goto out;
	latch = true;
	for_each_possible_cpu(i) {
		struct rnd_state *state = &per_cpu(net_rand_state, i);
		u32 seeds[4];

		get_random_bytes(seeds, sizeof(seeds));
		state->s1 = prandom_seed_bound(seeds[0], 2);
		state->s2 = prandom_seed_bound(seeds[1], 8);
		state->s3 = prandom_seed_bound(seeds[2], 16);
		state->s4 = prandom_seed_bound(seeds[3], 128);
		prandom_warmup(state);
	}
out:
	spin_unlock(&prandom_reseed_lock);
	local_irq_restore(flags);
}

void prandom_reseed_late(void)
{
	__prandom_reseed(true);
}

static void prandom_reseed(unsigned long dontcare);
static DEFINE_TIMER(seed_timer, prandom_reseed, 0, 0);

// Arms the next periodic reseed 40 to 79 seconds ahead: the jitter keeps machines booted together
// from reseeding in step.
static void prandom_start_seed_timer(void)
{
	unsigned long expires = jiffies + 40 * HZ + ((u64)prandom_u32() * 40 >> 32) * HZ;

	mod_timer(&seed_timer, expires);
}

static void prandom_reseed(unsigned long dontcare)
{
	u32 entropy;

	(void)dontcare;
	get_random_bytes(&entropy, sizeof(entropy));
	prandom_seed(entropy);
	prandom_start_seed_timer();
}

static int __init prandom_reseed_init(void)
{
	__prandom_reseed(false);
	mod_timer(&seed_timer, jiffies + 40 * HZ);
	return 0;
}
late_initcall(prandom_reseed_init);
