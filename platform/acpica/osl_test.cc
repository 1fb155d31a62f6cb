// The OS services the interpreter calls back: semaphore units and time-outs, deferred work on
// its queues, the timer, port reads without a destination and the override hooks.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/sched.h>
#include <norvo/delay.h>
#include <acpi/acpiosxf.h>

static void semaphore_units_and_timeouts(struct ktest *t)
{
	acpi_semaphore sem;

	KTEST_EXPECT_EQ(t, acpi_os_create_semaphore(1, 2, &sem), AE_BAD_PARAMETER);
	KTEST_ASSERT(t, acpi_os_create_semaphore(1, 0, &sem) == AE_OK);
	// Two units at once are not supported, and nothing is waited for.
	KTEST_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 2, ACPI_WAIT_FOREVER), AE_SUPPORT);
	KTEST_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 1, 0), AE_TIME);
	u64 before = acpi_os_get_timer();
	KTEST_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 1, 20), AE_TIME);
	// The timer runs on (in 100-ns units) across the wait.
	KTEST_EXPECT_GT(t, acpi_os_get_timer(), before);
	KTEST_EXPECT_EQ(t, acpi_os_signal_semaphore(sem, 1), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_wait_semaphore(sem, 1, ACPI_WAIT_FOREVER), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_signal_semaphore(sem, 2), AE_SUPPORT);
	KTEST_EXPECT_EQ(t, acpi_os_wait_semaphore(NULL, 1, 0), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_delete_semaphore(sem), AE_OK);
}

struct deferred {
	int runs;
	char comm[16];
};

static void deferred_call(void *ctx)
{
	struct deferred *d = (struct deferred *)ctx;

	d->runs++;
	memcpy(d->comm, current->comm, sizeof(d->comm));
}

static void deferred_work_runs_on_its_queue(struct ktest *t)
{
	static struct deferred notify, general;

	memset(&notify, 0, sizeof(notify));
	memset(&general, 0, sizeof(general));
	KTEST_ASSERT(t, acpi_os_initialize1() == AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_execute(OSL_NOTIFY_HANDLER, deferred_call, &notify), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_execute(OSL_GPE_HANDLER, deferred_call, &general), AE_OK);
	acpi_os_wait_events_complete();
	KTEST_EXPECT_EQ(t, notify.runs, 1);
	KTEST_EXPECT_EQ(t, general.runs, 1);
	KTEST_EXPECT(t, !strncmp(notify.comm, "kworker", 7));
}

static void ports_and_overrides(struct ktest *t)
{
	const char *name = "x";
	struct acpi_table_header h = {}, *nt = &h;
	u32 v = 0xdeadbeef;

	// The CMOS index port reads back; a NULL destination is allowed.
	KTEST_EXPECT_EQ(t, acpi_os_read_port(0x70, NULL, 8), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_os_read_port(0x70, &v, 8), AE_OK);
	KTEST_EXPECT_LE(t, v, 0xff);
	KTEST_EXPECT_EQ(t, acpi_os_read_port(0x70, &v, 64), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_predefined_override(NULL, &name), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_predefined_override("_OS_", &name), AE_OK);
	KTEST_EXPECT(t, name == NULL); // no "acpi_os_name=" given
	KTEST_EXPECT_EQ(t, acpi_os_table_override(&h, NULL), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_os_table_override(&h, &nt), AE_OK);
	KTEST_EXPECT(t, nt == NULL);
}

KTEST_SUITE(aml_osl, KTEST_CASE(semaphore_units_and_timeouts),
	    KTEST_CASE(deferred_work_runs_on_its_queue), KTEST_CASE(ports_and_overrides));
