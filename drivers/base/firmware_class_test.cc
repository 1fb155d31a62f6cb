// The firmware loader: the search over the firmware directories with the errors each path can
// give, the failure lines, shared buffers, the user-space fallback through loading and data with
// its abort rules, the bounds on what user space writes and on the wait it configures, and the
// images kept in memory across system sleep.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_log.h>
#include <norvo/ktest_mem.h>
#include <norvo/firmware.h>
#include <norvo/device.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/kthread.h>
#include <norvo/umh.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/fcntl.h>
#include <norvo/stat.h>
#include <norvo/syscalls.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/reboot.h>

#include "firmware_class.h"

#define SYS "/kt-fw-sys"
#define FWDIR "/lib/firmware"
#define UPDATES FWDIR "/updates"
#define RELDIR FWDIR "/" NORVO_RELEASE

#define U(s) ktest_user_str(s)

static char buf[4096];

static void mkdirs(void)
{
	static const char *const dirs[] = { "/lib", FWDIR, UPDATES, RELDIR, SYS };

	for (const char *d : dirs)
		sys_mkdir(U(d), 0755);
}

static bool sysfs_mounted(struct ktest *t)
{
	static bool done;

	if (!done) {
		mkdirs();
		KTEST_EXPECT_EQ(t, sys_mount(U("sysfs"), U(SYS), U("sysfs"), 0, nullptr), 0);
		done = true;
	}
	return true;
}

static long put_file(const char *path, const void *data, size_t len)
{
	long fd = sys_open(U(path), O_WRONLY | O_CREAT | O_TRUNC, 0644), n;

	if (fd < 0)
		return fd;
	n = sys_write((unsigned int)fd, ktest_user_ptr((const char *)data), len);
	ktest_close_now(fd);
	return n;
}

static long pwrite_at(const char *path, const void *data, size_t len, unsigned long long pos)
{
	long fd = sys_open(U(path), O_WRONLY, 0), n;

	if (fd < 0)
		return fd;
	n = sys_pwrite64((unsigned int)fd, ktest_user_ptr((const char *)data), len,
			 (unsigned long)pos, (unsigned long)(pos >> 32));
	ktest_close_now(fd);
	return n;
}

static long write_text(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

// ---- direct loading --------------------------------------------------------------------------

// Where a name's files lie decides which one loads, or which error the search ends with.
static void search_order_and_path_errors(struct ktest *t)
{
	enum kind { NONE, FILE, EMPTY, DIR };
	static const struct {
		const char *name;
		enum kind updates, plain;
		int want;		// 0: the plain directory's bytes, 1: the updates' bytes
	} cases[] = {
		{ "ktfw-plain.bin", NONE, FILE, 0 },
		{ "ktfw-both.bin", FILE, FILE, 1 },
		{ "ktfw-dir-first.bin", DIR, FILE, 0 },
		{ "ktfw-empty-first.bin", EMPTY, FILE, 0 },
		{ "ktfw-only-dir.bin", NONE, DIR, -ENOTTY },
		{ "ktfw-only-empty.bin", NONE, EMPTY, -EINVAL },
		{ "ktfw-none.bin", NONE, NONE, -ENOENT },
	};
	static const char plain_bytes[] = "plain firmware\x01\x02";
	static const char update_bytes[] = "updated firmware image";
	char path[128];

	mkdirs();
	for (const auto &c : cases) {
		const struct { const char *dir; enum kind k; const char *bytes; } places[] = {
			{ UPDATES, c.updates, update_bytes },
			{ FWDIR, c.plain, plain_bytes },
		};
		const struct firmware *fw = (const struct firmware *)1;
		int ret;

		for (const auto &p : places) {
			snprintf(path, sizeof(path), "%s/%s", p.dir, c.name);
			if (p.k == FILE)
				KTEST_EXPECT_GT(t, put_file(path, p.bytes, strlen(p.bytes)), 0);
			else if (p.k == EMPTY)
				KTEST_EXPECT_EQ(t, put_file(path, "", 0), 0);
			else if (p.k == DIR)
				KTEST_EXPECT_EQ(t, sys_mkdir(U(path), 0755), 0);
		}
		ret = request_firmware_direct(&fw, c.name, NULL);
		if (c.want < 0) {
			KTEST_EXPECT_EQ(t, ret, c.want);
			KTEST_EXPECT(t, fw == NULL);
			continue;
		}
		KTEST_EXPECT_EQ(t, ret, 0);
		if (ret)
			continue;
		const char *want = c.want ? update_bytes : plain_bytes;
		KTEST_EXPECT_EQ(t, fw->size, strlen(want));
		KTEST_EXPECT_MEMEQ(t, fw->data, want, strlen(want));
		KTEST_EXPECT(t, fw->pages == NULL);
		release_firmware(fw);
	}
}

static void missing_file_prints_failure_lines(struct ktest *t)
{
	static const struct {
		bool direct;
		const char *name;
	} cases[] = {
		{ false, "ktfw-missing.bin" },
		{ true, "ktfw-missing-direct.bin" },
	};
	char failed[96], direct[128];
	struct ktest_log log;

	for (const auto &c : cases) {
		const struct firmware *fw = (const struct firmware *)1;

		snprintf(failed, sizeof(failed), "firmware: failed to load %s (-2)", c.name);
		snprintf(direct, sizeof(direct), "Direct firmware load for %s failed with error -2",
			 c.name);
		ktest_log_start(&log);
		if (c.direct)
			KTEST_EXPECT_EQ(t, request_firmware_direct(&fw, c.name, NULL), -ENOENT);
		else
			KTEST_EXPECT_EQ(t, request_firmware(&fw, c.name, NULL), -ENOENT);
		KTEST_EXPECT(t, fw == NULL);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, failed), 1);
		// Only the quiet variant leaves the warning out; neither falls back.
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, direct), c.direct ? 0 : 1);
		KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "Falling back to user helper"), 0);
	}
}

static void bad_arguments(struct ktest *t)
{
	const struct firmware *fw = (const struct firmware *)1;

	KTEST_EXPECT_EQ(t, request_firmware(NULL, "ktfw-plain.bin", NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, NULL, NULL), -EINVAL);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "", NULL), -EINVAL);
	// The result is left alone when the request is refused outright.
	KTEST_EXPECT(t, fw == (const struct firmware *)1);
	release_firmware(NULL);
}

static void same_name_shares_one_buffer(struct ktest *t)
{
	const struct firmware *a = NULL, *b = NULL, *c = NULL;
	struct ktest_log log;

	mkdirs();
	KTEST_ASSERT(t, put_file(FWDIR "/ktfw-shared.bin", "shared!", 7) == 7);
	ktest_log_start(&log);
	KTEST_ASSERT(t, request_firmware(&a, "ktfw-shared.bin", NULL) == 0);
	KTEST_ASSERT(t, request_firmware(&b, "ktfw-shared.bin", NULL) == 0);
	KTEST_EXPECT(t, a != b);
	KTEST_EXPECT(t, a->priv == b->priv);
	KTEST_EXPECT(t, a->data == b->data);
	// The second request was served from the buffer, not from the file.
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "direct-loading firmware ktfw-shared.bin"),
			1);
	release_firmware(a);
	release_firmware(b);
	// With the last holder gone the buffer is gone: the next request reads the file again.
	ktest_log_start(&log);
	KTEST_ASSERT(t, request_firmware(&c, "ktfw-shared.bin", NULL) == 0);
	KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "direct-loading firmware ktfw-shared.bin"),
			1);
	KTEST_EXPECT_MEMEQ(t, c->data, "shared!", 7);
	release_firmware(c);
}

// ---- the user-space fallback -----------------------------------------------------------------

struct async_result {
	struct completion done;
	const struct firmware *fw;
	bool called;
};

static void async_cont(const struct firmware *fw, void *context)
{
	struct async_result *r = (struct async_result *)context;

	r->fw = fw;
	r->called = true;
	complete(&r->done);
}

static void fw_file(char *path, size_t size, const char *name, const char *file)
{
	snprintf(path, size, SYS "/class/firmware/%s/%s", name, file);
}

// Starts a request that falls back to user space and waits for its loading file.
static bool start_fallback(struct ktest *t, const char *name, struct async_result *r)
{
	char path[128];

	init_completion(&r->done);
	r->fw = NULL;
	r->called = false;
	KTEST_EXPECT_EQ(t, request_firmware_nowait(NULL, false, name, NULL, GFP_KERNEL, r,
						   async_cont), 0);
	fw_file(path, sizeof(path), name, "loading");
	for (int i = 0; i < 500; i++) {
		if (ktest_mode_of(path))
			return true;
		msleep(10);
	}
	KTEST_EXPECT(t, !"the fallback device appeared");
	return false;
}

static bool finished(struct async_result *r)
{
	return wait_for_completion_timeout(&r->done, 10 * HZ) != 0;
}

static void fallback_loads_through_loading_and_data(struct ktest *t)
{
	static const char *const name = "ktfw-user.bin";
	KTEST_BIG(char, image, 6000);
	struct async_result r;
	char loading[128], data[128], path[128];

	KTEST_ASSERT(t, sysfs_mounted(t));
	for (size_t i = 0; i < sizeof(image); i++)
		image[i] = (char)(i * 7 + 3);
	KTEST_ASSERT(t, start_fallback(t, name, &r));
	fw_file(loading, sizeof(loading), name, "loading");
	fw_file(data, sizeof(data), name, "data");
	// What a helper would be told: the name, the timeout and that the request is asynchronous.
	fw_file(path, sizeof(path), name, "uevent");
	KTEST_EXPECT_GT(t, ktest_read_file(path, buf, sizeof(buf)), 0);
	KTEST_EXPECT(t, strstr(buf, "FIRMWARE=ktfw-user.bin\nTIMEOUT=60\nASYNC=1\n") != NULL);
	KTEST_EXPECT_GT(t, ktest_read_file(loading, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, write_text(loading, "1"), 1);
	KTEST_EXPECT_GT(t, ktest_read_file(loading, buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	// Out of order and across a page boundary: the image is the union of the writes.
	KTEST_EXPECT_EQ(t, pwrite_at(data, image + 4000, 2000, 4000), 2000);
	KTEST_EXPECT_EQ(t, pwrite_at(data, image, 4000, 0), 4000);
	KTEST_EXPECT_EQ(t, ktest_read_file(data, buf, sizeof(buf)), (long)sizeof(buf) - 1);
	KTEST_EXPECT_MEMEQ(t, buf, image, sizeof(buf) - 1);
	KTEST_EXPECT(t, !r.called);
	KTEST_EXPECT_EQ(t, write_text(loading, "0\n"), 2);
	KTEST_ASSERT(t, finished(&r));
	KTEST_ASSERT(t, r.fw != NULL);
	KTEST_EXPECT_EQ(t, r.fw->size, sizeof(image));
	KTEST_EXPECT_MEMEQ(t, r.fw->data, image, sizeof(image));
	KTEST_EXPECT(t, r.fw->pages != NULL);
	release_firmware(r.fw);
	// The temporary device leaves once the request has its answer.
	KTEST_EXPECT_EQ(t, ktest_mode_of(loading), 0u);
}

// Every way of ending a load other than 1 then 0 aborts it, and the requester gets nothing.
static void fallback_aborts(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *writes[2];
		const char *logged;
	} cases[] = {
		{ "ktfw-abort-2.bin", { "1", "2" }, "firmware_loading_store: unexpected value (2)" },
		{ "ktfw-abort-0.bin", { "0", NULL }, "firmware_loading_store: unexpected value (0)" },
		{ "ktfw-abort-m1.bin", { "1", "-1" }, NULL },
	};
	char loading[128];
	struct ktest_log log;

	KTEST_ASSERT(t, sysfs_mounted(t));
	for (const auto &c : cases) {
		struct async_result r;

		if (!start_fallback(t, c.name, &r))
			continue;
		fw_file(loading, sizeof(loading), c.name, "loading");
		ktest_log_start(&log);
		for (const char *w : c.writes)
			if (w)
				KTEST_EXPECT_EQ(t, write_text(loading, w), (long)strlen(w));
		KTEST_EXPECT(t, finished(&r));
		KTEST_EXPECT(t, r.fw == NULL);
		if (c.logged)
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, c.logged), 1);
		else
			KTEST_EXPECT_EQ(t, ktest_log_count_from(&log, "unexpected value"), 0);
	}
}

struct sync_request {
	const char *name;
	int ret;
	struct completion done;
};

static int sync_request_thread(void *arg)
{
	struct sync_request *s = (struct sync_request *)arg;
	const struct firmware *fw = NULL;

	s->ret = request_firmware_direct(&fw, s->name, NULL);
	release_firmware(fw);
	complete(&s->done);
	return 0;
}

// A request that finds another one's load in progress waits for it, and an aborted load ends
// both: the waiter with -ENOENT.
static void waiter_on_aborted_load_gets_enoent(struct ktest *t)
{
	static const char *const name = "ktfw-joined.bin";
	struct sync_request s = { .name = name, .ret = 1 };
	struct async_result r;
	char loading[128];

	KTEST_ASSERT(t, sysfs_mounted(t));
	KTEST_ASSERT(t, start_fallback(t, name, &r));
	init_completion(&s.done);
	kthread_run(sync_request_thread, &s, "ktfw-join");
	msleep(100);
	KTEST_EXPECT(t, !completion_done(&s.done));
	fw_file(loading, sizeof(loading), name, "loading");
	KTEST_EXPECT_EQ(t, write_text(loading, "-1"), 2);
	KTEST_ASSERT(t, finished(&r));
	KTEST_EXPECT(t, r.fw == NULL);
	KTEST_ASSERT(t, wait_for_completion_timeout(&s.done, 10 * HZ) != 0);
	KTEST_EXPECT_EQ(t, s.ret, -ENOENT);
}

// ---- bounds on what user space gives ---------------------------------------------------------

static void range_bounds(struct ktest *t)
{
	static const struct {
		long long offset;
		size_t count;
		bool ok;
	} cases[] = {
		{ 0, 0, true },
		{ 0, fw_max_size, true },
		{ (long long)fw_max_size, 0, true },
		{ 1, fw_max_size, false },
		{ (long long)fw_max_size, 1, false },
		{ -1, 1, false },
		// Sums that wrap 32 bits, or an offset an int would cut to a small one.
		{ 4096, (size_t)-1, false },
		{ 0x7ffffff0LL, 0x20, false },
		{ 1LL << 32, 8, false },
		{ 0x7fffffffffffffffLL, 1, false },
	};

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, fw_range_ok(c.offset, c.count), c.ok);
		if (fw_range_ok(c.offset, c.count) != c.ok)
			printk("ktest: offset %lld count %zu\n", c.offset, c.count);
	}
}

// A write far past any sane size is refused and leaves what was written intact.
static void data_write_past_the_limit_is_refused(struct ktest *t)
{
	static const char *const name = "ktfw-bounds.bin";
	static const struct {
		unsigned long long pos;
		size_t len;
	} bad[] = {
		{ 1ULL << 32, 8 },		// cut to 32 bits this would overwrite offset 0
		{ (1ULL << 32) + 4096, 8 },
		{ 0x7ffffffcULL, 8 },		// int arithmetic: negative end
		{ fw_max_size - 4, 8 },
		{ fw_max_size, 1 },
	};
	struct async_result r;
	char loading[128], data[128];

	KTEST_ASSERT(t, sysfs_mounted(t));
	KTEST_ASSERT(t, start_fallback(t, name, &r));
	fw_file(loading, sizeof(loading), name, "loading");
	fw_file(data, sizeof(data), name, "data");
	KTEST_EXPECT_EQ(t, write_text(loading, "1"), 1);
	KTEST_EXPECT_EQ(t, pwrite_at(data, "ABCDEFGH", 8, 0), 8);
	for (const auto &b : bad)
		KTEST_EXPECT_EQ(t, pwrite_at(data, "XXXXXXXX", b.len, b.pos), -EINVAL);
	// The refusals did not abort the load.
	KTEST_EXPECT_EQ(t, write_text(loading, "0"), 1);
	KTEST_ASSERT(t, finished(&r));
	KTEST_ASSERT(t, r.fw != NULL);
	KTEST_EXPECT_EQ(t, r.fw->size, 8u);
	KTEST_EXPECT_MEMEQ(t, r.fw->data, "ABCDEFGH", 8);
	release_firmware(r.fw);
}

// Feeding firmware is raw access to the device: without CAP_SYS_RAWIO the bytes are refused.
static void data_write_needs_raw_io(struct ktest *t)
{
	static const char *const name = "ktfw-rawio.bin";
	const struct cred *old;
	struct cred *weak;
	struct async_result r;
	char loading[128], data[128];

	KTEST_ASSERT(t, sysfs_mounted(t));
	KTEST_ASSERT(t, start_fallback(t, name, &r));
	fw_file(loading, sizeof(loading), name, "loading");
	fw_file(data, sizeof(data), name, "data");
	KTEST_EXPECT_EQ(t, write_text(loading, "1"), 1);
	weak = prepare_creds();
	KTEST_ASSERT(t, weak != NULL);
	cap_lower(weak->cap_effective, CAP_SYS_RAWIO);
	old = override_creds(weak);
	KTEST_EXPECT_EQ(t, pwrite_at(data, "evil", 4, 0), -EPERM);
	revert_creds(old);
	put_cred(weak);
	KTEST_EXPECT_EQ(t, pwrite_at(data, "good", 4, 0), 4);
	KTEST_EXPECT_EQ(t, write_text(loading, "0"), 1);
	KTEST_ASSERT(t, finished(&r));
	KTEST_ASSERT(t, r.fw != NULL);
	KTEST_EXPECT_EQ(t, r.fw->size, 4u);
	KTEST_EXPECT_MEMEQ(t, r.fw->data, "good", 4);
	release_firmware(r.fw);
}

static void wait_limit_never_wraps(struct ktest *t)
{
	static const struct {
		int seconds;
		long jiffies;
	} cases[] = {
		{ 60, 60 * HZ },
		{ 1, HZ },
		{ 0, MAX_JIFFY_OFFSET },
		{ -5, MAX_JIFFY_OFFSET },
		// Times HZ these wrap 32 bits to 204 jiffies and to a negative count.
		{ 17179870, MAX_JIFFY_OFFSET },
		{ 0x7fffffff, MAX_JIFFY_OFFSET },
		{ (int)(MAX_JIFFY_OFFSET / HZ), (MAX_JIFFY_OFFSET / HZ) * HZ },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, fw_loading_wait_jiffies(c.seconds), c.jiffies);
}

static void timeout_file(struct ktest *t)
{
	static const struct {
		const char *write;
		const char *read;
	} cases[] = {
		{ "-5", "0\n" },
		{ "17179870", "17179870\n" },
		{ "60", "60\n" },
	};
	int saved = loading_timeout;

	KTEST_ASSERT(t, sysfs_mounted(t));
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, write_text(SYS "/class/firmware/timeout", c.write),
				(long)strlen(c.write));
		KTEST_EXPECT_GT(t, ktest_read_file(SYS "/class/firmware/timeout", buf, sizeof(buf)),
				0);
		KTEST_EXPECT_STREQ(t, buf, c.read);
	}
	loading_timeout = saved;
}

// An asynchronous request waits for user-mode helpers up to the timeout. A timeout whose
// jiffies wrap to 204 would give up within a second; clamped, the request outlasts a longer wait.
static void large_timeout_waits_long(struct ktest *t)
{
	int saved = loading_timeout;
	struct async_result r;

	mkdirs();
	KTEST_ASSERT(t, put_file(FWDIR "/ktfw-late.bin", "late", 4) == 4);
	loading_timeout = 17179870;
	KTEST_ASSERT(t, usermodehelper_disable() == 0);
	init_completion(&r.done);
	r.fw = NULL;
	r.called = false;
	KTEST_EXPECT_EQ(t, request_firmware_nowait(NULL, true, "ktfw-late.bin", NULL, GFP_KERNEL,
						   &r, async_cont), 0);
	msleep(3000);
	KTEST_EXPECT(t, !r.called);
	usermodehelper_enable();
	KTEST_ASSERT(t, finished(&r));
	KTEST_ASSERT(t, r.fw != NULL);
	KTEST_EXPECT_MEMEQ(t, r.fw->data, "late", 4);
	release_firmware(r.fw);
	loading_timeout = saved;
}

// ---- system sleep ----------------------------------------------------------------------------

// PM events as the notifier chain delivers them.
enum { PM_HIBERNATION_PREPARE = 1, PM_POST_HIBERNATION = 2, PM_SUSPEND_PREPARE = 3,
       PM_POST_SUSPEND = 4 };

// Whether a request of name read the file (rather than finding a buffer in memory).
static bool read_from_file(struct ktest *t, const char *name)
{
	const struct firmware *fw = NULL;
	struct ktest_log log;
	char want[96];
	bool read;

	snprintf(want, sizeof(want), "direct-loading firmware %s", name);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, name, NULL), 0);
	read = ktest_log_count_from(&log, want) == 1;
	release_firmware(fw);
	return read;
}

// Images requested between the prepare and the after event stay in memory after their last
// release, until the delayed uncache some ten seconds after the sleep.
static void sleep_caches_images_for_a_while(struct ktest *t)
{
	static const char *const name = "ktfw-cached.bin";

	mkdirs();
	KTEST_ASSERT(t, put_file(FWDIR "/ktfw-cached.bin", "cache me", 8) == 8);
	KTEST_EXPECT(t, read_from_file(t, name));
	KTEST_EXPECT(t, read_from_file(t, name));
	fw_pm_notify(NULL, PM_SUSPEND_PREPARE, NULL);
	KTEST_EXPECT(t, read_from_file(t, name));
	KTEST_EXPECT(t, !read_from_file(t, name));
	fw_pm_notify(NULL, PM_POST_SUSPEND, NULL);
	msleep(9000);
	KTEST_EXPECT(t, !read_from_file(t, name));
	msleep(2000);
	KTEST_EXPECT(t, read_from_file(t, name));
}

// A device keeps the names it requested (once each), and the cache brings exactly those in
// before the system sleeps; a request without a device leaves no name behind.
static void devices_keep_their_names(struct ktest *t)
{
	static const char *const used = "ktfw-devm.bin", *const anon = "ktfw-anon.bin";
	KTEST_MEM_SNAPSHOT(before);
	const struct firmware *fw = NULL;
	struct ktest_log log;

	mkdirs();
	KTEST_ASSERT(t, put_file(FWDIR "/ktfw-devm.bin", "kept", 4) == 4);
	KTEST_ASSERT(t, put_file(FWDIR "/ktfw-anon.bin", "anon", 4) == 4);
	struct device *dev = root_device_register("ktfw-devm");
	KTEST_ASSERT(t, !IS_ERR(dev));

	KTEST_EXPECT_EQ(t, request_firmware(&fw, used, dev), 0);
	release_firmware(fw);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, anon, NULL), 0);
	release_firmware(fw);
	// The second request of the name adds no second record.
	ktest_mem_take(&before);
	KTEST_EXPECT_EQ(t, request_firmware(&fw, used, dev), 0);
	release_firmware(fw);
	KTEST_EXPECT_MEM_RESTORED(t, &before);

	static const char *const wants[] = { "direct-loading firmware ktfw-devm.bin",
					     "direct-loading firmware ktfw-anon.bin" };
	int counts[2];
	ktest_log_start(&log);
	fw_pm_notify(NULL, PM_SUSPEND_PREPARE, NULL);
	ktest_log_counts(&log, wants, counts, 2);
	KTEST_EXPECT_EQ(t, counts[0], 1);
	KTEST_EXPECT_EQ(t, counts[1], 0);
	// In memory now, without anyone holding it.
	KTEST_EXPECT(t, !read_from_file(t, used));
	KTEST_EXPECT(t, read_from_file(t, anon));
	fw_pm_notify(NULL, PM_POST_SUSPEND, NULL);
	root_device_unregister(dev);
}

// Nobody will answer a load no helper was told of while the system goes to sleep, nor any load
// while it goes down: both abort them, and the requester gets nothing.
static void sleep_and_reboot_abort_user_space_loads(struct ktest *t)
{
	static const struct {
		const char *name;
		int (*notify)(struct notifier_block *, unsigned long, void *);
		unsigned long event, after;
	} cases[] = {
		{ "ktfw-pm-abort.bin", fw_pm_notify, PM_HIBERNATION_PREPARE, PM_POST_HIBERNATION },
		{ "ktfw-reboot-abort.bin", fw_shutdown_notify, SYS_RESTART, 0 },
	};

	KTEST_ASSERT(t, sysfs_mounted(t));
	for (const auto &c : cases) {
		struct async_result r;

		if (!start_fallback(t, c.name, &r))
			continue;
		c.notify(NULL, c.event, NULL);
		KTEST_EXPECT(t, finished(&r));
		KTEST_EXPECT(t, r.fw == NULL);
		if (c.after)
			c.notify(NULL, c.after, NULL);
	}
}

KTEST_SUITE(firmware_class,
	KTEST_CASE(search_order_and_path_errors),
	KTEST_CASE(missing_file_prints_failure_lines),
	KTEST_CASE(bad_arguments),
	KTEST_CASE(same_name_shares_one_buffer),
	KTEST_CASE(fallback_loads_through_loading_and_data),
	KTEST_CASE(fallback_aborts),
	KTEST_CASE(waiter_on_aborted_load_gets_enoent),
	KTEST_CASE(range_bounds),
	KTEST_CASE(data_write_past_the_limit_is_refused),
	KTEST_CASE(data_write_needs_raw_io),
	KTEST_CASE(wait_limit_never_wraps),
	KTEST_CASE(timeout_file),
	KTEST_CASE(devices_keep_their_names),
	KTEST_CASE(large_timeout_waits_long),
	KTEST_CASE(sleep_caches_images_for_a_while),
	KTEST_CASE(sleep_and_reboot_abort_user_space_loads));
