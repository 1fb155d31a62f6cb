// The interrupt files: the /proc/interrupts table (header, rows, the architecture's rows) and
// the per-line routing, hint, node and spurious files with their parsers.
#include "irq_fixture.h"
#include <norvo/seq_file.h>
#include <norvo/uaccess.h>
#include <norvo/ktest_mem.h>

struct test_seq {
	struct seq_file m;
	char buf[4096];
};

static void seq_reset(struct test_seq *s)
{
	memset(&s->m, 0, sizeof(s->m));
	s->m.buf = s->buf;
	s->m.size = sizeof(s->buf);
	s->buf[0] = '\0';
}

static const char *seq_text(struct test_seq *s)
{
	s->buf[s->m.count < sizeof(s->buf) ? s->m.count : sizeof(s->buf) - 1] = '\0';
	return s->buf;
}

static void show_position(struct test_seq *s, int pos)
{
	loff_t p = pos;

	seq_reset(s);
	show_interrupts(&s->m, &p);
}

// The number column is 3 wide, one more for each power of ten from 1000 up to nr_irqs; the
// header is that width plus 8 blanks, then one column per online CPU.
static void proc_header_width(struct ktest *t)
{
	static struct test_seq s;
	int saved = nr_irqs;
	const struct {
		int nr;
		int blanks;
	} cases[] = { { 256, 11 }, { 999, 11 }, { 1000, 12 }, { 2304, 12 }, { 9999, 12 },
		      { 10000, 13 }, { 10500, 13 } };

	for (const auto &c : cases) {
		char expect[32 + 12 * NR_CPUS];
		int n, cpu;

		nr_irqs = c.nr;
		show_position(&s, 0);
		n = snprintf(expect, sizeof(expect), "%*s", c.blanks, "");
		for_each_online_cpu(cpu)
			n += snprintf(expect + n, sizeof(expect) - (size_t)n, "CPU%-8d", cpu);
		snprintf(expect + n, sizeof(expect) - (size_t)n, "\n");
		KTEST_EXPECT(t, !strncmp(seq_text(&s), expect, strlen(expect)));
	}
	nr_irqs = saved;
	show_position(&s, 0);
}

// The width the table uses now (computed at position 0).
static int table_width(void)
{
	int prec = 3;

	for (int j = 1000; prec < 10 && j <= nr_irqs; ++prec)
		j *= 10;
	return prec;
}

// The start of a row: the number and one count per online CPU (the suite's thread may run on
// any of them, so the counts are read back per CPU).
static int row_prefix(char *buf, size_t size, unsigned int irq)
{
	int n = snprintf(buf, size, "%*d: ", table_width(), irq);
	int cpu;

	for_each_online_cpu(cpu)
		n += snprintf(buf + n, size - (size_t)n, "%10u ", kstat_irqs_cpu(irq, cpu));
	return n;
}

static void print_fake(struct irq_data *, struct seq_file *p)
{
	seq_printf(p, " %s", "printed-chip");
}

// A line's row: its counts, chip, hardware number in a domain, flow name and device names. A line
// without actions shows only while it has counts.
static void proc_rows(struct ktest *t)
{
	static struct test_seq s;
	struct test_line l;
	struct test_dev a = { .ret = IRQ_HANDLED }, b = a;
	char expect[160 + 11 * NR_CPUS];
	int n;

	show_position(&s, 0);
	KTEST_ASSERT(t, test_line_init(&l, handle_simple_irq, FAKE_BASIC));
	show_position(&s, (int)l.irq);
	KTEST_EXPECT_STREQ(t, seq_text(&s), "");
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "dev1", &a) == 0);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, IRQREQ_SHARED, "dev2", &b) == 0);
	test_fire(&l);
	test_fire(&l);
	unsigned int fired = 0;
	int cpu;
	for_each_online_cpu(cpu)
		fired += kstat_irqs_cpu(l.irq, cpu);
	KTEST_EXPECT_EQ(t, fired, 2u);
	show_position(&s, (int)l.irq);
	n = row_prefix(expect, sizeof(expect), l.irq);
	snprintf(expect + n, sizeof(expect) - (size_t)n, " %8s-%-8s  dev1, dev2\n", "fake", "flow");
	KTEST_EXPECT_STREQ(t, seq_text(&s), expect);

	// Freed but counted: still a row, without names.
	free_irq(l.irq, &a);
	free_irq(l.irq, &b);
	show_position(&s, (int)l.irq);
	n = row_prefix(expect, sizeof(expect), l.irq);
	snprintf(expect + n, sizeof(expect) - (size_t)n, " %8s-%-8s\n", "fake", "flow");
	KTEST_EXPECT_STREQ(t, seq_text(&s), expect);

	// A chip that prints itself; a line in a domain shows its hardware number.
	l.fc.chip.irq_print_chip = print_fake;
	struct irq_domain *d = irq_domain_add_linear(NULL, 8, &irq_domain_simple_ops, NULL);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, irq_domain_associate(d, l.irq, 5) == 0);
	show_position(&s, (int)l.irq);
	n = row_prefix(expect, sizeof(expect), l.irq);
	snprintf(expect + n, sizeof(expect) - (size_t)n, " printed-chip %*d-%-8s\n", table_width(), 5,
		 "flow");
	KTEST_EXPECT_STREQ(t, seq_text(&s), expect);
	irq_domain_disassociate(d, l.irq);
	irq_domain_remove(d);
	test_line_release(&l);
}

// After the last line, the architecture's rows: per-CPU counts of its own interrupt kinds, the
// platform row only with a platform callback, then the error and mismatch counts.
static void proc_arch_rows(struct ktest *t)
{
	static struct test_seq s;
	char expect[32];

	show_position(&s, 0);
	show_position(&s, nr_irqs);
	const char *text = seq_text(&s);
	static const char *const rows[] = { "NMI", "LOC", "SPU", "PMI", "IWI", "RTR", "RES", "CAL",
					    "TLB", "TRM", "THR", "HYP", "ERR", "MIS" };
	for (const char *row : rows) {
		snprintf(expect, sizeof(expect), "%*s: ", table_width(), row);
		KTEST_EXPECT(t, strstr(text, expect) != NULL);
	}
	KTEST_EXPECT(t, strstr(text, "PLT") == NULL);
	KTEST_EXPECT(t, strstr(text, "  Function call interrupts\n") != NULL);
	show_position(&s, nr_irqs + 1);
	KTEST_EXPECT_STREQ(t, seq_text(&s), "");
}

// The text of a one-CPU-per-bit mask as the files print it, over nr_cpu_ids bits.
static void mask_of_cpu0(char *buf, size_t size)
{
	int digits = (nr_cpu_ids + 3) / 4;

	snprintf(buf, size, "%0*x\n", digits, 1);
}

static ssize_t write_affinity(unsigned int irq, bool list, const char *text)
{
	mm_segment_t old = get_fs();
	ssize_t ret;

	set_fs(KERNEL_DS);
	ret = irq_affinity_write(irq, list, ktest_user_ptr(text), strlen(text));
	set_fs(old);
	return ret;
}

// Writing a line's routing: applied, refused by lines that cannot move, by parse errors and by
// the controller (whose error the writer gets, the routing unchanged); a mask without an online
// CPU routes the line as at request time.
static void proc_affinity_writes(struct ktest *t)
{
	static struct test_seq s;
	struct test_line l;
	struct test_dev a = {};
	char expect[16];
	struct cpumask all;

	cpumask_setall(&all);
	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC | FAKE_SET_AFFINITY));
	irq_set_status_flags(l.irq, IRQ_MOVE_PCNTXT);
	KTEST_ASSERT(t, request_irq(l.irq, test_handler, 0, "dev", &a) == 0);

	KTEST_EXPECT_EQ(t, write_affinity(l.irq, false, "1\n"), 2);
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, cpumask_of(0)));
	KTEST_EXPECT_EQ(t, write_affinity(l.irq, true, "0\n"), 2);
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, cpumask_of(0)));
	seq_reset(&s);
	irq_affinity_show(&s.m, l.irq, false);
	mask_of_cpu0(expect, sizeof(expect));
	KTEST_EXPECT_STREQ(t, seq_text(&s), expect);
	seq_reset(&s);
	irq_affinity_show(&s.m, l.irq, true);
	KTEST_EXPECT_STREQ(t, seq_text(&s), "0\n");

	KTEST_EXPECT_EQ(t, write_affinity(l.irq, false, "zz"), -EINVAL);

	// An all-zero mask keeps the line routed: chosen as at request time.
	cpumask_copy(&l.desc->irq_data.affinity, &all);
	fake_clear(&l.fc);
	KTEST_EXPECT_EQ(t, write_affinity(l.irq, false, "0"), 1);
	KTEST_EXPECT_STREQ(t, l.fc.log, "set_affinity");
	struct cpumask expect_mask;
	cpumask_and(&expect_mask, cpu_online_mask, &irq_default_affinity);
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, &expect_mask));

	// The controller refuses: the writer learns it and the routing stays.
	cpumask_copy(&l.desc->irq_data.affinity, &all);
	l.fc.set_affinity_ret = -ENOSPC;
	KTEST_EXPECT_EQ(t, write_affinity(l.irq, false, "1"), -ENOSPC);
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, &all));
	l.fc.set_affinity_ret = 0;

	// Per-CPU lines cannot be re-routed.
	irq_set_status_flags(l.irq, IRQ_PER_CPU);
	KTEST_EXPECT_EQ(t, write_affinity(l.irq, false, "1"), -EIO);
	irq_clear_status_flags(l.irq, IRQ_PER_CPU);

	// While a move is pending the files show it.
	irq_clear_status_flags(l.irq, IRQ_MOVE_PCNTXT);
	KTEST_EXPECT_EQ(t, write_affinity(l.irq, false, "1"), 1);
	seq_reset(&s);
	irq_affinity_show(&s.m, l.irq, true);
	KTEST_EXPECT_STREQ(t, seq_text(&s), "0\n");
	KTEST_EXPECT(t, cpumask_equal(&l.desc->irq_data.affinity, &all));
	test_line_release(&l);
}

// The default routing: an empty mask is refused.
static void proc_default_affinity(struct ktest *t)
{
	static struct test_seq s;
	struct cpumask saved = irq_default_affinity;
	mm_segment_t old = get_fs();
	char expect[16];

	set_fs(KERNEL_DS);
	KTEST_EXPECT_EQ(t, irq_default_affinity_write(ktest_user_ptr("0\n"), 2), -EINVAL);
	KTEST_EXPECT(t, cpumask_equal(&irq_default_affinity, &saved));
	KTEST_EXPECT_EQ(t, irq_default_affinity_write(ktest_user_ptr("g"), 1), -EINVAL);
	KTEST_EXPECT_EQ(t, irq_default_affinity_write(ktest_user_ptr("1\n"), 2), 2);
	set_fs(old);
	KTEST_EXPECT(t, cpumask_equal(&irq_default_affinity, cpumask_of(0)));
	seq_reset(&s);
	irq_default_affinity_show(&s.m);
	mask_of_cpu0(expect, sizeof(expect));
	KTEST_EXPECT_STREQ(t, seq_text(&s), expect);
	irq_default_affinity = saved;
}

// The hint, node and spurious files.
static void proc_line_files(struct ktest *t)
{
	static struct test_seq s;
	struct test_line l;
	char expect[80];

	KTEST_ASSERT(t, test_line_init(&l, handle_level_irq, FAKE_BASIC));
	seq_reset(&s);
	irq_affinity_hint_show(&s.m, l.irq);
	snprintf(expect, sizeof(expect), "%0*x\n", (nr_cpu_ids + 3) / 4, 0);
	KTEST_EXPECT_STREQ(t, seq_text(&s), expect);
	l.desc->affinity_hint = cpumask_of(0);
	seq_reset(&s);
	irq_affinity_hint_show(&s.m, l.irq);
	mask_of_cpu0(expect, sizeof(expect));
	KTEST_EXPECT_STREQ(t, seq_text(&s), expect);
	l.desc->affinity_hint = NULL;

	seq_reset(&s);
	irq_node_show(&s.m, l.irq);
	KTEST_EXPECT_STREQ(t, seq_text(&s), "-1\n");

	l.desc->irq_count = 12;
	l.desc->irqs_unhandled = 3;
	l.desc->last_unhandled = 250;
	seq_reset(&s);
	irq_spurious_show(&s.m, l.irq);
	KTEST_EXPECT_STREQ(t, seq_text(&s), "count 12\nunhandled 3\nlast_unhandled 1000 ms\n");
	test_line_release(&l);
}

KTEST_SUITE(irq_proc, KTEST_CASE(proc_header_width), KTEST_CASE(proc_rows),
	    KTEST_CASE(proc_arch_rows), KTEST_CASE(proc_affinity_writes),
	    KTEST_CASE(proc_default_affinity), KTEST_CASE(proc_line_files));
