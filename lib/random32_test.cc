// The Tausworthe generator against sequences worked out by hand from its recurrence, the byte
// filler's word order and tail, and reseeding of every CPU's state.
#include <norvo/ktest.h>
#include <norvo/random.h>
#include <norvo/percpu.h>
#include <norvo/cpumask.h>
#include <norvo/smp.h>
#include <norvo/string.h>

struct rnd_sequence {
	struct rnd_state seed;
	u32 out[6];
};

// The first seed is the smallest legal one, where each component's first step is easy to
// follow by hand: 2 -> 0x80000, 8 -> 0x20, 16 -> 0x800, 128 -> 0x100000.
static const struct rnd_sequence rnd_sequences[] = {
	{ { 2, 8, 16, 128 },
	  { 0x00180820, 0x000419c8, 0x42200624, 0x00828214, 0x31412e59, 0x904da602 } },
	{ { 0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321 },
	  { 0x6d999391, 0x45808091, 0x176619da, 0x3d86765a, 0xa537210c, 0xc9ee094f } },
};

static void known_sequences(struct ktest *t)
{
	for (const auto &c : rnd_sequences) {
		struct rnd_state s = c.seed;
		for (unsigned int i = 0; i < ARRAY_SIZE(c.out); i++) {
			u32 got = prandom_u32_state(&s);
			KTEST_EXPECT_EQ(t, got, c.out[i]);
			if (got != c.out[i])
				printk("ktest:     seed s1 %#x output %u\n", c.seed.s1, i);
		}
	}
}

// Each component advances by its own shifts and mask; the output alone could hide two of them
// swapped, so the components are checked one by one.
static void one_step_components(struct ktest *t)
{
	struct rnd_state s = { 2, 8, 16, 128 };

	KTEST_EXPECT_EQ(t, prandom_u32_state(&s), 0x80000U ^ 0x20U ^ 0x800U ^ 0x100000U);
	KTEST_EXPECT_EQ(t, s.s1, 0x80000U);
	KTEST_EXPECT_EQ(t, s.s2, 0x20U);
	KTEST_EXPECT_EQ(t, s.s3, 0x800U);
	KTEST_EXPECT_EQ(t, s.s4, 0x100000U);
}

static void warmup_ten_steps(struct ktest *t)
{
	struct rnd_state s = { 2, 8, 16, 128 };

	prandom_warmup(&s);
	KTEST_EXPECT_EQ(t, s.s1, 0x840800c1U);
	KTEST_EXPECT_EQ(t, s.s2, 0x00800000U);
	KTEST_EXPECT_EQ(t, s.s3, 0x20054008U);
	KTEST_EXPECT_EQ(t, s.s4, 0x09009020U);
}

// Seven bytes: one whole word little-endian, then the low three bytes of the next output.
static void bytes_word_order_and_tail(struct ktest *t)
{
	static const u8 want[7] = { 0x91, 0x93, 0x99, 0x6d, 0x91, 0x80, 0x80 };
	struct rnd_state s = rnd_sequences[1].seed;
	u8 buf[8];

	memset(buf, 0xa5, sizeof(buf));
	prandom_bytes_state(&s, buf, 7);
	KTEST_EXPECT_MEMEQ(t, buf, want, 7);
	KTEST_EXPECT_EQ(t, buf[7], 0xa5);
	// Exactly two outputs consumed: the next one is the third of the sequence.
	KTEST_EXPECT_EQ(t, prandom_u32_state(&s), rnd_sequences[1].out[2]);
}

// Every length uses one output per started word and writes nothing past the end.
static void bytes_lengths(struct ktest *t)
{
	static const unsigned int lengths[] = { 0, 1, 3, 4, 5, 8, 11 };

	for (unsigned int len : lengths) {
		struct rnd_state s = rnd_sequences[0].seed;
		u8 buf[16];

		memset(buf, 0xa5, sizeof(buf));
		prandom_bytes_state(&s, buf, len);
		for (unsigned int i = 0; i < len; i++) {
			u8 want = (u8)(rnd_sequences[0].out[i / 4] >> (8 * (i % 4)));
			KTEST_EXPECT_EQ(t, buf[i], want);
		}
		for (unsigned int i = len; i < sizeof(buf); i++)
			KTEST_EXPECT_EQ(t, buf[i], 0xa5);
		unsigned int used = (len + 3) / 4;
		KTEST_EXPECT_EQ(t, prandom_u32_state(&s), rnd_sequences[0].out[used]);
	}
}

// Entropy equal to this CPU's s1 cancels it to 0, which the bound turns into 2; other CPUs get
// their own s1 XOR the entropy. Every CPU is then warmed up.
static void seed_every_cpu(struct ktest *t)
{
	static struct rnd_state before[NR_CPUS];
	int cpu, me = get_cpu();

	for_each_possible_cpu(cpu) {
		per_cpu(net_rand_state, cpu) = rnd_sequences[1].seed;
		per_cpu(net_rand_state, cpu).s1 += cpu;
		before[cpu] = per_cpu(net_rand_state, cpu);
	}
	u32 entropy = before[me].s1;
	prandom_seed(entropy);

	for_each_possible_cpu(cpu) {
		struct rnd_state want = before[cpu];
		// Each seed passes the generator's bound: a component below 2 is raised by 2.
		want.s1 ^= entropy;
		if (want.s1 < 2)
			want.s1 += 2;
		prandom_warmup(&want);
		KTEST_EXPECT_MEMEQ(t, &per_cpu(net_rand_state, cpu), &want, sizeof(want));
	}
	put_cpu();
}

// The per-CPU calls run this CPU's state, the same as the _state forms on it.
static void this_cpu_state(struct ktest *t)
{
	struct rnd_state s = rnd_sequences[1].seed;
	u8 buf[5];

	get_cpu();
	*this_cpu_ptr(&net_rand_state) = s;
	KTEST_EXPECT_EQ(t, prandom_u32(), rnd_sequences[1].out[0]);
	prandom_bytes(buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, buf[0], (u8)rnd_sequences[1].out[1]);
	KTEST_EXPECT_EQ(t, buf[4], (u8)rnd_sequences[1].out[2]);
	KTEST_EXPECT_EQ(t, prandom_u32(), rnd_sequences[1].out[3]);
	put_cpu();
}

// A state left at zero would only ever produce zero; the start-up seeding must avoid that
// whatever the time-stamp counter and hardware seed give, and leave CPUs with different states.
static void init_seeds_usable_states(struct ktest *t)
{
	int cpu, prev = NR_CPUS;

	prandom_init();
	for_each_possible_cpu(cpu) {
		struct rnd_state s = per_cpu(net_rand_state, cpu);
		u32 x = prandom_u32_state(&s), y = prandom_u32_state(&s);
		KTEST_EXPECT(t, x != 0 || y != 0);
		if (prev != NR_CPUS)
			KTEST_EXPECT(t, memcmp(&per_cpu(net_rand_state, cpu),
					       &per_cpu(net_rand_state, prev), sizeof(s)) != 0);
		prev = cpu;
	}
}

KTEST_SUITE(random32, KTEST_CASE(known_sequences), KTEST_CASE(one_step_components),
	    KTEST_CASE(warmup_ten_steps), KTEST_CASE(bytes_word_order_and_tail),
	    KTEST_CASE(bytes_lengths), KTEST_CASE(seed_every_cpu), KTEST_CASE(this_cpu_state),
	    KTEST_CASE(init_seeds_usable_states));
