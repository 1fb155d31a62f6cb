// Counter folding over time and the /proc/vmstat text: a difference left below the threshold is
// folded by the periodic work, a CPU whose pass finds nothing stops until the shepherd sees a new
// difference on it, and the text lists every counter in its order with its clamps and halvings.
#include <norvo/ktest.h>
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/mm.h>
#include <norvo/slab.h>
#include <norvo/vmstat.h>
#include <norvo/cpumask.h>
#include <norvo/workqueue.h>
#include "../kernel/time/tick_fixture.h"

static struct zone *test_zone(void)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		return zone;
	return NULL;
}

// This CPU's difference of the bounce counter, which nothing else changes, once the work
// queued so far has run.
static int bounce_diff(struct zone *zone)
{
	flush_scheduled_work();
	return this_cpu_ptr(zone->pageset)->vm_stat_diff[NR_BOUNCE];
}

static void bounce_add(struct zone *zone, int delta)
{
	unsigned long flags;

	local_irq_save(flags);
	__mod_zone_page_state(zone, NR_BOUNCE, delta);
	local_irq_restore(flags);
}

static void periodic_folding(struct ktest *t)
{
	struct zone *zone = test_zone();
	const unsigned long bound = 3 * HZ; // the interval, rounded up to a whole second, and more
	int cpu = smp_processor_id();

	KTEST_ASSERT(t, zone);
	KTEST_ASSERT(t, this_cpu_ptr(zone->pageset)->stat_threshold >= 1);
	// A fold already due (its timer fired while earlier cases held the CPU) runs first: the
	// difference below must meet a periodic work that is a whole interval away.
	flush_scheduled_work();
	long before = atomic_read(&zone->vm_stat[NR_BOUNCE]) +
		      this_cpu_ptr(zone->pageset)->vm_stat_diff[NR_BOUNCE];

	// Below the threshold the difference waits for the periodic work, which needs time. A pass
	// of that work may be queued already (its timer fired while the previous suite ran): it
	// runs first, before there is a difference for it to fold.
	flush_scheduled_work();
	bounce_add(zone, 1);
	KTEST_EXPECT_NE(t, bounce_diff(zone), 0);
	KTEST_EXPECT(t, ktest_tick_until(bounce_diff(zone) == 0, bound));
	KTEST_EXPECT_EQ(t, atomic_read(&zone->vm_stat[NR_BOUNCE]), before + 1);

	// A pass that folds nothing takes the CPU off the round.
	KTEST_EXPECT(t, ktest_tick_until(cpumask_test_cpu(cpu, cpu_stat_off), 2 * bound));

	// Off the round, a new difference is found by the shepherd, which starts the CPU's work
	// again: the difference is folded and the work goes on.
	bounce_add(zone, -1);
	KTEST_EXPECT_NE(t, bounce_diff(zone), 0);
	KTEST_EXPECT(t, ktest_tick_until(bounce_diff(zone) == 0, bound));
	KTEST_EXPECT_EQ(t, atomic_read(&zone->vm_stat[NR_BOUNCE]), before);
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, cpu_stat_off));
}

// The line of the given name, or NULL.
static const char *vmstat_line(const char *text, const char *name, char *line, size_t size)
{
	size_t n = strlen(name);

	for (const char *p = text; *p;) {
		const char *end = strchrnul(p, '\n');

		if (!strncmp(p, name, n) && p[n] == ' ') {
			size_t len = min_t(size_t, end - p, size - 1);
			memcpy(line, p, len);
			line[len] = '\0';
			return line;
		}
		p = *end ? end + 1 : end;
	}
	return NULL;
}

static unsigned long vmstat_value(const char *text, const char *name)
{
	char line[80];
	const char *l = vmstat_line(text, name, line, sizeof(line));

	return l ? simple_strtoul(l + strlen(name) + 1, NULL, 10) : ~0UL;
}

static void proc_vmstat_text(struct ktest *t)
{
	KTEST_BIG(char, text, PAGE_SIZE);
	static const struct {
		int line;
		const char *name;
	} order[] = {
		{ 0, "nr_free_pages" },	    { 9, "nr_mapped" },
		{ 32, "nr_free_cma" },	    { 33, "nr_dirty_threshold" },
		{ 34, "nr_dirty_background_threshold" }, { 35, "pgpgin" },
		{ 46, "pgfault" },	    { 105, "balloon_migrate" },
	};

	ssize_t len = vmstat_show_vmstat(text, sizeof(text));
	KTEST_ASSERT(t, len > 0 && (size_t)len < sizeof(text));
	KTEST_EXPECT_EQ(t, (size_t)len, strlen(text));
	int lines = 0;
	for (const char *p = text; *p; p++)
		lines += *p == '\n';
	KTEST_EXPECT_EQ(t, lines, 106);
	for (const auto &o : order) {
		const char *p = text;
		for (int i = 0; i < o.line && p; i++) {
			p = strchr(p, '\n');
			p = p ? p + 1 : NULL;
		}
		KTEST_ASSERT(t, p);
		KTEST_EXPECT_EQ(t, strncmp(p, o.name, strlen(o.name)), 0);
	}
	KTEST_EXPECT_EQ(t, vmstat_value(text, "nr_free_pages"), global_page_state(NR_FREE_PAGES));

	// Sectors become kB; a counter briefly negative reads 0.
	unsigned long pgpgin = vmstat_value(text, "pgpgin");
	__count_vm_events(PGPGIN, 10);
	atomic_add(-5, &vm_stat[NR_BOUNCE]);
	vmstat_show_vmstat(text, sizeof(text));
	KTEST_EXPECT_EQ(t, vmstat_value(text, "pgpgin"), pgpgin + 5);
	KTEST_EXPECT_EQ(t, vmstat_value(text, "nr_bounce"), 0UL);
	atomic_add(5, &vm_stat[NR_BOUNCE]);
}


static int count_of(const char *text, const char *needle)
{
	int n = 0;

	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

// /proc/zoneinfo and /proc/pagetypeinfo: one section per populated zone, per-CPU lists for the
// online CPUs, and page-block counts that cover the zone.
static void proc_zone_files(struct ktest *t)
{
	KTEST_BIG(char, text, 16384);
	char want[96];
	struct zone *zone;
	int zones = 0;
	ssize_t len;

	len = vmstat_show_zoneinfo(text, sizeof(text));
	KTEST_ASSERT(t, len > 0 && (size_t)len < sizeof(text) - 1);
	for_each_populated_zone(zone) {
		zones++;
		snprintf(want, sizeof(want), "Node 0, zone %8s\n  pages free     ", zone->name);
		const char *sec = strstr(text, want);
		KTEST_ASSERT(t, sec != NULL);
		snprintf(want, sizeof(want), "\n        spanned  %lu\n        present  %lu\n",
			 zone->spanned_pages, zone->present_pages);
		KTEST_EXPECT(t, strstr(sec, want) != NULL);
		snprintf(want, sizeof(want), "\n  start_pfn:         %lu\n  inactive_ratio:    %u\n",
			 zone->zone_start_pfn, zone->inactive_ratio);
		KTEST_EXPECT(t, strstr(sec, want) != NULL);
	}
	KTEST_EXPECT_EQ(t, count_of(text, "\n    cpu: "), zones * (int)num_online_cpus());
	KTEST_EXPECT_EQ(t, count_of(text, "\n        protection: ("), zones);
	KTEST_EXPECT_EQ(t, count_of(text, "\n    nr_free_cma  "), zones);

	len = vmstat_show_pagetypeinfo(text, sizeof(text));
	KTEST_ASSERT(t, len > 0 && (size_t)len < sizeof(text) - 1);
	KTEST_EXPECT(t, strncmp(text, "Page block order: 9\nPages per block:  512\n\n"
				      "Free pages count per migrate type at order       0      1 ",
			     strlen("Page block order: 9\nPages per block:  512\n\n"
				    "Free pages count per migrate type at order       0      1 ")) == 0);
	KTEST_EXPECT_EQ(t, count_of(text, ", type "), zones * MIGRATE_TYPES);
	for_each_populated_zone(zone) {
		unsigned long blocks = 0, sum = 0;

		for (unsigned long pfn = zone->zone_start_pfn;
		     pfn < zone->zone_start_pfn + zone->spanned_pages; pfn += pageblock_nr_pages)
			blocks += pfn_valid(pfn);
		snprintf(want, sizeof(want), "\nNode 0, zone %8s ", zone->name);
		const char *p = strstr(strstr(text, "Number of blocks type "), want);
		KTEST_ASSERT(t, p != NULL);
		p += strlen(want);
		for (int i = 0; i < MIGRATE_TYPES; i++) {
			char *end;
			while (*p == ' ')
				p++;
			sum += simple_strtoul(p, &end, 10);
			p = end;
		}
		KTEST_EXPECT_EQ(t, sum, blocks);
	}
}

KTEST_SUITE(vmstat, KTEST_CASE(periodic_folding), KTEST_CASE(proc_vmstat_text),
	    KTEST_CASE(proc_zone_files));
