// Mutexes, events and serialized methods as AML uses them, and notify delivery to installed
// handlers.
#include "aml_kit.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/sched.h>

AML_TEST_TABLE(sync);
AML_TEST_TABLE(notify);

#define INT(p, v) { p, 0, 0, AE_OK, ACPI_TYPE_INTEGER, v, NULL, 0 }
#define INT1(p, a, v) { p, 1, a, AE_OK, ACPI_TYPE_INTEGER, v, NULL, 0 }
#define FAILS(p, s) { p, 0, 0, s, 0, 0, NULL, 0 }

// Sync levels only rise while mutexes are taken and fall back in the reverse order; what one
// evaluation left acquired is given back when it ends.
static void mutex_ordering(struct ktest *t)
{
	static const struct aml_case cases[] = {
		FAILS("\\SY.ORD1", AE_AML_MUTEX_ORDER), // level 1 after level 3
		FAILS("\\SY.ORD2", AE_AML_MUTEX_ORDER), // level 1 released before level 3
		INT("\\SY.ORD3", 0),                    // both acquired (no time-out), in order
		INT("\\SY.REC", 0),                     // the owner may acquire again
		FAILS("\\SY.REL", AE_AML_MUTEX_NOT_ACQUIRED),
		INT("\\SY.LEFT", 1),
		INT("\\SY.ORD3", 0),                    // LEFT's acquisition did not outlive it
		FAILS("\\SY.SM", AE_AML_MUTEX_ORDER),   // a serialized method holds its level
		INT1("\\SY.SR", 3, 7),                  // and may call itself
		INT("\\SY.EVT", 6),                     // signalled, timed out, reset
	};

	aml_kit_run(t, aml_sync, cases, ARRAY_SIZE(cases), "\\SY");
}

KTEST_SUITE(aml_sync, KTEST_CASE(mutex_ordering));

struct notify_log {
	int n;
	acpi_handle node[4];
	u32 value[4];
	bool on_notify_queue[4];
};

static void record_notify(acpi_handle node, u32 value, void *context)
{
	struct notify_log *log = (struct notify_log *)context;

	if (log->n < 4) {
		log->node[log->n] = node;
		log->value[log->n] = value;
		log->on_notify_queue[log->n] = strstr(current->comm, "kworker") != NULL;
		log->n++;
	}
}

static void notify_reaches_handlers(struct ktest *t)
{
	static struct notify_log sys, dev;
	union acpi_object *o;
	acpi_handle nt, nv;
	u64 arg;

	memset(&sys, 0, sizeof(sys));
	memset(&dev, 0, sizeof(dev));
	if (!aml_kit_load(t, aml_notify))
		return;
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\NT", &nt) == AE_OK);
	KTEST_ASSERT(t, acpi_get_handle(nt, "NV", &nv) == AE_OK);
	KTEST_EXPECT_EQ(t, acpi_install_notify_handler(nt, ACPI_SYSTEM_NOTIFY, record_notify, &sys),
			AE_OK);
	KTEST_EXPECT_EQ(t, acpi_install_notify_handler(nt, ACPI_SYSTEM_NOTIFY, record_notify, &sys),
			AE_ALREADY_EXISTS);
	KTEST_EXPECT_EQ(t, acpi_install_notify_handler(nv, ACPI_DEVICE_NOTIFY, record_notify, &dev),
			AE_TYPE);
	// Values up to 0x7f are system notifications, the rest device ones.
	static const u64 fired[] = { 0x02, 0x80, 0x01 };
	for (u64 v : fired) {
		arg = v;
		KTEST_EXPECT_EQ(t, aml_kit_eval("\\NT.FIRE", &arg, 1, &o), AE_OK);
	}
	acpi_os_wait_events_complete();
	KTEST_EXPECT_EQ(t, sys.n, 2);
	KTEST_EXPECT_EQ(t, sys.value[0], 0x02);
	KTEST_EXPECT_EQ(t, sys.value[1], 0x01);
	KTEST_EXPECT(t, sys.node[0] == nt && sys.on_notify_queue[0]);
	KTEST_EXPECT_EQ(t, dev.n, 0);
	KTEST_EXPECT_EQ(t, acpi_install_notify_handler(nt, ACPI_DEVICE_NOTIFY, record_notify, &dev),
			AE_OK);
	KTEST_EXPECT_EQ(t, acpi_remove_notify_handler(nt, ACPI_SYSTEM_NOTIFY, record_notify), AE_OK);
	arg = 0x80;
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\NT.FIRE", &arg, 1, &o), AE_OK);
	arg = 0x03;
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\NT.FIRE", &arg, 1, &o), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_remove_notify_handler(nt, ACPI_DEVICE_NOTIFY, record_notify), AE_OK);
	// Removal waited for the queued call; nothing arrives after it.
	KTEST_EXPECT_EQ(t, dev.n, 1);
	KTEST_EXPECT_EQ(t, dev.value[0], 0x80);
	KTEST_EXPECT_EQ(t, sys.n, 2);
	KTEST_EXPECT_EQ(t, acpi_remove_notify_handler(nt, ACPI_DEVICE_NOTIFY, record_notify),
			AE_NOT_EXIST);
	// Notify of a plain name is the firmware's error.
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\NT.BAD", NULL, 0, &o), AE_AML_OPERAND_TYPE);
	aml_kit_unload(t, "\\NT");
}

KTEST_SUITE(aml_notify, KTEST_CASE(notify_reaches_handlers));
