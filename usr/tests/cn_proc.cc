// Process events from a netlink socket of the connector protocol: the listen request and its
// acknowledgement, then the fork, uid change, exec and exit records of a child, each field as
// the record layout gives it; requests that do not count (no privilege, unknown operation), two
// listeners needing two ignore requests, and silence once nobody listens.
#include "utest.h"

namespace {
enum { NR_socketcall = 102, NR_setuid32 = 213, NR_setsid = 66, NR_prctl = 172, NR_ptrace = 26 };
enum { SYS_SOCKET = 1, SYS_BIND = 2, SYS_SENDTO = 11, SYS_RECVFROM = 12 };
constexpr int AF_NETLINK = 16, SOCK_DGRAM = 2, NETLINK_CONNECTOR = 11, MSG_DONTWAIT = 0x40;
constexpr uint32_t CN_IDX_PROC = 1, CN_VAL_PROC = 1;
constexpr uint32_t LISTEN = 1, IGNORE = 2;
constexpr uint32_t EV_NONE = 0, EV_FORK = 1, EV_EXEC = 2, EV_UID = 4, EV_SID = 0x80,
		   EV_PTRACE = 0x100, EV_COMM = 0x200, EV_EXIT = 0x80000000;
constexpr int SIGCHLD_ = 17;
constexpr const char *SELF = "/tests/cn_proc";

struct sockaddr_nl {
	uint16_t nl_family, nl_pad;
	uint32_t nl_pid, nl_groups;
};
struct nlmsghdr {
	uint32_t nlmsg_len;
	uint16_t nlmsg_type, nlmsg_flags;
	uint32_t nlmsg_seq, nlmsg_pid;
};
struct cn_msg {
	uint32_t idx, val, seq, ack;
	uint16_t len, flags;
};
static_assert(sizeof(cn_msg) == 20);
struct proc_event {
	uint32_t what, cpu;
	uint64_t __attribute__((aligned(8))) timestamp_ns;
	uint32_t d[6];
};
static_assert(sizeof(proc_event) == 40);
// What arrives: the netlink header, the connector header, the record.
struct __attribute__((packed)) event_msg {
	nlmsghdr h;
	cn_msg c;
	proc_event ev;
};
static_assert(sizeof(event_msg) == 76);

long socketcall(int call, const long *args) { return sys(NR_socketcall, call, args); }

long cn_socket(uint32_t groups)
{
	long a[] = { AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR };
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

long send_op(long fd, uint32_t op, uint32_t seq, uint32_t ack, uint16_t len = 4)
{
	struct __attribute__((packed)) {
		nlmsghdr h;
		cn_msg c;
		uint32_t op;
	} m = {};
	sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = 3;
	m.h.nlmsg_pid = (uint32_t)getpid();
	m.c = { CN_IDX_PROC, CN_VAL_PROC, seq, ack, len, 0 };
	m.op = op;
	long a[] = { fd, (long)&m, sizeof(m), 0, (long)&kernel, sizeof(kernel) };
	return socketcall(SYS_SENDTO, a);
}

// The next message, or a negative error (-EAGAIN when none is queued).
long next_msg(long fd, event_msg *m)
{
	long a[] = { fd, (long)m, sizeof(*m), MSG_DONTWAIT, 0, 0 };
	return socketcall(SYS_RECVFROM, a);
}

// Reads everything queued; keeps the acknowledgements and the records about pid (none for pid
// 0) in order.
int drain(long fd, event_msg *out, int max, uint32_t pid)
{
	event_msg m;
	int n = 0;

	while (next_msg(fd, &m) > 0) {
		bool about = m.ev.what == EV_NONE || (pid && (m.ev.d[0] == pid || m.ev.d[2] == pid));
		if (about && n < max)
			out[n++] = m;
	}
	return n;
}

void drain_all(long fd)
{
	event_msg m;

	while (next_msg(fd, &m) > 0)
		;
}

int child_body()
{
	char *argv[] = { (char *)SELF, (char *)"--exit7", nullptr };
	char *envp[] = { nullptr };

	if (sys(NR_setsid) < 0 || sys(NR_prctl, 15 /* PR_SET_NAME */, "cnchild") != 0)
		return 89;
	if (sys(NR_setuid32, 1234) != 0)
		return 90;
	execve(SELF, argv, envp);
	return 91;
}

pid_t run_child_and_wait()
{
	pid_t pid = fork();

	if (pid == 0)
		_exit(child_body());
	int status = 0;
	wait4(pid, &status, 0, nullptr);
	return pid;
}

bool ack_ok(const event_msg &m, uint32_t seq, uint32_t ack, uint32_t err)
{
	return m.h.nlmsg_type == 3 && m.c.idx == CN_IDX_PROC && m.c.val == CN_VAL_PROC &&
	       m.c.len == 40 && m.c.seq == seq && m.c.ack == ack && m.ev.what == EV_NONE &&
	       m.ev.cpu == 0xffffffff && m.ev.d[0] == err;
}
} // namespace

// A child that starts a session, renames itself, changes its uid, execs and exits: six records,
// in order, with their fields.
UTEST(child_life_records)
{
	long fd = cn_socket(1U << (CN_IDX_PROC - 1));
	event_msg got[16];
	pid_t me = getpid();

	UASSERT(fd >= 0);
	drain_all(fd);
	UEXPECT_EQ(send_op(fd, LISTEN, 41, 7), (long)sizeof(nlmsghdr) + 24);
	UASSERT(drain(fd, got, 16, 0) >= 1);
	UEXPECT(ack_ok(got[0], 41, 8, 0));

	pid_t child = run_child_and_wait();
	int n = drain(fd, got, 16, (uint32_t)child);
	UEXPECT_EQ(n, 6);
	if (n == 6) {
		static const uint32_t order[] = { EV_FORK, EV_SID, EV_COMM, EV_UID, EV_EXEC, EV_EXIT };
		for (int i = 0; i < 6; i++) {
			const event_msg &m = got[i];
			UEXPECT_EQ(m.ev.what, order[i]);
			UEXPECT_EQ(m.h.nlmsg_type, 3);
			UEXPECT_EQ(m.h.nlmsg_len, sizeof(event_msg));
			UEXPECT(m.c.idx == 1 && m.c.val == 1 && m.c.ack == 0 && m.c.len == 40);
			UEXPECT_EQ(m.c.flags, 0);
			UEXPECT_EQ(m.h.nlmsg_seq, m.c.seq);
			UEXPECT(m.ev.cpu < 32);
			if (i > 0)
				UEXPECT(m.ev.timestamp_ns >= got[i - 1].ev.timestamp_ns);
			// Each CPU numbers its events: a later one from the same CPU is further on.
			for (int j = 0; j < i; j++)
				if (got[j].ev.cpu == m.ev.cpu)
					UEXPECT(m.c.seq > got[j].c.seq);
		}
		// fork: parent pid and tgid, child pid and tgid.
		UEXPECT(got[0].ev.d[0] == (uint32_t)me && got[0].ev.d[1] == (uint32_t)me);
		UEXPECT(got[0].ev.d[2] == (uint32_t)child && got[0].ev.d[3] == (uint32_t)child);
		// session: the process; the rest zero.
		UEXPECT(got[1].ev.d[0] == (uint32_t)child && got[1].ev.d[1] == (uint32_t)child);
		UEXPECT(got[1].ev.d[2] == 0 && got[1].ev.d[5] == 0);
		// name: the process and the new name, NUL-padded.
		UEXPECT(got[2].ev.d[0] == (uint32_t)child && got[2].ev.d[1] == (uint32_t)child);
		UEXPECT(memcmp(&got[2].ev.d[2], "cnchild\0\0\0\0\0\0\0\0\0", 16) == 0);
		// uid: process, then real and effective uid; the rest zero.
		UEXPECT(got[3].ev.d[0] == (uint32_t)child && got[3].ev.d[1] == (uint32_t)child);
		UEXPECT(got[3].ev.d[2] == 1234 && got[3].ev.d[3] == 1234);
		UEXPECT(got[3].ev.d[4] == 0 && got[3].ev.d[5] == 0);
		// exec: the process; the rest zero.
		UEXPECT(got[4].ev.d[0] == (uint32_t)child && got[4].ev.d[1] == (uint32_t)child);
		UEXPECT(got[4].ev.d[2] == 0 && got[4].ev.d[3] == 0);
		// exit: the status word of _exit(7) and the signal the parent gets.
		UEXPECT(got[5].ev.d[0] == (uint32_t)child && got[5].ev.d[1] == (uint32_t)child);
		UEXPECT_EQ(got[5].ev.d[2], 7U << 8);
		UEXPECT_EQ(got[5].ev.d[3], (uint32_t)SIGCHLD_);
	}
	// The last listener leaves: no acknowledgement, and nothing more is sent.
	send_op(fd, IGNORE, 42, 0);
	child = run_child_and_wait();
	UEXPECT_EQ(drain(fd, got, 16, (uint32_t)child), 0);
	close((int)fd);
}

// Requests that do not count: an unknown operation, a wrong length, a sender without the
// privilege (answered while somebody listens); two listen requests need two ignores.
UTEST(listener_count)
{
	long fd = cn_socket(1U << (CN_IDX_PROC - 1));
	event_msg got[16];

	UASSERT(fd >= 0);
	drain_all(fd);
	send_op(fd, LISTEN, 1, 0);
	send_op(fd, LISTEN, 2, 0);
	UEXPECT_EQ(drain(fd, got, 16, 0), 2);
	UEXPECT(ack_ok(got[0], 1, 1, 0) && ack_ok(got[1], 2, 1, 0));

	send_op(fd, 3, 3, 0);
	send_op(fd, LISTEN, 4, 0, 8); // length other than 4: ignored
	UEXPECT_EQ(drain(fd, got, 16, 0), 1);
	UEXPECT(ack_ok(got[0], 3, 1, 22));

	// An unprivileged sender: acknowledged with err 1, and it adds no listener.
	pid_t pid = fork();
	if (pid == 0) {
		if (sys(NR_setuid32, 1000) != 0)
			_exit(1);
		long s = cn_socket(0);
		_exit(s < 0 ? 2 : send_op(s, LISTEN, 77, 5) < 0 ? 3 : 0);
	}
	UEXPECT_EQ(wait_status(pid), 0);
	UEXPECT_EQ(drain(fd, got, 16, 0), 1);
	UEXPECT(ack_ok(got[0], 77, 6, 1));

	// One ignore: one listener left, acknowledged, events still flow.
	send_op(fd, IGNORE, 5, 0);
	pid_t child = run_child_and_wait();
	int n = drain(fd, got, 16, (uint32_t)child);
	UEXPECT_EQ(n, 7);
	UEXPECT(n > 0 && ack_ok(got[0], 5, 1, 0));
	// The second: silence.
	send_op(fd, IGNORE, 6, 0);
	child = run_child_and_wait();
	UEXPECT_EQ(drain(fd, got, 16, (uint32_t)child), 0);
	close((int)fd);
}

// A tracer attaching and detaching: the traced process and its tracer, then tracer 0/0.
UTEST(ptrace_records)
{
	long fd = cn_socket(1U << (CN_IDX_PROC - 1));
	event_msg got[16];
	pid_t me = getpid();

	UASSERT(fd >= 0);
	pid_t child = fork();
	if (child == 0) {
		for (;;)
			pause();
	}
	drain_all(fd);
	send_op(fd, LISTEN, 1, 0);
	UEXPECT_EQ(sys(NR_ptrace, 16 /* attach */, child, 0, 0), 0);
	int status = 0;
	UEXPECT_EQ(wait4(child, &status, 0x40000000 /* __WALL */, nullptr), child);
	UEXPECT_EQ(sys(NR_ptrace, 17 /* detach */, child, 0, 0), 0);
	int n = drain(fd, got, 16, (uint32_t)child);
	UEXPECT_EQ(n, 3); // the acknowledgement, attach, detach
	if (n == 3) {
		UEXPECT(ack_ok(got[0], 1, 1, 0));
		UEXPECT_EQ(got[1].ev.what, EV_PTRACE);
		UEXPECT(got[1].ev.d[0] == (uint32_t)child && got[1].ev.d[1] == (uint32_t)child);
		UEXPECT(got[1].ev.d[2] == (uint32_t)me && got[1].ev.d[3] == (uint32_t)me);
		UEXPECT_EQ(got[2].ev.what, EV_PTRACE);
		UEXPECT(got[2].ev.d[0] == (uint32_t)child && got[2].ev.d[2] == 0 && got[2].ev.d[3] == 0);
	}
	send_op(fd, IGNORE, 2, 0);
	kill(child, 9);
	wait4(child, &status, 0, nullptr);
	close((int)fd);
}

int main(int argc, char **argv, char **)
{
	if (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-' && argv[1][2] == 'e')
		_exit(7);
	return utest_main(argc, argv);
}
