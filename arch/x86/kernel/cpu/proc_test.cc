// /proc/cpuinfo's blocks: the optional lines of a crafted record, the power-management names,
// and the iterator over the online CPUs.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/seq_file.h>
#include <norvo/cpumask.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>

static char text[4096];

static const char *render(struct cpuinfo_x86 *c)
{
	struct seq_file m;

	memset(&m, 0, sizeof(m));
	m.buf = text;
	m.size = sizeof(text);
	show_cpuinfo(&m, c);
	text[m.count < sizeof(text) ? m.count : sizeof(text) - 1] = '\0';
	return text;
}

static void optional_lines(struct ktest *t)
{
	static struct cpuinfo_x86 c;

	// A CPU without CPUID: no stepping, no cache size, no microcode, no features.
	memset(&c, 0, sizeof(c));
	c.cpuid_level = -1;
	c.x86_cache_size = -1;
	c.x86 = 4;
	c.cpu_index = 3;
	render(&c);
	KTEST_EXPECT(t, strncmp(text, "processor\t: 3\nvendor_id\t: unknown\ncpu family\t: 4\n"
				      "model\t\t: 0\nmodel name\t: unknown\nstepping\t: unknown\n",
			     strlen("processor\t: 3\nvendor_id\t: unknown\ncpu family\t: 4\n"
				    "model\t\t: 0\nmodel name\t: unknown\nstepping\t: unknown\n")) == 0);
	KTEST_EXPECT(t, strstr(text, "microcode") == NULL);
	KTEST_EXPECT(t, strstr(text, "cache size") == NULL);
	KTEST_EXPECT(t, strstr(text, "cpu MHz") == NULL);
	KTEST_EXPECT(t, strstr(text, "\ncpuid level\t: -1\n") != NULL);
	KTEST_EXPECT(t, strstr(text, "\nflags\t\t:\nbugs\t\t:") != NULL);

	// With them: each line in its place, bogomips in two decimals of lpj / 2000.
	strcpy(c.x86_vendor_id, "GenuineIntel");
	c.cpuid_level = 13;
	c.x86_mask = 0;
	c.microcode = 0x2a;
	c.x86_cache_size = 4096;
	c.loops_per_jiffy = 4999999;
	c.x86_capability[0] = 1u << 4; // tsc
	c.wp_works_ok = 1;
	render(&c);
	KTEST_EXPECT(t, strstr(text, "\nstepping\t: 0\nmicrocode\t: 0x2a\ncpu MHz\t\t: ") != NULL);
	KTEST_EXPECT(t, strstr(text, "\ncache size\t: 4096 KB\nphysical id\t: ") != NULL);
	KTEST_EXPECT(t, strstr(text, "\nflags\t\t: tsc\nbugs\t\t:\nbogomips\t: 2499.99\n") != NULL);
	KTEST_EXPECT(t, strstr(text, "\nfpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: 13\n"
				     "wp\t\t: yes\n") != NULL);
	KTEST_EXPECT(t, strstr(text, "\naddress sizes\t: ") != NULL);
}

static void power_management_names(struct ktest *t)
{
	static struct cpuinfo_x86 c;
	const char *p;

	memset(&c, 0, sizeof(c));
	c.x86_cache_size = -1;
	// Bit 0 has a name, bit 8 an empty one (nothing printed), bit 20 none (its number).
	c.x86_power = (1 << 0) | (1 << 8) | (1 << 20);
	render(&c);
	p = strstr(text, "power management:");
	KTEST_ASSERT(t, p != NULL);
	char want[64];
	snprintf(want, sizeof(want), "power management: %s [20]\n\n", x86_power_flags[0]);
	KTEST_EXPECT_STREQ(t, p, want);
}

static void one_block_per_online_cpu(struct ktest *t)
{
	struct seq_file m;
	loff_t pos = 0;
	unsigned int blocks = 0;
	void *v;

	memset(&m, 0, sizeof(m));
	for (v = cpuinfo_op.start(&m, &pos); v; v = cpuinfo_op.next(&m, v, &pos)) {
		const struct cpuinfo_x86 *c = (const struct cpuinfo_x86 *)v;

		KTEST_EXPECT(t, cpu_online((int)pos));
		KTEST_EXPECT_EQ(t, (loff_t)c->cpu_index, pos);
		blocks++;
	}
	cpuinfo_op.stop(&m, NULL);
	KTEST_EXPECT_EQ(t, blocks, num_online_cpus());
}

KTEST_SUITE(cpuinfo, KTEST_CASE(optional_lines), KTEST_CASE(power_management_names),
	    KTEST_CASE(one_block_per_online_cpu));
