// The firmware loader against the files of a real initial RAM file system (the boot test
// firmware-script gives it one; the suite runs only there): an image under /lib/firmware loads,
// one in the directory of firmware_class.path wins over /lib/firmware,
// a missing one fails with its lines, and busybox's sh answers a user-space load with a script
// that writes loading and data as a hot-plug helper would.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/firmware.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/umh.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/syscalls.h>

#define U(s) ktest_user_str(s)

struct async_result {
	struct completion done;
	const struct firmware *fw;
};

static void async_cont(const struct firmware *fw, void *context)
{
	struct async_result *r = (struct async_result *)context;

	r->fw = fw;
	complete(&r->done);
}

static void initrd_firmware_and_script_fed_fallback(struct ktest *t)
{
	static const char initrd_image[] = "Norvo test firmware from the initrd\n";
	static const char path_image[] = "from firmware_class.path\n";
	static char *argv[] = { (char *)"/bin/sh", (char *)"/etc/firmware_feed.sh",
				(char *)"ktfw-script.bin", (char *)"/etc/ktfw-script.img", NULL };
	static char *envp[] = { (char *)"PATH=/bin", (char *)"HOME=/", NULL };
	const struct firmware *fw = NULL;
	struct async_result r;
	int i;

	sys_mkdir(U("/sys"), 0555);
	KTEST_EXPECT_EQ(t, sys_mount(U("sysfs"), U("/sys"), U("sysfs"), 0, nullptr), 0);

	KTEST_EXPECT_EQ(t, request_firmware(&fw, "ktfw-initrd.bin", NULL), 0);
	if (fw) {
		KTEST_EXPECT_EQ(t, fw->size, sizeof(initrd_image) - 1);
		KTEST_EXPECT_MEMEQ(t, fw->data, initrd_image, sizeof(initrd_image) - 1);
		release_firmware(fw);
	}
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "ktfw-path.bin", NULL), 0);
	if (fw) {
		KTEST_EXPECT_EQ(t, fw->size, sizeof(path_image) - 1);
		KTEST_EXPECT_MEMEQ(t, fw->data, path_image, sizeof(path_image) - 1);
		release_firmware(fw);
	}
	KTEST_EXPECT_EQ(t, request_firmware(&fw, "ktfw-absent.bin", NULL), -ENOENT);

	init_completion(&r.done);
	r.fw = NULL;
	KTEST_ASSERT(t, request_firmware_nowait(NULL, false, "ktfw-script.bin", NULL, GFP_KERNEL,
						&r, async_cont) == 0);
	for (i = 0; i < 500 && !ktest_mode_of("/sys/class/firmware/ktfw-script.bin/loading"); i++)
		msleep(10);
	KTEST_ASSERT(t, i < 500);
	KTEST_EXPECT_EQ(t, call_usermodehelper(argv[0], argv, envp, HELPER_WAIT_EXIT), 0);
	KTEST_ASSERT(t, wait_for_completion_timeout(&r.done, 30 * HZ) != 0);
	KTEST_ASSERT(t, r.fw != NULL);
	// The image the build wrote: "0123456789abcdef" 300 times.
	KTEST_EXPECT_EQ(t, r.fw->size, 16u * 300);
	for (i = 0; i < 16 * 300; i++)
		if (r.fw->data[i] != "0123456789abcdef"[i % 16])
			break;
	KTEST_EXPECT_EQ(t, i, 16 * 300);
	release_firmware(r.fw);
}

// Needs the initial RAM file system of its boot test, so it stays out of the folder's group.
KTEST_SUITE(crash_firmware_script, KTEST_CASE(initrd_firmware_and_script_fed_fallback));
