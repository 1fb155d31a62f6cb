// The task statistics family from a program: the record of a task and of a thread group on
// request (which attribute wins, unknown tasks, the administrator-only command), the exit
// messages a listener registered for CPUs receives (one nest for a process, two for the last
// thread of a group, one listener per port), the CPU-list errors, and the control-group
// statistics command of a system without control groups.
#include "utest.h"
#include "files.h"

// ---- system calls this program needs beyond the runtime's ----
namespace {
enum { NR_socketcall = 102, NR_setuid32 = 213, NR_sched_setaffinity = 241 };
enum { SYS_SOCKET = 1, SYS_BIND = 2, SYS_SENDTO = 11, SYS_RECVFROM = 12 };
constexpr int AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_GENERIC = 16, MSG_DONTWAIT = 0x40;
constexpr long EPERM = 1, ESRCH = 3, EAGAIN = 11, EINVAL = 22, ERANGE = 34, E2BIG = 7;
constexpr unsigned long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400,
			CLONE_SIGHAND = 0x800, CLONE_THREAD = 0x10000;

struct nlmsghdr {
	uint32_t len;
	uint16_t type, flags;
	uint32_t seq, pid;
};
struct nlattr {
	uint16_t len, type;
};
constexpr uint16_t NLM_F_REQUEST = 1, NLM_F_ACK = 4, NLMSG_ERROR = 2;
constexpr uint16_t GENL_ID_CTRL = 16;
constexpr uint8_t CTRL_CMD_GETFAMILY = 3;
constexpr uint16_t CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2;

// The family's numbers and record.
constexpr uint8_t TASKSTATS_CMD_GET = 1, TASKSTATS_CMD_NEW = 2, CGROUPSTATS_CMD_GET = 4;
constexpr uint16_t ATTR_PID = 1, ATTR_TGID = 2, ATTR_REGISTER = 3, ATTR_DEREGISTER = 4;
constexpr uint16_t TYPE_PID = 1, TYPE_TGID = 2, TYPE_STATS = 3, TYPE_AGGR_PID = 4,
		   TYPE_AGGR_TGID = 5;
constexpr uint16_t CGROUPSTATS_ATTR_FD = 1;

struct taskstats {
	uint16_t version;
	uint32_t ac_exitcode;
	uint8_t ac_flag, ac_nice;
	uint64_t cpu_count __attribute__((aligned(8)));
	uint64_t cpu_delay_total, blkio_count, blkio_delay_total, swapin_count, swapin_delay_total;
	uint64_t cpu_run_real_total, cpu_run_virtual_total;
	char ac_comm[32];
	uint8_t ac_sched __attribute__((aligned(8)));
	uint8_t ac_pad[3];
	uint32_t ac_uid __attribute__((aligned(8)));
	uint32_t ac_gid, ac_pid, ac_ppid, ac_btime;
	uint64_t ac_etime __attribute__((aligned(8)));
	uint64_t ac_utime, ac_stime, ac_minflt, ac_majflt, coremem, virtmem, hiwater_rss, hiwater_vm;
	uint64_t read_char, write_char, read_syscalls, write_syscalls, read_bytes, write_bytes;
	uint64_t cancelled_write_bytes, nvcsw, nivcsw, ac_utimescaled, ac_stimescaled;
	uint64_t cpu_scaled_run_real_total, freepages_count, freepages_delay_total;
};
static_assert(sizeof(taskstats) == 328);
static_assert(__builtin_offsetof(taskstats, ac_uid) == 120);
static_assert(__builtin_offsetof(taskstats, nvcsw) == 272);

long socketcall(int call, const long *args) { return sys(NR_socketcall, call, args); }
} // namespace
// ---- end of the system-call block ----

// A generic-netlink socket on `port` (0: the kernel picks one).
static long genl_socket(uint32_t port = 0)
{
	long a[] = { AF_NETLINK, SOCK_RAW, NETLINK_GENERIC };
	long fd = socketcall(SYS_SOCKET, a);
	if (fd < 0)
		return fd;
	uint32_t addr[3] = { AF_NETLINK, port, 0 };
	long b[] = { fd, (long)addr, sizeof(addr) };
	long r = socketcall(SYS_BIND, b);
	if (r < 0) {
		close((int)fd);
		return r;
	}
	return fd;
}

// A request being built: the netlink and generic headers, then attributes.
struct request {
	unsigned char buf[512] __attribute__((aligned(4)));
	uint32_t len;

	request(uint16_t type, uint8_t cmd, uint16_t flags = NLM_F_REQUEST | NLM_F_ACK)
	{
		memset(buf, 0, sizeof(buf));
		nlmsghdr *h = (nlmsghdr *)buf;
		h->type = type;
		h->flags = flags;
		h->seq = 7;
		buf[16] = cmd;
		buf[17] = 1;
		len = 20;
		h->len = len;
	}
	request &attr(uint16_t type, const void *data, uint16_t n)
	{
		nlattr at = { (uint16_t)(4 + n), type };
		memcpy(buf + len, &at, 4);
		memcpy(buf + len + 4, data, n);
		len += (4 + n + 3) & ~3u;
		((nlmsghdr *)buf)->len = len;
		return *this;
	}
	request &u32(uint16_t type, uint32_t v) { return attr(type, &v, 4); }
	request &str(uint16_t type, const char *s) { return attr(type, s, (uint16_t)(strlen(s) + 1)); }
};

static long send_req(long fd, const request &r)
{
	uint32_t kernel[3] = { AF_NETLINK, 0, 0 };
	long a[] = { fd, (long)r.buf, (long)r.len, 0, (long)kernel, sizeof(kernel) };
	return socketcall(SYS_SENDTO, a);
}

static long recv_msg(long fd, void *buf, size_t n, int flags = 0)
{
	long a[] = { fd, (long)buf, (long)n, flags, 0, 0 };
	return socketcall(SYS_RECVFROM, a);
}

static const nlattr *find_attr(const unsigned char *p, long n, uint16_t type)
{
	while (n >= 4) {
		const nlattr *a = (const nlattr *)p;
		if (a->len < 4 || a->len > n)
			return nullptr;
		if ((a->type & 0x3fff) == type)
			return a;
		long step = (a->len + 3) & ~3;
		p += step;
		n -= step;
	}
	return nullptr;
}

static const unsigned char *payload(const nlattr *a) { return (const unsigned char *)(a + 1); }

static uint16_t family_id;

// The family's number from the controller.
static uint16_t taskstats_family(long fd)
{
	if (family_id)
		return family_id;
	request r(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST);
	r.str(CTRL_ATTR_FAMILY_NAME, "TASKSTATS");
	static unsigned char ans[4096] __attribute__((aligned(4)));
	if (send_req(fd, r) < 0)
		return 0;
	long n = recv_msg(fd, ans, sizeof(ans));
	if (n < 20 || ((nlmsghdr *)ans)->type != GENL_ID_CTRL)
		return 0;
	const nlattr *id = find_attr(ans + 20, n - 20, CTRL_ATTR_FAMILY_ID);
	family_id = id ? *(const uint16_t *)payload(id) : 0;
	return family_id;
}

// The answer to one request: the error of its acknowledgement (0 for success), and the reply
// message, if one came first, in `reply`.
static unsigned char reply[4096] __attribute__((aligned(4)));
static long reply_len;

static long ask(long fd, const request &r)
{
	static unsigned char ans[4096] __attribute__((aligned(4)));

	reply_len = 0;
	if (send_req(fd, r) < 0)
		return -9999;
	for (int i = 0; i < 16; i++) {
		long n = recv_msg(fd, ans, sizeof(ans));
		if (n < 16)
			return -9998;
		nlmsghdr *h = (nlmsghdr *)ans;
		if (h->type == NLMSG_ERROR)
			return *(int *)(ans + 16);
		memcpy(reply, ans, (size_t)n);
		reply_len = n;
	}
	return -9997;
}

// The nest of the reply of `aggr` type, its id attribute and its record.
static bool nest_of(const unsigned char *msg, long n, uint16_t aggr, uint16_t idtype, uint32_t *id,
		    taskstats *st)
{
	const nlattr *nest = find_attr(msg + 20, n - 20, aggr);
	if (!nest)
		return false;
	const nlattr *ida = find_attr(payload(nest), nest->len - 4, idtype);
	const nlattr *sa = find_attr(payload(nest), nest->len - 4, TYPE_STATS);
	if (!ida || !sa || sa->len != 4 + sizeof(taskstats))
		return false;
	*id = *(const uint32_t *)payload(ida);
	memcpy(st, payload(sa), sizeof(*st));
	return true;
}

UTEST(record_of_a_task)
{
	long fd = genl_socket();
	UASSERT(fd >= 0);
	uint16_t fam = taskstats_family(fd);
	UASSERT(fam != 0);

	// Work of our own first, so that the counts have something in them: 16 KB read, and a
	// sleep (a voluntary switch).
	static char buf[4096];
	int p[2];
	UASSERT(sys(__NR_pipe, p) == 0);
	for (int i = 0; i < 4; i++) {
		UASSERT(write(p[1], buf, sizeof(buf)) == (long)sizeof(buf));
		UASSERT(read(p[0], buf, sizeof(buf)) == (long)sizeof(buf));
	}
	close(p[0]);
	close(p[1]);
	sleep_ms(1);

	request r(fam, TASKSTATS_CMD_GET);
	r.u32(ATTR_PID, (uint32_t)getpid());
	UASSERT(ask(fd, r) == 0);
	nlmsghdr *h = (nlmsghdr *)reply;
	UEXPECT_EQ(h->type, fam);
	UEXPECT_EQ(reply[16], TASKSTATS_CMD_NEW);
	uint32_t id = 0;
	taskstats st;
	UASSERT(nest_of(reply, reply_len, TYPE_AGGR_PID, TYPE_PID, &id, &st));
	UEXPECT_EQ(id, (uint32_t)getpid());
	UEXPECT_EQ(st.version, 8);
	UEXPECT_EQ(st.ac_pid, (uint32_t)getpid());
	UEXPECT_EQ(st.ac_ppid, (uint32_t)getppid());
	UEXPECT_EQ(st.ac_uid, 0u);
	UEXPECT(strcmp(st.ac_comm, "taskstats") == 0);
	UEXPECT(st.hiwater_rss > 0);
	UEXPECT(st.hiwater_vm >= st.hiwater_rss);
	UEXPECT(st.nvcsw > 0);
	UEXPECT(st.ac_etime > 0);
	// The I/O counters are given rounded down to a multiple of 1024.
	UEXPECT(st.read_char >= 4 * sizeof(buf));
	UEXPECT(st.write_char >= 4 * sizeof(buf));
	UEXPECT_EQ(st.read_char % 1024, 0u);
	UEXPECT_EQ(st.write_char % 1024, 0u);

	// The pid attribute wins over the thread-group one.
	request both(fam, TASKSTATS_CMD_GET);
	both.u32(ATTR_PID, (uint32_t)getpid()).u32(ATTR_TGID, (uint32_t)getpid());
	UASSERT(ask(fd, both) == 0);
	UEXPECT(nest_of(reply, reply_len, TYPE_AGGR_PID, TYPE_PID, &id, &st));
	UEXPECT(find_attr(reply + 20, reply_len - 20, TYPE_AGGR_TGID) == nullptr);
	close((int)fd);
}

// The group's record carries only the delay and context-switch figures.
UTEST(record_of_a_thread_group)
{
	long fd = genl_socket();
	UASSERT(fd >= 0);
	uint16_t fam = taskstats_family(fd);
	UASSERT(fam != 0);
	sleep_ms(1);
	request r(fam, TASKSTATS_CMD_GET);
	r.u32(ATTR_TGID, (uint32_t)getpid());
	UASSERT(ask(fd, r) == 0);
	uint32_t id = 0;
	taskstats st;
	UASSERT(nest_of(reply, reply_len, TYPE_AGGR_TGID, TYPE_TGID, &id, &st));
	UEXPECT_EQ(id, (uint32_t)getpid());
	UEXPECT_EQ(st.version, 8);
	UEXPECT(st.nvcsw > 0);
	UEXPECT_EQ(st.ac_pid, 0u);
	UEXPECT_EQ(st.hiwater_rss, 0u);
	close((int)fd);
}

static int unprivileged_get(void)
{
	if (sys(NR_setuid32, 1000) != 0)
		return 11;
	long fd = genl_socket();
	uint16_t fam = fd >= 0 ? taskstats_family(fd) : 0;

	if (!fam)
		return 10;
	request r(fam, TASKSTATS_CMD_GET);
	r.u32(ATTR_PID, (uint32_t)getpid());
	return ask(fd, r) == -EPERM ? 0 : 12;
}

UTEST(request_errors)
{
	long fd = genl_socket();
	UASSERT(fd >= 0);
	uint16_t fam = taskstats_family(fd);
	UASSERT(fam != 0);
	request none(fam, TASKSTATS_CMD_GET);
	request nopid(fam, TASKSTATS_CMD_GET);
	nopid.u32(ATTR_PID, 99999);
	request notgid(fam, TASKSTATS_CMD_GET);
	notgid.u32(ATTR_TGID, 99999);
	request far(fam, TASKSTATS_CMD_GET);
	far.str(ATTR_REGISTER, "0,4096");
	request empty(fam, TASKSTATS_CMD_GET);
	empty.attr(ATTR_REGISTER, "", 0);
	char longlist[400];
	memset(longlist, '0', sizeof(longlist) - 1);
	longlist[sizeof(longlist) - 1] = '\0';
	request toolong(fam, TASKSTATS_CMD_GET);
	toolong.str(ATTR_REGISTER, longlist);
	request bad(fam, TASKSTATS_CMD_GET);
	bad.str(ATTR_DEREGISTER, "zero");

	UEXPECT_TABLE(t, { "no attribute", ask(fd, none), -EINVAL },
		      { "no such pid", ask(fd, nopid), -ESRCH },
		      { "no such group", ask(fd, notgid), -ESRCH },
		      { "CPU past the ids", ask(fd, far), -ERANGE },
		      // The attribute's policy refuses an empty string before the family sees it.
		      { "empty CPU list", ask(fd, empty), -ERANGE },
		      { "CPU list too long", ask(fd, toolong), -E2BIG },
		      { "malformed CPU list", ask(fd, bad), -EINVAL });
	UEXPECT_EQ(in_child(unprivileged_get), 0);
	close((int)fd);
}

static long possible_cpus(char *buf, size_t n)
{
	long len = read_file("/sys/devices/system/cpu/possible", buf, n);
	if (len > 0 && buf[len - 1] == '\n')
		buf[--len] = '\0';
	return len;
}

static unsigned long thread_stack[1024] __attribute__((aligned(16)));

static int short_thread(void *)
{
	sys(__NR_exit, 0);
	return 0;
}

// A process with a second thread that ends first; the process then ends.
static int with_thread(void)
{
	const unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
	if (spawn_thread(flags, thread_stack + 1024, short_thread, nullptr) <= 0)
		return 10;
	sleep_ms(50);
	return 0;
}

static int alone(void)
{
	return 0;
}

// The exit messages of the tasks of one process: each message's nests by type.
struct exit_seen {
	int pid_nests, tgid_nests, messages;
	uint32_t tgid;
};

// An exit sends its messages before the parent's wait can return, so they are all queued by
// the time this runs; it still reads on until the socket has been quiet for 200 ms (2 s at
// most), which a late or repeated message would break.
static exit_seen collect_exits(long fd, pid_t child)
{
	static unsigned char msg[4096] __attribute__((aligned(4)));
	exit_seen s = {};

	long long end = monotonic_ms() + 2000, quiet = monotonic_ms() + 200;
	for (long long now; (now = monotonic_ms()) < end && now < quiet;) {
		long n = recv_msg(fd, msg, sizeof(msg), MSG_DONTWAIT);
		if (n == -EAGAIN) {
			sleep_ms(10);
			continue;
		}
		if (n < 20)
			break;
		quiet = monotonic_ms() + 200;
		taskstats st;
		uint32_t id;
		bool mine = false;
		if (nest_of(msg, n, TYPE_AGGR_PID, TYPE_PID, &id, &st) &&
		    (st.ac_ppid == (uint32_t)getpid() || st.ac_pid == (uint32_t)child) &&
		    msg[16] == TASKSTATS_CMD_NEW) {
			mine = true;
			s.pid_nests++;
		}
		if (mine && nest_of(msg, n, TYPE_AGGR_TGID, TYPE_TGID, &id, &st)) {
			s.tgid_nests++;
			s.tgid = id;
		}
		s.messages += mine;
	}
	return s;
}

UTEST(exit_messages_reach_the_listeners)
{
	char cpus[64];
	UASSERT(possible_cpus(cpus, sizeof(cpus)) > 0);
	long fd = genl_socket();
	UASSERT(fd >= 0);
	uint16_t fam = taskstats_family(fd);
	UASSERT(fam != 0);
	request reg(fam, TASKSTATS_CMD_GET);
	reg.str(ATTR_REGISTER, cpus);
	UASSERT(ask(fd, reg) == 0);
	// A second registration from the same port keeps one listener.
	UASSERT(ask(fd, reg) == 0);

	pid_t child = fork();
	if (child == 0)
		_exit(alone());
	UASSERT(child > 0);
	UEXPECT_EQ(wait_status(child), 0);
	exit_seen one = collect_exits(fd, child);
	UEXPECT_EQ(one.messages, 1);
	UEXPECT_EQ(one.pid_nests, 1);
	UEXPECT_EQ(one.tgid_nests, 0);

	child = fork();
	if (child == 0)
		_exit(with_thread());
	UASSERT(child > 0);
	UEXPECT_EQ(wait_status(child), 0);
	// One message per thread; the last one also carries the group.
	exit_seen two = collect_exits(fd, child);
	UEXPECT_EQ(two.messages, 2);
	UEXPECT_EQ(two.pid_nests, 2);
	UEXPECT_EQ(two.tgid_nests, 1);
	UEXPECT_EQ(two.tgid, (uint32_t)child);

	request dereg(fam, TASKSTATS_CMD_GET);
	dereg.str(ATTR_DEREGISTER, cpus);
	UEXPECT_EQ(ask(fd, dereg), 0);
	child = fork();
	if (child == 0)
		_exit(0);
	UEXPECT_EQ(wait_status(child), 0);
	UEXPECT_EQ(collect_exits(fd, child).messages, 0);
	close((int)fd);
}

// A child that ends on CPU 0.
static pid_t exit_on_cpu0(void)
{
	pid_t child = fork();
	if (child == 0) {
		unsigned long one = 1;
		_exit(sys(NR_sched_setaffinity, 0, sizeof(one), &one) == 0 ? 0 : 1);
	}
	return child;
}

// A listener whose socket is gone is dropped at the first exit message that cannot reach it: a
// new socket on the same port, which never registered, then receives nothing.
UTEST(listener_of_a_closed_socket_is_dropped)
{
	const uint32_t port = 0x7e570000u + (uint32_t)getpid();
	long old_fd = genl_socket(port);
	UASSERT(old_fd >= 0);
	uint16_t fam = taskstats_family(old_fd);
	UASSERT(fam != 0);
	request reg(fam, TASKSTATS_CMD_GET);
	reg.str(ATTR_REGISTER, "0");
	UASSERT(ask(old_fd, reg) == 0);
	close((int)old_fd);

	pid_t child = exit_on_cpu0();
	UASSERT(child > 0);
	UEXPECT_EQ(wait_status(child), 0);
	long fd = genl_socket(port);
	UASSERT(fd >= 0);
	child = exit_on_cpu0();
	UASSERT(child > 0);
	UEXPECT_EQ(wait_status(child), 0);
	UEXPECT_EQ(collect_exits(fd, child).messages, 0);
	close((int)fd);
}

// There are no control groups: no descriptor refers to a control-group directory.
UTEST(control_group_statistics_without_control_groups)
{
	long fd = genl_socket();
	UASSERT(fd >= 0);
	uint16_t fam = taskstats_family(fd);
	UASSERT(fam != 0);
	long file = sys(__NR_open, "/proc/self/stat", 0, 0);
	UASSERT(file >= 0);
	request none(fam, CGROUPSTATS_CMD_GET);
	request ordinary(fam, CGROUPSTATS_CMD_GET);
	ordinary.u32(CGROUPSTATS_ATTR_FD, (uint32_t)file);
	request closed(fam, CGROUPSTATS_CMD_GET);
	closed.u32(CGROUPSTATS_ATTR_FD, 900);

	UEXPECT_TABLE(t, { "no descriptor", ask(fd, none), -EINVAL },
		      { "ordinary file", ask(fd, ordinary), -EINVAL },
		      { "closed descriptor", ask(fd, closed), 0 });
	// The closed descriptor's success came without a reply.
	UEXPECT_EQ(reply_len, 0);
	close((int)file);
	close((int)fd);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
