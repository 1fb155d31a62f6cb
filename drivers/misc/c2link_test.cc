// The C2 port core against a simulated target (c2_target_fixture.h) as its board: the port's
// attributes as user space sees them in /sys/class/c2port, the flash erased, programmed and read
// back through "flash_data", the state checks of each attribute, and the frames' time-outs when
// the target never answers. The core is the module the build ships, loaded here
// (norvo/ktest_module.h); the suite calls its two exports as a board module would.
#include "c2_target_fixture.h"
#include <norvo/c2port.h>
#include <norvo/device.h>
#include <norvo/sysfs.h>
#include <norvo/err.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_module.h>
#include <norvo/string.h>
#include <norvo/kernel.h>

KTEST_MODULE_IMAGE(c2link);

// The module's exports, looked up after each load.
static struct {
	struct c2port_device *(*device_register)(char *name, struct c2port_ops *ops, void *devdata);
	void (*device_unregister)(struct c2port_device *c2dev);
} c2link;

static bool c2link_load(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, ktest_module_load(KTEST_MODULE(c2link)), 0);
	c2link.device_register =
		ktest_module_symbol<struct c2port_device *(char *, struct c2port_ops *, void *)>(
			"c2port_device_register");
	c2link.device_unregister =
		ktest_module_symbol<void(struct c2port_device *)>("c2port_device_unregister");
	KTEST_EXPECT(t, c2link.device_register && c2link.device_unregister);
	return c2link.device_register && c2link.device_unregister;
}

static struct c2sim sim, sim2;
static char path[96], text[128];

// The suite's own sysfs mount, made on first use and kept.
#define SYS_MNT "/sys-c2link"

static void sysfs_mount_once(void)
{
	static bool mounted;

	if (mounted)
		return;
	sys_mkdir(ktest_user_str(SYS_MNT), 0755);
	mounted = sys_mount(ktest_user_str("sysfs"), ktest_user_str(SYS_MNT), ktest_user_str("sysfs"),
			    0, nullptr) == 0;
}

static const char *attr_path(struct c2port_device *p, const char *attr)
{
	sysfs_mount_once();
	snprintf(path, sizeof(path), SYS_MNT "/class/c2port/c2port%d/%s", p->id, attr);
	return path;
}

static long put(struct c2port_device *p, const char *attr, const char *value)
{
	return ktest_write_file(attr_path(p, attr), value, strlen(value));
}

// The attribute's text, or its error as a number in text.
static const char *get(struct c2port_device *p, const char *attr)
{
	long n = ktest_read_file(attr_path(p, attr), text, sizeof(text));

	if (n < 0)
		snprintf(text, sizeof(text), "%ld", n);
	return text;
}

static struct c2port_device *sim_register(struct ktest *t, struct c2sim *s, const char *name)
{
	struct c2port_device *p;

	if (!c2link_load(t))
		return nullptr;
	c2sim_init(s, 512, 2);
	p = c2link.device_register((char *)name, &s->ops, nullptr);
	KTEST_EXPECT(t, !IS_ERR(p));
	if (IS_ERR(p))
		return nullptr;
	s->port = p;
	return p;
}

// Port on, flash programming on.
static bool sim_ready(struct ktest *t, struct c2port_device *p)
{
	KTEST_EXPECT_EQ(t, put(p, "access", "1"), 1L);
	KTEST_EXPECT_EQ(t, put(p, "flash_access", "1"), 1L);
	return p->access && p->flash_access;
}

// flash_data at an offset: the result of one read or write call.
static long flash_io(struct c2port_device *p, bool write, long offset, char *buf, size_t len)
{
	long fd = sys_open(ktest_user_str(attr_path(p, "flash_data")), write ? O_WRONLY : O_RDONLY, 0);
	long n;

	if (fd < 0)
		return fd;
	n = sys_lseek((unsigned int)fd, offset, 0);
	if (n == offset)
		n = write ? sys_write((unsigned int)fd, ktest_user_ptr(buf), len)
			  : sys_read((unsigned int)fd, ktest_user_ptr(buf), len);
	ktest_close_now(fd);
	return n;
}

// The flash data file's own write call, past what the file layer lets through.
static long flash_write_direct(struct c2port_device *p, long offset, char *buf, size_t len)
{
	struct bin_attribute *battr = p->dev->class_->dev_groups[0]->bin_attrs[0];

	return battr->write(nullptr, &p->dev->kobj, battr, buf, offset, len);
}

// What each attribute says before and after the port is enabled, and the writes a state
// refuses.
static void attributes_and_states(struct ktest *t)
{
	struct c2port_device *p = sim_register(t, &sim, "simboard");

	KTEST_ASSERT(t, p != nullptr);
	static const struct {
		const char *attr, *want;
	} before[] = {
		{ "name", "simboard\n" },
		{ "flash_blocks_num", "2\n" },
		{ "flash_block_size", "512\n" },
		{ "flash_size", "1024\n" },
		{ "access", "0\n" },
		{ "flash_access", "0\n" },
		{ "dev_id", "-16" }, // -EBUSY: the port is off
		{ "rev_id", "-16" },
	};
	for (const auto &c : before)
		KTEST_EXPECT_MSG(t, strcmp(get(p, c.attr), c.want) == 0, "%s: %s", c.attr, text);

	KTEST_EXPECT_EQ(t, put(p, "access", "x"), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, put(p, "reset", "1"), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, put(p, "flash_access", "1"), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, put(p, "access", "1"), 1L);
	KTEST_EXPECT_STREQ(t, get(p, "access"), "1\n");
	KTEST_EXPECT_STREQ(t, get(p, "dev_id"), "34\n");
	KTEST_EXPECT_STREQ(t, get(p, "rev_id"), "3\n");
	// Port on, programming off.
	KTEST_EXPECT_EQ(t, put(p, "flash_erase", "1"), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, flash_io(p, false, 0, text, 16), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, flash_io(p, true, 0, text, 16), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, sim.erases + sim.block_reads + sim.block_writes, 0);
	// Enabled, then reset: the target forgets the unlock and the port says so.
	KTEST_EXPECT_EQ(t, put(p, "flash_access", "1"), 1L);
	KTEST_EXPECT(t, sim.fp_unlocked);
	KTEST_EXPECT_EQ(t, put(p, "reset", "1"), 1L);
	KTEST_EXPECT_EQ(t, sim.resets, 1);
	KTEST_EXPECT(t, !sim.fp_unlocked);
	KTEST_EXPECT_STREQ(t, get(p, "flash_access"), "0\n");
	KTEST_EXPECT_EQ(t, put(p, "flash_erase", "1"), (long)-EBUSY);
	// Off again: the IDs are out of reach.
	KTEST_EXPECT_EQ(t, put(p, "access", "0"), 1L);
	KTEST_EXPECT_STREQ(t, get(p, "dev_id"), "-16");
	c2link.device_unregister(p);
}

// Erase, program a range that spans blocks of 128, read the whole flash back.
static void program_and_read_back(struct ktest *t)
{
	static char data[300], back[1024];
	struct c2port_device *p = sim_register(t, &sim, "simboard");
	long off, n;

	KTEST_ASSERT(t, p != nullptr);
	// The target asks for a few status reads of patience after every byte.
	sim.busy_after_write = 3;
	KTEST_ASSERT(t, sim_ready(t, p));
	KTEST_EXPECT_EQ(t, put(p, "flash_erase", "1"), 1L);
	KTEST_EXPECT_EQ(t, sim.erases, 1);

	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 13 + 5);
	// Each write moves at most 128 bytes: the caller goes on from where it stopped.
	for (off = 0; off < (long)sizeof(data); off += n) {
		n = flash_io(p, true, 100 + off, data + off, sizeof(data) - (size_t)off);
		KTEST_EXPECT_EQ(t, n, min_t(long, 128, (long)sizeof(data) - off));
		if (n <= 0)
			break;
	}
	KTEST_EXPECT_EQ(t, sim.block_writes, 3);
	for (off = 0; off < 1024; off += n) {
		n = flash_io(p, false, off, back + off, sizeof(back) - (size_t)off);
		KTEST_EXPECT_EQ(t, n, 128L);
		if (n <= 0)
			break;
	}
	KTEST_EXPECT_MEMEQ(t, back + 100, data, sizeof(data));
	int stray = 0;
	for (int i = 0; i < 1024; i++)
		if ((i < 100 || i >= 400) && (u8)back[i] != 0xff)
			stray++;
	KTEST_EXPECT_EQ(t, stray, 0);
	// What was read is what the target holds.
	KTEST_EXPECT_MEMEQ(t, back, sim.flash, 1024);
	KTEST_EXPECT_EQ(t, sim.frames_bad, 0);
	c2link.device_unregister(p);
}

// Block sizes at the edges of the flash, and a write past its end.
static void block_limits(struct ktest *t)
{
	static char buf[256];
	static const struct {
		long offset;
		size_t count;
		long want;
	} reads[] = {
		{ 0, 200, 128 },
		{ 1000, 200, 24 },
		{ 1023, 5, 1 },
		{ 1024, 16, 0 },
		{ 5, 0, 0 },
	};
	struct c2port_device *p = sim_register(t, &sim, "simboard");

	KTEST_ASSERT(t, p != nullptr);
	KTEST_ASSERT(t, sim_ready(t, p));
	for (const auto &c : reads) {
		long n = flash_io(p, false, c.offset, buf, c.count);

		KTEST_EXPECT_MSG(t, n == c.want, "read %zu at %ld: %ld", c.count, c.offset, n);
		if (n > 0)
			KTEST_EXPECT_MEMEQ(t, buf, sim.flash + c.offset, (size_t)n);
	}
	// Cut to what remains of the flash, and refused at its end.
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, flash_write_direct(p, 1000, buf, 100), 24L);
	KTEST_EXPECT_EQ(t, flash_write_direct(p, 1024, buf, 16), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sim.block_writes, 1);
	KTEST_EXPECT_EQ(t, (int)sim.flash[999], (int)(u8)(999 * 7 + 1));
	KTEST_EXPECT_EQ(t, (int)sim.flash[1000], 0);
	c2link.device_unregister(p);
}

// A target that stops answering: each wait and poll gives up with -EIO, a refused command is
// -EBUSY, and a reset brings the target back.
static void target_faults(struct ktest *t)
{
	static const struct {
		const char *what;
		bool c2sim::*fault;
		const char *attr; // a read when value is null
		const char *value;
		long want;
	} cases[] = {
		{ "wait never answered: ID", &c2sim::never_wait, "dev_id", nullptr, -EIO },
		{ "wait never answered: erase", &c2sim::never_wait, "flash_erase", "1", -EIO },
		{ "input busy for ever", &c2sim::stuck_busy, "flash_erase", "1", -EIO },
		{ "output never ready", &c2sim::never_out_ready, "flash_erase", "1", -EIO },
		{ "command refused", &c2sim::refuse_commands, "flash_erase", "1", -EBUSY },
		{ "wait never answered: unlock", &c2sim::never_wait, "flash_access", "1", -EIO },
	};
	struct c2port_device *p = sim_register(t, &sim, "simboard");

	KTEST_ASSERT(t, p != nullptr);
	for (const auto &c : cases) {
		long r;

		KTEST_EXPECT_EQ(t, put(p, "access", "1"), 1L);
		KTEST_EXPECT_EQ(t, put(p, "reset", "1"), 1L);
		KTEST_EXPECT_EQ(t, put(p, "flash_access", "1"), 1L);
		sim.*c.fault = true;
		if (c.value) {
			r = put(p, c.attr, c.value);
		} else {
			get(p, c.attr);
			r = simple_strtol(text, nullptr, 10);
		}
		KTEST_EXPECT_MSG(t, r == c.want, "%s: %ld", c.what, r);
		sim.*c.fault = false;
		KTEST_EXPECT_EQ(t, sim.erases, 0);
		// Back in step after a reset.
		KTEST_EXPECT_EQ(t, put(p, "reset", "1"), 1L);
		KTEST_EXPECT_STREQ(t, get(p, "dev_id"), "34\n");
	}
	c2link.device_unregister(p);
}

// Registration: missing accessors are refused, IDs are the lowest free ones, a long name is
// kept to its field, and unregistering one port leaves the other's device in place.
static void registration(struct ktest *t)
{
	static const char long_name[] = "a-board-name-longer-than-the-32-byte-field";
	struct c2port_device *a, *b, *c;
	static struct c2sim bad;

	KTEST_ASSERT(t, c2link_load(t));
	c2sim_init(&bad, 512, 2);
	bad.ops.c2d_get = nullptr;
	KTEST_EXPECT_EQ(t, PTR_ERR(c2link.device_register((char *)"bad", &bad.ops, nullptr)),
			(long)-EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(c2link.device_register((char *)"bad", nullptr, nullptr)),
			(long)-EINVAL);

	a = sim_register(t, &sim, "first");
	b = sim_register(t, &sim2, long_name);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, a->id, 0);
	KTEST_EXPECT_EQ(t, b->id, 1);
	snprintf(path, sizeof(path), "%.32s\n", long_name);
	char want[40];
	strlcpy(want, path, sizeof(want));
	KTEST_EXPECT_STREQ(t, get(b, "name"), want);

	// Every port's device number is 0: removing the second port must not take the first's.
	c2link.device_unregister(b);
	KTEST_EXPECT_NE(t, ktest_mode_of(SYS_MNT "/class/c2port/c2port0"), 0U);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS_MNT "/class/c2port/c2port1"), 0U);
	KTEST_EXPECT_STREQ(t, get(a, "name"), "first\n");
	c = sim_register(t, &sim2, "again");
	KTEST_ASSERT(t, c != nullptr);
	KTEST_EXPECT_EQ(t, c->id, 1);
	KTEST_EXPECT_STREQ(t, get(c, "name"), "again\n");
	c2link.device_unregister(a);
	c2link.device_unregister(c);
	c2link.device_unregister(nullptr);
}

// Unloaded with no port left, the core takes its class and exports with it; loaded again it
// starts afresh: the banner, the class, IDs from 0.
static void unload_and_reload(struct ktest *t)
{
	static const char *const wants[] = { "C2 port programming core", "C2 port reloaded added" };
	struct ktest_log log;
	int counts[2];

	KTEST_ASSERT(t, c2link_load(t));
	sysfs_mount_once();
	KTEST_EXPECT_NE(t, ktest_mode_of(SYS_MNT "/class/c2port"), 0U);
	KTEST_EXPECT_EQ(t, ktest_module_unload("c2link"), 0L);
	KTEST_EXPECT(t, !find_module("c2link"));
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS_MNT "/class/c2port"), 0U);
	KTEST_EXPECT_EQ(t, ktest_mode_of(SYS_MNT "/module/c2link"), 0U);
	KTEST_EXPECT(t, !ktest_module_symbol<void>("c2port_device_register"));

	ktest_log_start(&log);
	struct c2port_device *p = sim_register(t, &sim, "reloaded");
	KTEST_ASSERT(t, p != nullptr);
	ktest_log_counts(&log, wants, counts, 2);
	KTEST_EXPECT_EQ(t, counts[0], 1);
	KTEST_EXPECT_EQ(t, counts[1], 1);
	KTEST_EXPECT_EQ(t, p->id, 0);
	KTEST_EXPECT_STREQ(t, get(p, "name"), "reloaded\n");
	c2link.device_unregister(p);
}

KTEST_SUITE(c2link,
	KTEST_CASE(attributes_and_states),
	KTEST_CASE(program_and_read_back),
	KTEST_CASE(block_limits),
	KTEST_CASE(target_faults),
	KTEST_CASE(registration),
	KTEST_CASE(unload_and_reload));
