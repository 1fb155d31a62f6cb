// The ISA bus: a driver's candidate devices, those its match keeps, their chain and removal, and
// the refusal when none is kept.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/isa.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>

#define MNT "/kt-isa"

static unsigned int accepted; // bit per id the match accepts
static char log_buf[32];

static void note(char what, unsigned int id)
{
	size_t n = strlen(log_buf);

	if (n + 2 < sizeof(log_buf)) {
		log_buf[n] = what;
		log_buf[n + 1] = (char)('0' + id);
		log_buf[n + 2] = '\0';
	}
}

static int kt_match(struct device *, unsigned int id)
{
	return accepted >> id & 1;
}

static int kt_probe(struct device *, unsigned int id)
{
	note('p', id);
	return 0;
}

static int kt_remove(struct device *, unsigned int id)
{
	note('r', id);
	return 0;
}

static bool exists(const char *name)
{
	char path[96];

	snprintf(path, sizeof(path), MNT "/devices/isa/%s", name);
	return ktest_mode_of(path) == (u32)(S_IFDIR | 0755);
}

static void kept_devices(struct ktest *t)
{
	static const struct {
		unsigned int ndev;
		bool has_match;
		unsigned int accepted;
		int ret;
		const char *probed;	// in id order
		const char *removed;	// newest kept first
		const char *present;	// a device that must exist while registered
		const char *absent;	// one that must not
	} cases[] = {
		{ 3, true, 1u << 1, 0, "p1", "r1", "ktisa.1", "ktisa.0" },
		{ 3, false, 0, 0, "p0p1p2", "r2r1r0", "ktisa.2", "ktisa.3" },
		{ 4, true, 1u << 0 | 1u << 3, 0, "p0p3", "r3r0", "ktisa.3", "ktisa.2" },
		{ 3, true, 0, -ENODEV, "", "", NULL, "ktisa.0" },
		{ 0, false, 0, -ENODEV, "", "", NULL, "ktisa.0" },
	};

	sys_mkdir(ktest_user_str(MNT), 0755);
	KTEST_ASSERT(t, sys_mount(ktest_user_str("sysfs"), ktest_user_str(MNT),
				  ktest_user_str("sysfs"), 0, nullptr) == 0);
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/devices/isa"), (u32)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/isa"), (u32)(S_IFDIR | 0755));

	for (const auto &c : cases) {
		struct isa_driver drv = {};
		int kept = 0;

		drv.match = c.has_match ? kt_match : NULL;
		drv.probe = kt_probe;
		drv.remove = kt_remove;
		drv.driver.name = "ktisa";
		accepted = c.accepted;
		log_buf[0] = '\0';
		KTEST_EXPECT_EQ(t, isa_register_driver(&drv, c.ndev), c.ret);
		KTEST_EXPECT_STREQ(t, log_buf, c.probed);
		if (c.present)
			KTEST_EXPECT(t, exists(c.present));
		KTEST_EXPECT(t, !exists(c.absent));
		if (c.ret) {
			KTEST_EXPECT(t, drv.devices == NULL);
			KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/isa/drivers/ktisa"), 0u);
			continue;
		}
		for (struct device *d = drv.devices; d; d = container_of(d, struct isa_dev, dev)->next) {
			KTEST_EXPECT(t, d->platform_data == &drv);
			KTEST_EXPECT_EQ(t, d->coherent_dma_mask, 0xffffffULL);
			kept++;
		}
		KTEST_EXPECT_EQ(t, kept * 2, (int)strlen(c.probed));
		log_buf[0] = '\0';
		isa_unregister_driver(&drv);
		KTEST_EXPECT_STREQ(t, log_buf, c.removed);
		KTEST_EXPECT(t, !exists(c.present));
		KTEST_EXPECT_EQ(t, ktest_mode_of(MNT "/bus/isa/drivers/ktisa"), 0u);
	}
}

KTEST_SUITE(isa, KTEST_CASE(kept_devices));
