// Uevents heard on a netlink socket of the kernel-object protocol, as udev and mdev hear them:
// the add and remove of a loaded module's network device, an event asked for through a device's
// uevent file with its device-node keys and the number /sys/kernel/uevent_seqnum shows, and an
// unprivileged listener.
#include "utest.h"
#include "files.h"

namespace {
enum { NR_socketcall = 102, NR_finit_module = 350, NR_delete_module = 129, NR_setuid32 = 213 };
enum { SYS_SOCKET = 1, SYS_BIND = 2, SYS_RECVFROM = 12 };
constexpr int AF_NETLINK = 16, SOCK_DGRAM = 2, NETLINK_KOBJECT_UEVENT = 15, MSG_DONTWAIT = 0x40;
constexpr int O_NONBLOCK_ = 04000;
constexpr long EAGAIN = 11;

struct sockaddr_nl {
	uint16_t nl_family, nl_pad;
	uint32_t nl_pid, nl_groups;
};

long socketcall(int call, const long *args) { return sys(NR_socketcall, call, args); }

// The image mounts nothing itself; a mount already there (EBUSY) is as good.
bool sys_mounted()
{
	sys(__NR_mkdir, "/sys", 0755);
	long ret = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
	return ret == 0 || ret == -16;
}

long uevent_socket(uint32_t groups)
{
	long a[] = { AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT };
	long fd = socketcall(SYS_SOCKET, a);
	sockaddr_nl addr = { AF_NETLINK, 0, 0, groups };
	long b[] = { fd, (long)&addr, sizeof(addr) };

	if (fd < 0)
		return fd;
	long r = socketcall(SYS_BIND, b);
	if (r < 0) {
		close((int)fd);
		return r;
	}
	return fd;
}

// One datagram: the header and its variables, split at the NUL bytes.
struct event {
	char buf[4096];
	long len;
	const char *field[40];
	int n;

	const char *var(const char *key) const
	{
		size_t k = strlen(key);

		for (int i = 1; i < n; i++)
			if (!strncmp(field[i], key, k) && field[i][k] == '=')
				return field[i] + k + 1;
		return nullptr;
	}
};

// Waits up to about 5 s for the datagram whose header is `header`, passing over the others;
// false when it never came.
bool wait_for(long fd, const char *header, event *ev)
{
	for (int tries = 0; tries < 500; tries++) {
		long a[] = { fd, (long)ev->buf, sizeof(ev->buf) - 1, MSG_DONTWAIT, 0, 0 };

		ev->len = socketcall(SYS_RECVFROM, a);
		if (ev->len == -EAGAIN) {
			sleep_ms(10);
			continue;
		}
		if (ev->len <= 0)
			return false;
		ev->buf[ev->len] = 0;
		ev->n = 0;
		for (long off = 0; off < ev->len && ev->n < 40; off += (long)strlen(ev->buf + off) + 1)
			ev->field[ev->n++] = ev->buf + off;
		if (!strcmp(ev->field[0], header))
			return true;
	}
	return false;
}

// The first three variables and the last are fixed by the protocol; the datagram ends with the
// NUL of its last variable.
void expect_frame(struct utest *t, const event &ev, const char *action, const char *path,
		  const char *subsystem)
{
	UASSERT(ev.n >= 5);
	UEXPECT_EQ(ev.buf[ev.len - 1], 0);
	UEXPECT(!strcmp(ev.field[1] + strlen("ACTION="), action));
	UEXPECT(!strncmp(ev.field[1], "ACTION=", 7));
	UEXPECT(!strncmp(ev.field[2], "DEVPATH=", 8) && !strcmp(ev.field[2] + 8, path));
	UEXPECT(!strncmp(ev.field[3], "SUBSYSTEM=", 10) && !strcmp(ev.field[3] + 10, subsystem));
	UEXPECT(!strncmp(ev.field[ev.n - 1], "SEQNUM=", 7));
	UEXPECT(ev.var("HOME") == nullptr && ev.var("PATH") == nullptr);
}

unsigned long long number(const char *s)
{
	unsigned long long v = 0;

	if (!s)
		return 0;
	for (; *s >= '0' && *s <= '9'; s++)
		v = v * 10 + (unsigned)(*s - '0');
	return v;
}

long module_path(char *buf, size_t size)
{
	struct {
		char f[6][65];
	} u;

	if (sys(__NR_uname, &u) < 0)
		return -1;
	return snprintf(buf, size, "/lib/modules/%s/kernel/testmod/dummy.ko", u.f[2]);
}
} // namespace

// Loading dummy.ko with one device: the module's own add event, then its device's, with the
// keys of the network class; unloading removes the device.
UTEST(module_device_events)
{
	static event ev;
	char path[256];
	long fd = uevent_socket(1);

	UASSERT(sys_mounted());
	UASSERT(fd >= 0);
	UASSERT(module_path(path, sizeof(path)) > 0);
	long mod = open_(path, 0);
	UASSERT(mod >= 0);
	UEXPECT_EQ(sys(NR_finit_module, mod, "numdummies=1", 0), 0);
	close((int)mod);

	UEXPECT(wait_for(fd, "add@/module/dummy", &ev));
	expect_frame(t, ev, "add", "/module/dummy", "module");
	UEXPECT(wait_for(fd, "add@/devices/virtual/net/dummy0", &ev));
	expect_frame(t, ev, "add", "/devices/virtual/net/dummy0", "net");
	UEXPECT(ev.var("INTERFACE") && !strcmp(ev.var("INTERFACE"), "dummy0"));
	char ifindex[32], want[32];
	long n = read_file("/sys/class/net/dummy0/ifindex", ifindex, sizeof(ifindex));
	UEXPECT(n > 1);
	snprintf(want, sizeof(want), "%s", ev.var("IFINDEX") ? ev.var("IFINDEX") : "none");
	if (n > 1)
		ifindex[n - 1] = 0;
	UEXPECT(!strcmp(want, ifindex));
	unsigned long long seq_add = number(ev.var("SEQNUM"));

	UEXPECT_EQ(sys(NR_delete_module, "dummy", O_NONBLOCK_), 0);
	UEXPECT(wait_for(fd, "remove@/devices/virtual/net/dummy0", &ev));
	expect_frame(t, ev, "remove", "/devices/virtual/net/dummy0", "net");
	UEXPECT(number(ev.var("SEQNUM")) > seq_add);
	close((int)fd);
}

// An event asked for through the uevent file of /dev/null's device: the device-node keys come
// from the device core, and its number is the one /sys/kernel/uevent_seqnum shows afterwards.
UTEST(uevent_file_event)
{
	static event ev;
	char seq[32];
	long fd = uevent_socket(1);

	UASSERT(sys_mounted());
	UASSERT(fd >= 0);
	UEXPECT_EQ(write_file("/sys/devices/virtual/mem/null/uevent", "change\n"), 7);
	UASSERT(wait_for(fd, "change@/devices/virtual/mem/null", &ev));
	expect_frame(t, ev, "change", "/devices/virtual/mem/null", "mem");
	UEXPECT(ev.var("MAJOR") && !strcmp(ev.var("MAJOR"), "1"));
	UEXPECT(ev.var("MINOR") && !strcmp(ev.var("MINOR"), "3"));
	UEXPECT(ev.var("DEVNAME") && !strcmp(ev.var("DEVNAME"), "null"));
	long n = read_file("/sys/kernel/uevent_seqnum", seq, sizeof(seq));
	UASSERT(n > 1);
	seq[n - 1] = 0;
	UEXPECT(ev.var("SEQNUM") && number(ev.var("SEQNUM")) == number(seq));

	// A socket in no group hears nothing.
	long deaf = uevent_socket(0);
	UASSERT(deaf >= 0);
	UEXPECT_EQ(write_file("/sys/devices/virtual/mem/null/uevent", "change"), 6);
	UEXPECT(wait_for(fd, "change@/devices/virtual/mem/null", &ev));
	long a[] = { deaf, (long)ev.buf, sizeof(ev.buf), MSG_DONTWAIT, 0, 0 };
	UEXPECT_EQ(socketcall(SYS_RECVFROM, a), -EAGAIN);
	close((int)deaf);
	close((int)fd);
}

// Device managers may run without privilege: joining the group needs none. The parent asks for
// events until the child has heard one (the child cannot know when the parent writes).
UTEST(unprivileged_listener)
{
	UASSERT(sys_mounted());
	pid_t pid = fork();

	if (pid == 0) {
		static event ev;

		if (sys(NR_setuid32, 65534) != 0)
			_exit(1);
		long fd = uevent_socket(1);
		if (fd < 0)
			_exit(2);
		_exit(wait_for(fd, "change@/devices/virtual/mem/zero", &ev) ? 0 : 3);
	}
	UASSERT(pid > 0);
	int status = -1;
	for (int tries = 0; tries < 100; tries++) {
		UEXPECT_EQ(write_file("/sys/devices/virtual/mem/zero/uevent", "change"), 6);
		if (wait4(pid, &status, 1 /* WNOHANG */, nullptr) == pid)
			break;
		sleep_ms(50);
	}
	if (status == -1)
		status = wait_status(pid) << 8;
	UEXPECT(WIFEXITED(status));
	UEXPECT_EQ(WEXITSTATUS(status), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
