// Power resources and device power states on a table of their own (tools/aml_vectors.py,
// "power"): each resource counts its _ON and _OFF calls, so a suite sees every switch the
// firmware was asked for, not only the state the objects record.
#include "internal.h"
#include "power.h"
#include "acpi_test.h"
#include "../../platform/acpica/aml_kit.h"
#include <norvo/ktest.h>
#include <norvo/pm_runtime.h>
#include <norvo/workqueue.h>
#include <acpi/acpiosxf.h>

AML_TEST_TABLE(power);

static u64 aml_int(const char *path)
{
	union acpi_object *o = NULL;
	u64 v = ~0ull;

	if (!aml_kit_eval(path, NULL, 0, &o) && o && o->type == ACPI_TYPE_INTEGER)
		v = o->integer.value;
	kfree(o);
	return v;
}

static struct acpi_power_resource *res(const char *name)
{
	acpi_handle h;
	char path[24];

	snprintf(path, sizeof(path), "\\NVP0.%s", name);
	return acpi_get_handle(NULL, path, &h) ? NULL : acpi_power_get_context(h);
}

// _ON and _OFF calls of a resource so far.
static u64 ons(const char *name)
{
	char path[24];

	snprintf(path, sizeof(path), "\\NVP0.%s.ONC", name);
	return aml_int(path);
}

static u64 offs(const char *name)
{
	char path[24];

	snprintf(path, sizeof(path), "\\NVP0.%s.OFC", name);
	return aml_int(path);
}

static acpi_handle power_table_scan(struct ktest *t)
{
	acpi_handle h;

	acpi_scan_init();
	if (!aml_kit_load(t, aml_power))
		return NULL;
	if (acpi_get_handle(NULL, "\\NVP0", &h)) {
		KTEST_EXPECT(t, false);
		return NULL;
	}
	acpi_scan_lock_acquire();
	KTEST_EXPECT_EQ(t, acpi_bus_scan(h), 0);
	acpi_scan_lock_release();
	return h;
}

static void power_table_drop(struct ktest *t, acpi_handle h)
{
	KTEST_EXPECT(t, !acpi_unload_parent_table(h));
	acpi_scan_flush_removals();
}

// Each resource is one object with the level and order of its declaration; the states the
// devices were found in follow from their resources and _PSC.
static void objects_and_initial_states(struct ktest *t)
{
	acpi_handle h = power_table_scan(t);

	if (!h)
		return;
	static const struct {
		const char *name;
		u32 level, order;
		unsigned int refs;
	} resources[] = {
		{ "PRA", 0, 0, 0 }, { "PRF", 0, 1, 0 }, { "PRB", 5, 2, 0 },
		// On at start: D2D's D2 holds it.
		{ "PRC", 4, 0, 1 }, { "PRW", 1, 0, 0 },
	};
	for (const auto &r : resources) {
		struct acpi_power_resource *p = res(r.name);

		KTEST_EXPECT_MSG(t, p, "%s has no object", r.name);
		if (!p)
			continue;
		KTEST_EXPECT_MSG(t, p->system_level == r.level && p->order == r.order &&
					    p->ref_count == r.refs,
				 "%s: level %u order %u refs %u", r.name, p->system_level, p->order,
				 p->ref_count);
		KTEST_EXPECT_STREQ(t, acpi_device_hid(&p->device), "NVOPOWER");
	}
	static const struct {
		const char *path;
		int state;
	} devices[] = {
		{ "\\NVP0.DEV1", ACPI_STATE_D3_COLD }, // its D0 resource is off
		// D0 and D1 have no resources, D2's are all on.
		{ "\\NVP0.D2D", ACPI_STATE_D2 },
		// _PSC's 3 is D3hot where the resources say D1, D3cold where nothing else says.
		{ "\\NVP0.PSR", ACPI_STATE_D3_HOT },
		{ "\\NVP0.PSQ", ACPI_STATE_D3_COLD },
		{ "\\NVP0.D3H", ACPI_STATE_D0 },
	};
	for (const auto &d : devices) {
		struct acpi_device *adev = acpi_test_adev(d.path);

		KTEST_EXPECT_MSG(t, adev && adev->power.state == d.state, "%s: state %d", d.path,
				 adev ? adev->power.state : -1);
	}
	// The wake-up list is in the device's list, and its resource's level lowers the S-state.
	struct acpi_device *wkd = acpi_test_adev("\\NVP0.WKD");
	KTEST_EXPECT(t, wkd && wkd->wakeup.flags.valid && wkd->wakeup.sleep_state == 1 &&
				!list_empty(&wkd->wakeup.resources));
	// FAL's list is kept in order PRA, PRF, PRB whatever _PR0's order.
	struct acpi_device *fal = acpi_test_adev("\\NVP0.FAL");
	if (fal) {
		static const char *const order[] = { "PRA", "PRF", "PRB" };
		struct acpi_power_resource_entry *e;
		unsigned i = 0;

		list_for_each_entry(e, &fal->power.states[ACPI_STATE_D0].resources, node) {
			KTEST_EXPECT_MSG(t, i < 3 && e->resource == res(order[i]), "entry %u", i);
			i++;
		}
		KTEST_EXPECT_EQ(t, i, 3u);
	}
	power_table_drop(t, h);
}

// Two devices on one resource: it goes on once for the first, and off only when the second
// leaves D0. D3cold passes through D3hot (_PS3) on its way.
static void shared_resource_switched_once(struct ktest *t)
{
	acpi_handle h = power_table_scan(t);
	struct acpi_device *d1, *d2;
	struct acpi_power_resource *pra;

	if (!h)
		return;
	d1 = acpi_test_adev("\\NVP0.DEV1");
	d2 = acpi_test_adev("\\NVP0.DEV2");
	pra = res("PRA");
	KTEST_ASSERT(t, d1 && d2 && pra);
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d1, ACPI_STATE_D0), 0);
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d2, ACPI_STATE_D0), 0);
	KTEST_EXPECT_EQ(t, ons("PRA"), 1ull);
	KTEST_EXPECT_EQ(t, pra->ref_count, 2u);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.DEV1.PSX"), 0ull);

	KTEST_EXPECT_EQ(t, acpi_device_set_power(d1, ACPI_STATE_D3_COLD), 0);
	KTEST_EXPECT_EQ(t, d1->power.state, ACPI_STATE_D3_COLD);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.DEV1.PSX"), 3ull);
	KTEST_EXPECT_EQ(t, offs("PRA"), 0ull);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.PRA.STA"), 1ull);

	KTEST_EXPECT_EQ(t, acpi_device_set_power(d2, ACPI_STATE_D3_HOT), 0);
	KTEST_EXPECT_EQ(t, offs("PRA"), 1ull);
	KTEST_EXPECT_EQ(t, pra->ref_count, 0u);
	// Off with nobody holding it: nothing more to switch.
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d2, ACPI_STATE_D3_COLD), 0);
	KTEST_EXPECT_EQ(t, offs("PRA"), 1ull);
	KTEST_EXPECT_EQ(t, ons("PRA"), 1ull);
	power_table_drop(t, h);
}

// A failing _ON in the middle of a list: the resources before it are as they were, the ones
// after it never asked, and the device's state is unknown.
static void failed_on_undoes_the_list(struct ktest *t)
{
	acpi_handle h = power_table_scan(t);
	struct acpi_device *fal, *d1;

	if (!h)
		return;
	fal = acpi_test_adev("\\NVP0.FAL");
	d1 = acpi_test_adev("\\NVP0.DEV1");
	KTEST_ASSERT(t, fal && d1 && res("PRA"));
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d1, ACPI_STATE_D0), 0);
	KTEST_EXPECT_EQ(t, acpi_device_set_power(fal, ACPI_STATE_D0), -ENODEV);
	KTEST_EXPECT_EQ(t, fal->power.state, ACPI_STATE_UNKNOWN);
	KTEST_EXPECT_EQ(t, res("PRA")->ref_count, 1u);
	KTEST_EXPECT_EQ(t, ons("PRA"), 1ull);
	KTEST_EXPECT_EQ(t, offs("PRA"), 0ull);
	KTEST_EXPECT_EQ(t, res("PRF")->ref_count, 0u);
	KTEST_EXPECT_EQ(t, ons("PRB"), 0ull);
	KTEST_EXPECT_EQ(t, res("PRB")->ref_count, 0u);
	power_table_drop(t, h);
}

// The transitions the rules refuse, and their reasons' results.
static void transitions_refused(struct ktest *t)
{
	acpi_handle h = power_table_scan(t);
	struct acpi_device *d3h, *d2d;

	if (!h)
		return;
	d3h = acpi_test_adev("\\NVP0.D3H");
	d2d = acpi_test_adev("\\NVP0.D2D");
	KTEST_ASSERT(t, d3h && d2d);
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d3h, ACPI_STATE_D3_HOT), 0);
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d3h, ACPI_STATE_D1), -ENODEV);
	KTEST_EXPECT_EQ(t, d3h->power.state, ACPI_STATE_D3_HOT);
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d3h, ACPI_STATE_D0), 0);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.D3H.PSX"), 0ull);
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d3h, 5), -EINVAL);
	// D1 has neither resources nor _PS1 here.
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d2d, ACPI_STATE_D1), -ENODEV);
	// Leaving D2 for D0 drops D2's reference: PRC goes off.
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d2d, ACPI_STATE_D0), 0);
	KTEST_EXPECT_EQ(t, offs("PRC"), 1ull);
	KTEST_EXPECT_EQ(t, acpi_device_set_power(NULL, ACPI_STATE_D0), -EINVAL);
	power_table_drop(t, h);
}

// Wake-up power: a disable without an enable still tells the firmware and leaves the count at
// 0; the first enable switches the resource on and _DSW(1, S, 3); nested calls do nothing.
static void wakeup_power_counts(struct ktest *t)
{
	acpi_handle h = power_table_scan(t);
	struct acpi_device *wkd;
	u64 before;

	if (!h)
		return;
	wkd = acpi_test_adev("\\NVP0.WKD");
	KTEST_ASSERT(t, wkd && res("PRW"));
	before = aml_int("\\NVP0.WKD.DSWN");
	KTEST_EXPECT_EQ(t, acpi_disable_wakeup_device_power(wkd), 0);
	KTEST_EXPECT_EQ(t, wkd->wakeup.prepare_count, 0);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.WKD.DSWN"), before + 1);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.WKD.DSWA"), 0ull);

	KTEST_EXPECT_EQ(t, acpi_enable_wakeup_device_power(wkd, 1), 0);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.WKD.DSWA"), 0x113ull);
	KTEST_EXPECT_EQ(t, ons("PRW"), 1ull);
	KTEST_EXPECT(t, res("PRW")->wakeup_enabled && res("PRW")->ref_count == 1);
	KTEST_EXPECT_EQ(t, acpi_enable_wakeup_device_power(wkd, 1), 0);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.WKD.DSWN"), before + 2);
	KTEST_EXPECT_EQ(t, acpi_disable_wakeup_device_power(wkd), 0);
	KTEST_EXPECT_EQ(t, offs("PRW"), 0ull);
	KTEST_EXPECT_EQ(t, acpi_disable_wakeup_device_power(wkd), 0);
	KTEST_EXPECT_EQ(t, offs("PRW"), 1ull);
	KTEST_EXPECT(t, !res("PRW")->wakeup_enabled && res("PRW")->ref_count == 0);
	KTEST_EXPECT_EQ(t, aml_int("\\NVP0.WKD.DSWA"), 0ull);
	KTEST_EXPECT_EQ(t, acpi_enable_wakeup_device_power(NULL, 3), -EINVAL);
	power_table_drop(t, h);
}

// _SxD: the state the device may sleep in; a state number beyond D3cold is refused.
static void sleep_state_limits(struct ktest *t)
{
	acpi_handle h = power_table_scan(t);
	struct acpi_device *s3d, *bad;
	int d_min = -1, d_max = -1;

	if (!h)
		return;
	s3d = acpi_test_adev("\\NVP0.S3D");
	bad = acpi_test_adev("\\NVP0.BAD");
	KTEST_ASSERT(t, s3d && bad);
	KTEST_EXPECT_EQ(t, acpi_dev_pm_get_state(NULL, s3d, ACPI_STATE_S3, &d_min, &d_max), 0);
	KTEST_EXPECT_EQ(t, d_min, ACPI_STATE_D3_HOT);
	KTEST_EXPECT_EQ(t, d_max, ACPI_STATE_D3_COLD);
	KTEST_EXPECT_EQ(t, acpi_dev_pm_get_state(NULL, s3d, ACPI_STATE_S1, &d_min, &d_max), 0);
	KTEST_EXPECT_EQ(t, d_min, ACPI_STATE_D0);
	KTEST_EXPECT_EQ(t, acpi_dev_pm_get_state(NULL, bad, ACPI_STATE_S3, &d_min, &d_max),
			-ENODATA);
	power_table_drop(t, h);
}

// What sysfs shows: each user's per-state group links its resources, a resource says whether
// it is in use, and real_power_state reads the state afresh.
static void sysfs_links_and_states(struct ktest *t)
{
	acpi_handle h;
	struct acpi_device *d1;
	struct acpi_power_resource *pra;
	char path[160], buf[16];

	if (!acpi_test_mounted(t))
		return;
	h = power_table_scan(t);
	if (!h)
		return;
	d1 = acpi_test_adev("\\NVP0.DEV1");
	pra = res("PRA");
	KTEST_ASSERT(t, d1 && pra);
	snprintf(path, sizeof(path), SYS "/bus/acpi/devices/%s/power_resources_D0/%s/resource_in_use",
		 dev_name(&d1->dev), dev_name(&pra->device.dev));
	KTEST_EXPECT_EQ(t, ktest_read_file(path, buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, acpi_device_set_power(d1, ACPI_STATE_D0), 0);
	KTEST_EXPECT_EQ(t, ktest_read_file(path, buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	// No D3hot resources: no group for them.
	snprintf(path, sizeof(path), SYS "/bus/acpi/devices/%s/power_resources_D3hot",
		 dev_name(&d1->dev));
	KTEST_EXPECT_EQ(t, ktest_mode_of(path), 0u);
	// The firmware switched PRA off behind the objects' back: the recorded state stays D0,
	// the real one is read from the resources.
	snprintf(path, sizeof(path), SYS "/bus/acpi/devices/%s/real_power_state",
		 dev_name(&d1->dev));
	KTEST_EXPECT(t, ktest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "D0\n"));
	aml_int("\\NVP0.PRA._OFF");
	KTEST_EXPECT(t, ktest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "D3cold\n"));
	KTEST_EXPECT_EQ(t, d1->power.state, ACPI_STATE_D0);
	power_table_drop(t, h);
}

static int wake_works;

static void count_wake(struct work_struct *)
{
	wake_works++;
}

// A device-wake notification reaches the notifier's work; other notifications do not; the
// notifier is one per object and goes again.
static void wake_notifier(struct ktest *t)
{
	acpi_handle h = power_table_scan(t);
	struct acpi_device *wkd;

	if (!h)
		return;
	wkd = acpi_test_adev("\\NVP0.WKD");
	KTEST_ASSERT(t, wkd);
	wake_works = 0;
	KTEST_EXPECT_EQ(t, acpi_add_pm_notifier(wkd, NULL, NULL), AE_BAD_PARAMETER);
	KTEST_EXPECT_EQ(t, acpi_add_pm_notifier(wkd, NULL, count_wake), AE_OK);
	KTEST_EXPECT(t, wkd->wakeup.flags.notifier_present);
	KTEST_EXPECT_EQ(t, acpi_add_pm_notifier(wkd, NULL, count_wake), AE_ALREADY_EXISTS);
	aml_int("\\NVP0.BUSC");
	acpi_os_wait_events_complete();
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, wake_works, 0);
	aml_int("\\NVP0.WAKE");
	acpi_os_wait_events_complete();
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, wake_works, 1);
	KTEST_EXPECT_EQ(t, acpi_remove_pm_notifier(wkd), AE_OK);
	KTEST_EXPECT(t, !wkd->wakeup.flags.notifier_present);
	KTEST_EXPECT_EQ(t, acpi_remove_pm_notifier(wkd), AE_BAD_PARAMETER);
	aml_int("\\NVP0.WAKE");
	acpi_os_wait_events_complete();
	flush_workqueue(pm_wq);
	KTEST_EXPECT_EQ(t, wake_works, 1);
	power_table_drop(t, h);
}

KTEST_SUITE(acpi_power, KTEST_CASE(objects_and_initial_states),
	    KTEST_CASE(shared_resource_switched_once), KTEST_CASE(failed_on_undoes_the_list),
	    KTEST_CASE(transitions_refused), KTEST_CASE(wakeup_power_counts),
	    KTEST_CASE(sleep_state_limits), KTEST_CASE(wake_notifier),
	    KTEST_CASE(sysfs_links_and_states));
