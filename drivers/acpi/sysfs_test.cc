// /sys/firmware/acpi and its neighbours: table files named from a table list of the suite's
// own (instances, suffixes, and the end of what a file name holds), the event counters with a
// stand-in event code behind them, /proc/acpi/wakeup and the notifier chain.
#include "internal.h"
#include "acpi_test.h"
#include <acpi/acpiosxf.h>
#include <norvo/pm_wakeup.h>
#include <norvo/acpi.h>
#include <norvo/ktest.h>
#include <acpi/acpixf.h>
#include <norvo/ktest_file.h>
#include <norvo/string.h>
#include <norvo/vmalloc.h>
#include <norvo/net.h>
#include <norvo/netlink.h>
#include <norvo/socket.h>
#include <norvo/uio.h>
#include <net/genetlink.h>
#include <net/netlink.h>

// ---- tables -----------------------------------------------------------------------------------

static struct acpi_table_header *fake_table(const char *sig, const char *oem_table_id)
{
	// The 4 extra bytes give the table a body after its header, so the length is 36 + 4 = 40.
	// Zeroed memory matters because signature and id are copied without a terminator. The caller
	// owns the result and frees it with kfree; NULL means the allocation failed.
	struct acpi_table_header *h =
		(struct acpi_table_header *)kzalloc(sizeof(*h) + 4, GFP_KERNEL);

	if (h) {
		// Exactly four bytes are taken, not a string, so a signature of four NUL bytes works too.
		memcpy(h->signature, sig, 4);
		h->length = sizeof(*h) + 4;
		memcpy(h->oem_table_id, oem_table_id, strlen(oem_table_id));
	}
	return h;
}

// Between tables_begin and tables_end, descs and count hold the machine's own list, since the swap
// exchanges them with the test's. The directory and the list of files belong to the test
// throughout.
struct table_list {
	struct acpi_table_desc *descs;
	u32 count;
	struct kobject *dir;
	struct list_head files;
};

// Puts count tables in place of the machine's; their signatures from sigs, the last repeated.
static bool tables_begin(struct ktest *t, struct table_list *l, const char *const *sigs,
			 u32 nsigs, u32 count)
{
	l->descs = (struct acpi_table_desc *)vzalloc(sizeof(*l->descs) * count);
	EXPECT_OR_FALSE(t, l->descs);
	l->count = count;
	INIT_LIST_HEAD(&l->files);
	for (u32 i = 0; i < count; i++) {
		char id[9];

		// The id records the position in the list (T0, T1, ...), so a test can tell tables of one
		// signature apart by their content.
		snprintf(id, sizeof(id), "T%u", i);
		// With two signatures and a count of 1002, table 0 gets the first and tables 1 to 1001 all
		// get the second.
		struct acpi_table_header *h = fake_table(sigs[i < nsigs ? i : nsigs - 1], id);
		EXPECT_OR_FALSE(t, h);
		l->descs[i].pointer = h;
		l->descs[i].length = h->length;
		memcpy(l->descs[i].signature, h->signature, 4);
	}
	l->dir = kobject_create_and_add("acpi_tables_test", firmware_kobj);
	EXPECT_OR_FALSE(t, l->dir);
	// The swap comes last, when descriptors and directory are complete, so the table code never
	// looks at a half-filled list.
	acpi_tables_swap_for_test(&l->descs, &l->count);
	return true;
}

static void tables_end(struct table_list *l)
{
	// The files go before the directory that holds them, and both go while the test's tables are
	// still in place.
	acpi_sysfs_remove_table_files(l->dir, &l->files);
	kobject_put(l->dir);
	// The same call swaps back: l->descs and l->count are the test's again and the machine's list
	// is restored. It has to precede the loop, which would otherwise free the machine's tables.
	acpi_tables_swap_for_test(&l->descs, &l->count);
	for (u32 i = 0; i < l->count; i++)
		kfree(l->descs[i].pointer);
	vfree(l->descs);
}

// A mode of 0 stands for a missing file, which lets the callers check presence and permissions in
// one comparison.
static u32 mode_of_table(const char *name)
{
	char path[96];

	snprintf(path, sizeof(path), SYS "/firmware/acpi_tables_test/%s", name);
	return ktest_mode_of(path);
}

static void table_file_names(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_test_mounted(t));
	static const char *const sigs[] = { "DSDT", "SSDT", "FACP", "SSDT", "\0\0\0\0" };
	struct table_list l;
	char buf[64];

	if (!tables_begin(t, &l, sigs, 5, 5))
		return;
	KTEST_EXPECT_EQ(t, acpi_sysfs_add_table_files(l.dir, &l.files), 0);
	// A single table has no suffix; two of a signature are 1 and 2; no signature is "NULL".
	static const struct {
		const char *name;
		bool exists;
	} files[] = {
		{ "DSDT", true }, { "DSDT1", false }, { "SSDT", false }, { "SSDT1", true },
		{ "SSDT2", true }, { "FACP", true },   { "NULL", true },
	};
	for (const auto &f : files)
		KTEST_EXPECT_MSG(t, mode_of_table(f.name) == (f.exists ? (u32)(S_IFREG | 0400) : 0u),
				 "%s", f.name);
	// Reading finds the table again by signature and instance: the second SSDT is T3.
	long n = ktest_read_file(SYS "/firmware/acpi_tables_test/SSDT2", buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, n, (long)sizeof(struct acpi_table_header) + 4);
	// Offset 16 is the OEM table id, after signature (4), length (4), revision (1), checksum (1)
	// and OEM id (6). T1 is the first SSDT and T3 the second, so "T3" proves that instance 2 was
	// looked up.
	KTEST_EXPECT(t, !memcmp(buf, "SSDT", 4) && !memcmp(buf + 16, "T3", 2));
	tables_end(&l);
}

// More instances than three digits hold: the names stop at 999 and nothing overflows.
static void table_instances_beyond_999(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_test_mounted(t));
	static const char *const sigs[] = { "DSDT", "SSDT" };
	struct table_list l;

	// One DSDT and 1001 SSDTs, so instances 1000 and 1001 are the two past the limit. Adding the
	// files is still expected to succeed.
	if (!tables_begin(t, &l, sigs, 2, 1 + 1001))
		return;
	KTEST_EXPECT_EQ(t, acpi_sysfs_add_table_files(l.dir, &l.files), 0);
	KTEST_EXPECT_EQ(t, mode_of_table("SSDT1"), (u32)(S_IFREG | 0400));
	KTEST_EXPECT_EQ(t, mode_of_table("SSDT999"), (u32)(S_IFREG | 0400));
	KTEST_EXPECT_EQ(t, mode_of_table("SSDT1000"), 0u);
	// Cutting "SSDT1000" to three digits would give this name, which belongs to instance 100.
	KTEST_EXPECT_EQ(t, mode_of_table("SSDT100"), (u32)(S_IFREG | 0400));
	u32 files = 0;
	struct list_head *p;
	list_for_each(p, &l.files)
		files++;
	// Counting the list as well shows that the two skipped instances left no entry behind: 1 DSDT
	// and 999 SSDTs make 1000.
	KTEST_EXPECT_EQ(t, files, 1u + 999u);
	tables_end(&l);
}

// A table loaded later gets its file in "dynamic", numbered after the ones of its signature;
// one the table manager cannot find again reads as gone.
static void dynamic_table_files(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_test_mounted(t));
	KTEST_EXPECT_EQ(t, acpi_sysfs_init(), 0);
	struct acpi_table_header *h = fake_table("SSDT", "DYN"), *fw;
	KTEST_ASSERT(t, h);
	u32 firmware_ssdts = 0;
	// Instances count from 1, so the loop ends with the number of SSDTs already there. With two of
	// them the new file is SSDT3; with none it is plain SSDT, without a suffix.
	while (acpi_get_table("SSDT", firmware_ssdts + 1, &fw) == AE_OK)
		firmware_ssdts++;
	char path[96], buf[8];

	if (firmware_ssdts)
		snprintf(path, sizeof(path), SYS "/firmware/acpi/tables/dynamic/SSDT%u",
			 firmware_ssdts + 1);
	else
		snprintf(path, sizeof(path), SYS "/firmware/acpi/tables/dynamic/SSDT");
	KTEST_EXPECT_EQ(t, acpi_sysfs_table_handler(0, h, NULL), (acpi_status)AE_OK);
	KTEST_EXPECT_EQ(t, ktest_mode_of(path), (u32)(S_IFREG | 0400));
	// The header was passed to the handler but never entered in the table list, so the lookup made
	// at read time finds nothing.
	KTEST_EXPECT_EQ(t, ktest_read_file(path, buf, sizeof(buf)), (long)-ENODEV);
	KTEST_EXPECT_EQ(t, acpi_sysfs_table_handler(1, h, NULL), (acpi_status)AE_OK);
	KTEST_EXPECT_EQ(t, acpi_sysfs_table_handler(7, h, NULL), (acpi_status)AE_BAD_PARAMETER);
	kfree(h);
}

// ---- counters -----------------------------------------------------------------------------------

static u32 gpe2_status = ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_ENABLED;
// -1 means that no action was requested since the last reset.
static int last_action = -1;

// Answers for the hardware: GPE 2 has whatever status the test put in gpe2_status, GPE 3 fails,
// and other GPEs have no flags. Fixed event 2 has a handler but is not enabled.
static const struct acpi_event_status_ops test_ops = {
	[](u32 gpe, u32 *status) {
		*status = gpe == 2 ? gpe2_status : 0;
		return gpe == 3 ? -EIO : 0;
	},
	[](u32 event, u32 *status) {
		*status = event == 2 ? ACPI_EVENT_FLAG_HAS_HANDLER : 0;
		return 0;
	},
	[](bool gpe, u32 number, enum acpi_event_action action) {
		// 100 marks an action that went to an event other than GPE 2, so a misdirected request
		// does not pass for the expected one.
		last_action = gpe && number == 2 ? (int)action : 100;
		return 0;
	},
};

// The text lives in one static buffer that the next call overwrites, so compare it before reading
// another counter. A failed read gives "(unreadable)", which lets tests check failures by string
// comparison too.
static const char *counter(const char *name)
{
	static char buf[64];
	char path[96];

	snprintf(path, sizeof(path), SYS "/firmware/acpi/interrupts/%s", name);
	if (ktest_read_file(path, buf, sizeof(buf)) < 0)
		strcpy(buf, "(unreadable)");
	return buf;
}

// Returns what the write returned: the number of bytes taken, or a negative error. The text goes
// without its terminating NUL.
static long set_counter(const char *name, const char *text)
{
	char path[96];

	snprintf(path, sizeof(path), SYS "/firmware/acpi/interrupts/%s", name);
	return ktest_write_file(path, text, strlen(text));
}

static void event_counters(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_test_mounted(t));
	acpi_irq_stats_init();
	KTEST_ASSERT(t, ktest_mode_of(SYS "/firmware/acpi/interrupts/sci") != 0);
	KTEST_ASSERT(t, ktest_mode_of(SYS "/firmware/acpi/interrupts/gpe03") != 0);
	KTEST_EXPECT(t, ktest_mode_of(SYS "/firmware/acpi/interrupts/ff_rt_clk") != 0);
	// Writing sci resets the other counters as well, so the exact counts below do not depend on
	// events that came earlier.
	KTEST_EXPECT_EQ(t, set_counter("sci", "0"), 1L);
	KTEST_EXPECT_STREQ(t, counter("sci"), "       0\n");

	// The hooks: an SCI either way, a GPE, a fixed event, and numbers beyond both. The GPE is
	// the last, which no firmware method of these machines uses.
	const u32 last = acpi_current_gpe_count() - 1;
	char last_name[8];
	// Counter files carry the GPE number in upper-case hex with at least two digits: number 127 is
	// gpe7F.
	snprintf(last_name, sizeof(last_name), "gpe%02X", last);
	acpi_sysfs_sci_event(true);
	acpi_sysfs_sci_event(true);
	acpi_sysfs_sci_event(false);
	acpi_sysfs_count_event(ACPI_EVENT_TYPE_GPE, last);
	acpi_sysfs_count_event(ACPI_EVENT_TYPE_GPE, 0x1000);
	acpi_sysfs_count_event(ACPI_EVENT_TYPE_FIXED, 2);
	acpi_sysfs_count_event(ACPI_EVENT_TYPE_FIXED, 7);
	KTEST_EXPECT_STREQ(t, counter("sci"), "       2\n");
	KTEST_EXPECT_STREQ(t, counter("sci_not"), "       1\n");
	// GPE 0x1000 is out of range but still counts as a GPE, giving 2 here with the valid one. It
	// also counts as an error, together with fixed event 7, hence 2 there.
	KTEST_EXPECT_STREQ(t, counter("gpe_all"), "       2\n");
	KTEST_EXPECT_STREQ(t, counter("error"), "       2\n");
	// Without a handler or a method an event is invalid and its counter cannot be changed.
	KTEST_EXPECT_STREQ(t, counter(last_name), "       1   invalid\n");
	KTEST_EXPECT_EQ(t, set_counter(last_name, "5"), (long)-EINVAL);

	acpi_sysfs_set_event_status_ops(&test_ops);
	KTEST_EXPECT_STREQ(t, counter("gpe02"), "       0   enabled\n");
	KTEST_EXPECT_STREQ(t, counter("ff_pwr_btn"), "       1   disabled\n");
	// A status callback that fails makes the whole read fail, although the count itself is known.
	KTEST_EXPECT_STREQ(t, counter("gpe03"), "(unreadable)");
	// Each row sets the status of GPE 2, writes text to its file and names the expected return
	// value and action. Success returns the full length, newline included, and -1 means the
	// callback must not be reached. A number sets the count instead of requesting an action.
	static const struct {
		u32 status;
		const char *text;
		long result;
		int action;
	} writes[] = {
		{ ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_ENABLED, "disable\n", 8, ACPI_EVENT_DISABLE },
		{ ACPI_EVENT_FLAG_HAS_HANDLER, "enable\n", 7, ACPI_EVENT_ENABLE },
		{ ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_STATUS_SET, "clear\n", 6, ACPI_EVENT_CLEAR },
		// Clearing what is not set stores nothing.
		{ ACPI_EVENT_FLAG_HAS_HANDLER, "clear\n", -EINVAL, -1 },
		{ ACPI_EVENT_FLAG_HAS_HANDLER, "0x11", 4, -1 },
		{ ACPI_EVENT_FLAG_HAS_HANDLER, "eleven", -EINVAL, -1 },
	};
	for (const auto &w : writes) {
		gpe2_status = w.status;
		// Without this reset, the action of an earlier row could satisfy a later one, or break a
		// row that expects none.
		last_action = -1;
		KTEST_EXPECT_MSG(t, set_counter("gpe02", w.text) == w.result && last_action == w.action,
				 "%s", w.text);
	}
	gpe2_status = ACPI_EVENT_FLAG_HAS_HANDLER | ACPI_EVENT_FLAG_WAKE_ENABLED;
	// 17 is the 0x11 written in the table above; the rejected "eleven" after it left the count
	// alone.
	KTEST_EXPECT_STREQ(t, counter("gpe02"), "      17   wake_enabled\n");
	// The callback's -EIO does not reach the writer, who sees -EINVAL.
	KTEST_EXPECT_EQ(t, set_counter("gpe03", "1"), (long)-EINVAL);
	acpi_sysfs_set_event_status_ops(NULL);

	KTEST_EXPECT_EQ(t, set_counter("sci_not", "0x20"), 4L);
	KTEST_EXPECT_STREQ(t, counter("sci_not"), "       1\n"); // refreshed from the SCI count
	KTEST_EXPECT_EQ(t, set_counter("error", "nine"), (long)-EINVAL);
	// The value written to sci does not matter for the reset: even "1" clears the GPE counts
	// checked next.
	KTEST_EXPECT_EQ(t, set_counter("sci", "1"), 1L);
	KTEST_EXPECT_STREQ(t, counter("gpe_all"), "       0\n");
	KTEST_EXPECT_STREQ(t, counter(last_name), "       0   invalid\n");
}

// ---- /proc/acpi/wakeup --------------------------------------------------------------------------

static struct acpi_device *find_bus_id(const char *bus_id)
{
	struct acpi_device *dev, *found = NULL;

	mutex_lock(&acpi_device_lock);
	list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list)
		if (!strcmp(dev->pnp.bus_id, bus_id))
			found = dev;
	mutex_unlock(&acpi_device_lock);
	return found;
}

static void wakeup_file(struct ktest *t)
{
	KTEST_ASSERT(t, acpi_test_mounted(t));
	char buf[1024];

	acpi_scan_init();
	KTEST_EXPECT_EQ(t, acpi_wakeup_proc_init(), 0);
	struct acpi_device *pwrf = find_bus_id("PWRF");
	if (!pwrf) {
		// The firmware made the button a control-method device: nothing fixed to wake.
		KTEST_EXPECT(t, acpi_gbl_FADT.flags & (1u << 4));
		return;
	}
	KTEST_EXPECT(t, ktest_read_file(PROC "/acpi/wakeup", buf, sizeof(buf)) > 0 &&
				strstr(buf, "PWRF\t  S0\t enabled \n"));
	// A word names a device by at most four characters, its end among them.
	static const struct {
		const char *word;
		bool toggles;
	} words[] = { { "PWR", false }, { "PWRF", true }, { "PWRF\n", true }, { "PWRFX", true } };
	for (const auto &w : words) {
		bool before = device_may_wakeup(&pwrf->dev);
		long n = ktest_write_file(PROC "/acpi/wakeup", w.word, strlen(w.word));

		// The write reports at most four bytes taken: "PWRF\n" is 5 long and returns 4, and
		// "PWRFX" is cut to PWRF and so matches. "PWR" returns 3 and matches nothing.
		KTEST_EXPECT_MSG(t, n == (long)min_t(size_t, strlen(w.word), 4) &&
					    (device_may_wakeup(&pwrf->dev) != before) == w.toggles,
				 "%s", w.word);
	}
	// Three of the four words toggled the device, from enabled to disabled, enabled and disabled
	// again.
	KTEST_EXPECT(t, !device_may_wakeup(&pwrf->dev));
	KTEST_EXPECT(t, ktest_read_file(PROC "/acpi/wakeup", buf, sizeof(buf)) > 0 &&
				strstr(buf, "PWRF\t  S0\t disabled\n"));
	// A fourth toggle leaves the button able to wake the machine, as it was at the start.
	ktest_write_file(PROC "/acpi/wakeup", "PWRF", 4);
	KTEST_EXPECT(t, device_may_wakeup(&pwrf->dev));
}

// ---- notifier chain and netlink ---------------------------------------------------------------

static struct acpi_bus_event heard;
// What listener returns to the chain; the test changes it to play a listener that objects.
static int answer = NOTIFY_OK;

static int listener(struct notifier_block *, unsigned long, void *data)
{
	// Copies the event, so the test can examine it after the chain call has returned.
	heard = *(struct acpi_bus_event *)data;
	return answer;
}

static struct notifier_block listener_nb = { listener, NULL, 0 };

static void notifier_chain(struct ktest *t)
{
	struct acpi_device adev;

	// This device is never registered; the test fills just the two names that the event is
	// expected to carry.
	memset(&adev, 0, sizeof(adev));
	strcpy(adev.pnp.device_class, "button/power");
	strcpy(adev.pnp.bus_id, "PWRF");
	KTEST_EXPECT_EQ(t, register_acpi_notifier(&listener_nb), 0);
	KTEST_EXPECT_EQ(t, acpi_notifier_call_chain(&adev, 0x80, 7), 0);
	KTEST_EXPECT(t, !strcmp(heard.device_class, "button/power") && !strcmp(heard.bus_id, "PWRF") &&
				heard.type == 0x80 && heard.data == 7);
	answer = NOTIFY_BAD;
	// A listener's NOTIFY_BAD comes back to the caller as -EINVAL.
	KTEST_EXPECT_EQ(t, acpi_notifier_call_chain(&adev, 0x81, 0), -EINVAL);
	answer = NOTIFY_OK;
	KTEST_EXPECT_EQ(t, unregister_acpi_notifier(&listener_nb), 0);
	// Nobody listens on the family yet: the event is sent and unheard.
	KTEST_EXPECT_EQ(t, acpi_bus_generate_netlink_event("button/power", "PWRF", 0x80, 1), 0);
}

// A listener of the family's group gets each event as attribute 1 of a message of the family,
// with increasing sequence numbers; names longer than their fields are cut, never overrun.
static void netlink_listener(struct ktest *t)
{
	struct socket *sock = NULL;
	// Port id 0 lets netlink choose a free one. The group mask stays 0 because the group is joined
	// by number below.
	struct sockaddr_nl addr = { AF_NETLINK, 0, 0, 0 };
	u32 family, group;
	static u8 in[512];

	acpi_event_family_ids(&family, &group);
	KTEST_ASSERT(t, family != 0);
	KTEST_ASSERT(t, sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock) == 0);
	KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&addr, sizeof(addr)), 0);
	// Joining has to precede the events, since a multicast reaches just the sockets that are
	// members when it is sent.
	KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP,
					     (char *)&group, sizeof(group)), 0);
	KTEST_EXPECT_EQ(t, acpi_bus_generate_netlink_event("button/power", "PWRF", 0x80, 1), 0);
	KTEST_EXPECT_EQ(t, acpi_bus_generate_netlink_event("battery_class_name_too_long",
							   "BUS_ID_LONGER_THAN_15", 0x81, -1), 0);
	u32 seq[2] = {};
	for (int i = 0; i < 2; i++) {
		struct msghdr msg = {};
		struct kvec v = { in, sizeof(in) };
		// Both messages should already be queued, so a missing one fails the test at once instead
		// of blocking it. The buffer is reused in each round, which is why the sequence number is
		// saved in seq.
		int got = kernel_recvmsg(sock, &msg, &v, 1, sizeof(in), MSG_DONTWAIT);
		// Checked before parsing, so that the headers and the event lie within the bytes received:
		// 16 + 4 + 4 + 44 = 68.
		KTEST_ASSERT(t, got >= (int)(NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + 44));
		struct nlmsghdr *nlh = (struct nlmsghdr *)in;
		struct genlmsghdr *g = (struct genlmsghdr *)nlmsg_data(nlh);
		struct nlattr *a = (struct nlattr *)((u8 *)g + GENL_HDRLEN);
		KTEST_EXPECT(t, nlh->nlmsg_type == family && g->cmd == 1 && g->version == 1);
		// nla_len includes the attribute's own header, so it is 4 + 44 = 48.
		KTEST_EXPECT(t, a->nla_type == 1 && a->nla_len == NLA_HDRLEN + 44);
		const u8 *e = (const u8 *)nla_data(a);
		u32 type, data;
		// The event holds a 20-byte class, a 15-byte bus id at 20, one byte of padding at 35, then
		// type at 36 and data at 40, 44 bytes in all.
		memcpy(&type, e + 36, 4);
		memcpy(&data, e + 40, 4);
		seq[i] = nlh->nlmsg_seq;
		if (i == 0) {
			KTEST_EXPECT(t, !strcmp((const char *)e, "button/power") &&
						!strcmp((const char *)e + 20, "PWRF") && type == 0x80 &&
						data == 1);
		} else {
			// The long names keep 19 and 14 characters, each followed by a NUL in the last byte of
			// its field, at 19 and 34. The data value -1 arrives as 0xFFFFFFFF when read unsigned.
			KTEST_EXPECT(t, !memcmp(e, "battery_class_name_", 19) && e[19] == 0 &&
						!memcmp(e + 20, "BUS_ID_LONGER_", 14) && e[34] == 0 &&
						type == 0x81 && data == 0xFFFFFFFFu);
		}
	}
	KTEST_EXPECT_EQ(t, seq[1], seq[0] + 1);
	sock_release(sock);
}

KTEST_SUITE(acpi_sysfs, KTEST_CASE(table_file_names), KTEST_CASE(table_instances_beyond_999),
	    KTEST_CASE(dynamic_table_files),
	    KTEST_CASE(event_counters), KTEST_CASE(wakeup_file), KTEST_CASE(notifier_chain),
	    KTEST_CASE(netlink_listener));
