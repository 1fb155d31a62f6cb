// The ACPI core as start-up leaves it: the firmware's namespace loaded, the machine in ACPI mode,
// the SCI requested under its name, the fixed register blocks claimed, a fixed event travelling
// from the hardware through the SCI to its handler, the GPE blocks answering for their events,
// and a system notification answered through the notify queue.
#include "../../platform/acpica/aml_kit.h"
#include "acpi_test.h"
#include <norvo/acpi.h>
#include <norvo/ktest_file.h>
#include <norvo/slab.h>
#include <norvo/kstrtox.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/sched.h>
#include <norvo/hardirq.h>
#include <norvo/reboot.h>
#include <asm/acpi.h>

AML_TEST_TABLE(bus);

#define BUS_PROC "/proc-acpi-bus-test"

static bool proc_mounted(struct ktest *t)
{
	char probe[64];

	snprintf(probe, sizeof(probe), "%s/self", BUS_PROC);
	if (ktest_mode_of(probe))
		return true;
	sys_mkdir(ktest_user_str(BUS_PROC), 0755);
	long err = sys_mount(ktest_user_str("proc"), ktest_user_str(BUS_PROC),
			     ktest_user_str("proc"), 0, nullptr);
	KTEST_EXPECT_EQ(t, err, 0L);
	return err == 0;
}

// Whether the line of /proc/interrupts for irq ends in the name.
static bool irq_named(const char *text, unsigned int irq, const char *name)
{
	char head[16], line[256];
	size_t n = strlen(name);

	snprintf(head, sizeof(head), "\n%3u:", irq);
	const char *l = strstr(text, head);
	if (!l)
		return false;
	const char *end = strchrnul(l + 1, '\n');
	size_t len = min_t(size_t, (size_t)(end - l - 1), sizeof(line) - 1);
	memcpy(line, l + 1, len);
	line[len] = 0;
	return len > n && !strcmp(line + len - n, name) && line[len - n - 1] == ' ';
}

static void startup_state(struct ktest *t)
{
	static const char *const paths[] = { "\\_SB.PCI0", "\\_SB.PCI0._PRT", "\\_S5", "\\_GPE" };
	const size_t size = 8192;
	char *text = (char *)kmalloc(size, GFP_KERNEL);
	unsigned int irq;
	acpi_handle h;

	KTEST_ASSERT(t, text);
	KTEST_ASSERT(t, !acpi_disabled && acpi_gbl_namespace_loaded && acpi_gbl_events_initialized);
	for (const char *p : paths)
		KTEST_EXPECT_MSG(t, acpi_get_handle(NULL, p, &h) == AE_OK, "%s missing", p);
	// ACPI mode: the SCI enable bit of PM1a control.
	u32 cnt = 0;
	acpi_os_read_port(acpi_gbl_FADT.pm1a_control_block, &cnt, 16);
	KTEST_EXPECT(t, cnt & 1);

	KTEST_ASSERT(t, proc_mounted(t));
	KTEST_ASSERT(t, acpi_gsi_to_irq(acpi_gbl_FADT.sci_interrupt, &irq) == 0);
	KTEST_ASSERT(t, ktest_read_file(BUS_PROC "/interrupts", text, size) > 0);
	KTEST_EXPECT_MSG(t, irq_named(text, irq, "acpi"), "IRQ %u is not \"acpi\"", irq);

	// The fixed blocks, each under its name, as the FADT gives them.
	static const char *const blocks[] = { "ACPI PM1a_EVT_BLK", "ACPI PM1a_CNT_BLK",
					      "ACPI PM_TMR", "ACPI GPE0_BLK" };
	KTEST_ASSERT(t, ktest_read_file(BUS_PROC "/ioports", text, size) > 0);
	for (const char *b : blocks)
		KTEST_EXPECT_MSG(t, strstr(text, b), "%s not in /proc/ioports", b);
	char want[64];
	snprintf(want, sizeof(want), "%04x-%04x : ACPI PM1a_EVT_BLK",
		 acpi_gbl_FADT.pm1a_event_block,
		 acpi_gbl_FADT.pm1a_event_block + acpi_gbl_FADT.pm1_event_length - 1);
	KTEST_EXPECT_MSG(t, strstr(text, want), "no \"%s\"", want);
	kfree(text);
}

struct fixed_count {
	int calls;
	bool in_irq;
};

static u32 count_fixed(void *ctx)
{
	struct fixed_count *c = (struct fixed_count *)ctx;

	c->in_irq = in_irq();
	WRITE_ONCE(c->calls, c->calls + 1);
	return ACPI_INTERRUPT_HANDLED;
}

static struct {
	u32 type, number;
	int seen;
} global_seen;

static void global_event(u32 type, acpi_handle, u32 number, void *)
{
	if (type == ACPI_EVENT_TYPE_FIXED && number == ACPI_EVENT_PMTIMER) {
		global_seen.type = type;
		global_seen.number = number;
		global_seen.seen++;
	}
}

// The PM timer's carry sets its status bit every 2^23 ticks (2.3 s): the one fixed event the
// machine raises by itself, through the same registers and SCI as the buttons.
static void fixed_event_through_sci(struct ktest *t)
{
	static struct fixed_count c;
	acpi_event_status st = 0;
	u32 handled = acpi_irq_handled;

	KTEST_ASSERT(t, acpi_gbl_events_initialized);
	c = {};
	KTEST_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_PMTIMER, &st), AE_OK);
	KTEST_EXPECT(t, !(st & ACPI_EVENT_FLAG_ENABLED));
	// There is one global handler; the event counters of sysfs may have taken it at start-up.
	acpi_status gs = acpi_install_global_event_handler(global_event, NULL);
	KTEST_EXPECT(t, gs == AE_OK || gs == AE_ALREADY_EXISTS);
	KTEST_EXPECT_EQ(t, acpi_install_global_event_handler(global_event, NULL), AE_ALREADY_EXISTS);
	KTEST_ASSERT(t, acpi_install_fixed_event_handler(ACPI_EVENT_PMTIMER, count_fixed, &c) == AE_OK);
	KTEST_EXPECT_EQ(t, acpi_install_fixed_event_handler(ACPI_EVENT_PMTIMER, count_fixed, &c),
			AE_ALREADY_EXISTS);
	KTEST_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_PMTIMER, &st), AE_OK);
	KTEST_EXPECT_EQ(t, st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER),
			(u32)(ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER));
	for (int i = 0; i < 60 && READ_ONCE(c.calls) < 2; i++)
		msleep(100);
	KTEST_EXPECT_EQ(t, acpi_remove_fixed_event_handler(ACPI_EVENT_PMTIMER, count_fixed), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_remove_fixed_event_handler(ACPI_EVENT_PMTIMER, count_fixed),
			AE_NOT_EXIST);
	KTEST_EXPECT_GE(t, c.calls, 2);
	KTEST_EXPECT(t, c.in_irq);
	KTEST_EXPECT_GE(t, acpi_irq_handled - handled, 2u);
	if (gs == AE_OK)
		KTEST_EXPECT(t, global_seen.seen >= 2 && global_seen.type == ACPI_EVENT_TYPE_FIXED);
	// Off again: no more calls once removed.
	int calls = c.calls;
	msleep(2500);
	KTEST_EXPECT_EQ(t, c.calls, calls);
	KTEST_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_PMTIMER, &st), AE_OK);
	KTEST_EXPECT(t, !(st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER)));
	// Events beyond the last one are the caller's error.
	KTEST_EXPECT_EQ(t, acpi_enable_event(ACPI_EVENT_MAX + 1, 0), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_install_fixed_event_handler(ACPI_EVENT_MAX + 1, count_fixed, &c),
			AE_BAD_PARAMETER);
}

static u32 gpe_handler(acpi_handle, u32, void *)
{
	return ACPI_INTERRUPT_HANDLED;
}

// The FADT's GPE block: reference-counted enabling reaches the enable register, a handler shows
// in the status, numbers beyond the block are refused.
static void gpe_block(struct ktest *t)
{
	u32 count = acpi_current_gpe_count();
	acpi_event_status st;
	u32 gpe = count - 1; // the last GPE: no firmware method of these machines uses it

	KTEST_ASSERT(t, count == (u32)acpi_gbl_FADT.gpe0_block_length / 2 * 8 +
				    (u32)acpi_gbl_FADT.gpe1_block_length / 2 * 8);
	KTEST_EXPECT_EQ(t, acpi_get_gpe_status(NULL, gpe, &st), AE_OK);
	KTEST_EXPECT_EQ(t, st, 0u);
	KTEST_EXPECT_EQ(t, acpi_enable_gpe(NULL, gpe), AE_NO_HANDLER);
	KTEST_ASSERT(t, acpi_install_gpe_handler(NULL, gpe, ACPI_GPE_EDGE_TRIGGERED, gpe_handler,
						 NULL) == AE_OK);
	KTEST_EXPECT_EQ(t, acpi_install_gpe_handler(NULL, gpe, ACPI_GPE_EDGE_TRIGGERED, gpe_handler,
						    NULL),
			AE_ALREADY_EXISTS);
	KTEST_EXPECT_EQ(t, acpi_enable_gpe(NULL, gpe), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_enable_gpe(NULL, gpe), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_get_gpe_status(NULL, gpe, &st), AE_OK);
	KTEST_EXPECT_EQ(t, st, (u32)(ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET |
				     ACPI_EVENT_FLAG_HAS_HANDLER));
	// Two references: the first disable leaves it on.
	KTEST_EXPECT_EQ(t, acpi_disable_gpe(NULL, gpe), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_get_gpe_status(NULL, gpe, &st), AE_OK);
	KTEST_EXPECT(t, st & ACPI_EVENT_FLAG_ENABLE_SET);
	KTEST_EXPECT_EQ(t, acpi_disable_gpe(NULL, gpe), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_disable_gpe(NULL, gpe), AE_LIMIT);
	KTEST_EXPECT_EQ(t, acpi_get_gpe_status(NULL, gpe, &st), AE_OK);
	KTEST_EXPECT_EQ(t, st, (u32)ACPI_EVENT_FLAG_HAS_HANDLER);
	KTEST_EXPECT_EQ(t, acpi_remove_gpe_handler(NULL, gpe, gpe_handler), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_remove_gpe_handler(NULL, gpe, gpe_handler), AE_NOT_EXIST);
	KTEST_EXPECT_EQ(t, acpi_get_gpe_status(NULL, gpe, &st), AE_OK);
	KTEST_EXPECT_EQ(t, st, 0u);

	static const u32 beyond[] = { count, count + 7, 0xFFFFFFFFu };
	for (u32 n : beyond) {
		KTEST_EXPECT_MSG(t, acpi_enable_gpe(NULL, n) == AE_BAD_PARAMETER, "GPE %u", n);
		KTEST_EXPECT_MSG(t, acpi_get_gpe_status(NULL, n, &st) == AE_BAD_PARAMETER, "GPE %u", n);
	}
	// GPEs the firmware wrote methods for are on since start-up.
	acpi_handle gpe_scope, m;
	KTEST_ASSERT(t, !acpi_get_handle(NULL, "\\_GPE", &gpe_scope));
	int methods = 0;
	for (u32 n = 0; n < count && n < 0x100; n++) {
		char name[6];
		snprintf(name, sizeof(name), "_E%02X", n);
		bool has = !acpi_get_handle(gpe_scope, name, &m);
		snprintf(name, sizeof(name), "_L%02X", n);
		has = has || !acpi_get_handle(gpe_scope, name, &m);
		if (!has)
			continue;
		methods++;
		KTEST_EXPECT_EQ(t, acpi_get_gpe_status(NULL, n, &st), AE_OK);
		KTEST_EXPECT_MSG(t, (st & (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET |
					   ACPI_EVENT_FLAG_HAS_HANDLER)) ==
					    (ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET |
					     ACPI_EVENT_FLAG_HAS_HANDLER),
				 "GPE %u: status 0x%x", n, st);
	}
	KTEST_EXPECT_GE(t, methods, 1);
}

// A system notification for a node without a device object is answered with _OST "failure",
// from the notify queue's thread.
static void system_notify_answers_ost(struct ktest *t)
{
	static const u32 types[] = { ACPI_NOTIFY_BUS_CHECK, ACPI_NOTIFY_DEVICE_CHECK,
				     ACPI_NOTIFY_EJECT_REQUEST, ACPI_NOTIFY_POWER_FAULT };
	union acpi_object *o;
	u64 arg;
	u64 v;

	if (!aml_kit_load(t, aml_bus))
		return;
	for (u32 type : types) {
		arg = type;
		KTEST_EXPECT_EQ(t, aml_kit_eval("\\BT.NTF1", &arg, 1, &o), AE_OK);
		kfree(o);
		acpi_os_wait_events_complete();
		KTEST_EXPECT_EQ(t, acpi_evaluate_integer(NULL, "\\BT.OSTE", NULL, &v), AE_OK);
		KTEST_EXPECT_MSG(t, v == type, "_OST event 0x%llx for 0x%x", (unsigned long long)v,
				 type);
		KTEST_EXPECT_EQ(t, acpi_evaluate_integer(NULL, "\\BT.OSTS", NULL, &v), AE_OK);
		KTEST_EXPECT_EQ(t, v, (u64)ACPI_OST_SC_NON_SPECIFIC_FAILURE);
	}
	aml_kit_unload(t, "\\BT");
}

// The firmware's lock in the FACS and AML's \_GL_ are one lock: the kernel holding it keeps AML
// out until it lets go, and the FACS shows who owns it.
static void global_lock(struct ktest *t)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;
	u64 facs_phys = f->Xfacs ? f->Xfacs : f->facs;
	u32 h = 0, h2 = 0;
	u64 v;

	KTEST_ASSERT(t, facs_phys);
	volatile u32 *facs = (volatile u32 *)acpi_os_map_memory(facs_phys, 24);
	KTEST_ASSERT(t, facs && !memcmp((const void *)facs, "FACS", 4));
	if (!aml_kit_load(t, aml_bus))
		return;
	KTEST_EXPECT_EQ(t, facs[4] & 3, 0u);
	KTEST_EXPECT_EQ(t, acpi_evaluate_integer(NULL, "\\BT.GLT", NULL, &v), AE_OK);
	KTEST_EXPECT_EQ(t, v, 0ull); // free: AML takes and gives it back
	KTEST_ASSERT(t, acpi_acquire_global_lock(100, &h) == AE_OK);
	KTEST_EXPECT(t, h != 0);
	KTEST_EXPECT_EQ(t, facs[4] & 3, 2u); // owned, nobody waiting
	KTEST_EXPECT_EQ(t, acpi_evaluate_integer(NULL, "\\BT.GLT", NULL, &v), AE_OK);
	KTEST_EXPECT_EQ(t, v, 1ull); // held by the kernel: AML times out
	KTEST_EXPECT_EQ(t, acpi_acquire_global_lock(10, &h2), AE_TIME);
	KTEST_EXPECT_EQ(t, acpi_release_global_lock(h + 1), AE_NOT_ACQUIRED);
	KTEST_EXPECT_EQ(t, acpi_release_global_lock(h), AE_OK);
	KTEST_EXPECT_EQ(t, acpi_release_global_lock(h), AE_NOT_ACQUIRED);
	KTEST_EXPECT_EQ(t, facs[4] & 3, 0u);
	KTEST_EXPECT_EQ(t, acpi_evaluate_integer(NULL, "\\BT.GLT", NULL, &v), AE_OK);
	KTEST_EXPECT_EQ(t, v, 0ull);
	// The firmware holding it: the kernel waits out its time-out and leaves no request behind.
	facs[4] = 2;
	KTEST_EXPECT_EQ(t, acpi_acquire_global_lock(5, &h2), AE_TIME);
	KTEST_EXPECT_EQ(t, facs[4] & 3, 2u);
	facs[4] = 0;
	KTEST_EXPECT_EQ(t, acpi_acquire_global_lock(5, NULL), AE_BAD_PARAMETER);
	aml_kit_unload(t, "\\BT");
	acpi_os_unmap_memory((void *)facs, 24);
}

KTEST_SUITE(acpi_bus, KTEST_CASE(startup_state), KTEST_CASE(global_lock), KTEST_CASE(fixed_event_through_sci),
	    KTEST_CASE(gpe_block), KTEST_CASE(system_notify_answers_ost));

// The machine's power button, pressed by the host when asked: the press travels through the
// PM1 status register and the SCI to the fixed event's handler, which powers the machine off as
// a power button should. Only its own boot runs it.
static struct {
	int presses;
	acpi_event_status status;
} button;

static u32 power_button_pressed(void *)
{
	button.presses++;
	return ACPI_INTERRUPT_HANDLED;
}

static void power_button_through_sci(struct ktest *t)
{
	u32 handled = acpi_irq_handled;

	KTEST_ASSERT(t, acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, power_button_pressed,
							 NULL) == AE_OK);
	KTEST_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &button.status), AE_OK);
	KTEST_EXPECT(t, button.status & ACPI_EVENT_FLAG_ENABLE_SET);
	printk("acpi: press the power button\n");
	KTEST_WAIT_FOR_HOST(READ_ONCE(button.presses));
	KTEST_EXPECT_EQ(t, button.presses, 1);
	KTEST_EXPECT_GT(t, acpi_irq_handled, handled);
	// The press is consumed: its status bit is clear again.
	KTEST_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &button.status), AE_OK);
	KTEST_EXPECT(t, !(button.status & ACPI_EVENT_FLAG_STATUS_SET));
	if (t->failed)
		return;
	printk("acpi: power button handled\n");
	kernel_power_off();
}

KTEST_SUITE(crash_acpi_power_button, KTEST_CASE(power_button_through_sci));

// A processor added from the host's monitor when the guest asks for it: the firmware's GPE
// reaches its method through the SCI, and the method's Notify of the new processor reaches a
// handler the kernel installed, on the notify queue. The machine is then powered off: only its
// own boot runs this.
static struct {
	int gpes;
	u32 gpe;
	int notifies;
	u32 type;
	acpi_object_type target;
	bool on_worker;
} hotadd;

// A GPE's count as its sysfs counter shows it (the event counters hold the global event handler).
static u32 gpe_counter(u32 number)
{
	char path[96], buf[32];
	unsigned long v = 0;

	snprintf(path, sizeof(path), SYS "/firmware/acpi/interrupts/gpe%02X", number);
	if (ktest_read_file(path, buf, sizeof(buf)) <= 0)
		return 0;
	buf[sizeof(buf) - 1] = 0;
	char *p = buf;
	while (*p == ' ')
		p++;
	char *end = p;
	while (*end >= '0' && *end <= '9')
		end++;
	*end = 0;
	if (kstrtoul(p, 10, &v))
		return 0;
	return (u32)v;
}

static void hotadd_notify(acpi_handle h, u32 type, void *)
{
	acpi_object_type t = ACPI_TYPE_ANY;

	acpi_get_type(h, &t);
	if (t != ACPI_TYPE_PROCESSOR && t != ACPI_TYPE_DEVICE)
		return;
	hotadd.target = t;
	hotadd.type = type;
	hotadd.on_worker = strstr(current->comm, "kworker") != NULL;
	WRITE_ONCE(hotadd.notifies, hotadd.notifies + 1);
}

static void processor_hot_add_notifies(struct ktest *t)
{
	acpi_event_status st;

	static u32 before[256];
	u32 count = min_t(u32, acpi_current_gpe_count(), ARRAY_SIZE(before));

	KTEST_ASSERT(t, acpi_test_mounted(t));
	for (u32 n = 0; n < count; n++)
		before[n] = gpe_counter(n);
	u32 handled = acpi_irq_handled;
	KTEST_ASSERT(t, acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY,
						    hotadd_notify, NULL) == AE_OK);
	printk("acpi: add a processor\n");
	KTEST_WAIT_FOR_HOST(READ_ONCE(hotadd.notifies));
	acpi_os_wait_events_complete();
	for (u32 n = 0; n < count; n++) {
		u32 now = gpe_counter(n);

		if (now > before[n]) {
			hotadd.gpe = n;
			hotadd.gpes += (int)(now - before[n]);
		}
	}
	KTEST_EXPECT_GE(t, hotadd.gpes, 1);
	KTEST_EXPECT_GT(t, acpi_irq_handled, handled);
	KTEST_EXPECT_GE(t, hotadd.notifies, 1);
	KTEST_EXPECT(t, hotadd.type == ACPI_NOTIFY_BUS_CHECK || hotadd.type == ACPI_NOTIFY_DEVICE_CHECK);
	KTEST_EXPECT(t, hotadd.on_worker);
	// Its method has run: the GPE is on again, waiting for the next event.
	KTEST_EXPECT_EQ(t, acpi_get_gpe_status(NULL, hotadd.gpe, &st), AE_OK);
	KTEST_EXPECT(t, (st & ACPI_EVENT_FLAG_ENABLE_SET) && !(st & ACPI_EVENT_FLAG_STATUS_SET));
	KTEST_EXPECT_EQ(t, acpi_remove_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY,
						      hotadd_notify),
			AE_OK);
	if (t->failed)
		return;
	printk("acpi: processor notify handled (GPE 0x%02x, type %u)\n", hotadd.gpe, hotadd.type);
	kernel_power_off();
}

KTEST_SUITE(crash_acpi_cpu_hot_add, KTEST_CASE(processor_hot_add_notifies));
