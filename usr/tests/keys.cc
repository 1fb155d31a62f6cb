// Keys and keyrings through add_key, request_key and keyctl: the argument checks at the boundary,
// keyring reading, linking and nested search, possession, revocation and expiry, the quota of an
// unprivileged user as /proc/key-users reports it, and the negative key a failed construction
// leaves behind.
#include "utest.h"
#include "files.h"

namespace {
enum {
	NR_add_key = 286,
	NR_request_key = 287,
	NR_keyctl = 288,
};
enum {
	KEYCTL_GET_KEYRING_ID = 0,
	KEYCTL_JOIN_SESSION_KEYRING = 1,
	KEYCTL_UPDATE = 2,
	KEYCTL_REVOKE = 3,
	KEYCTL_SETPERM = 5,
	KEYCTL_DESCRIBE = 6,
	KEYCTL_LINK = 8,
	KEYCTL_UNLINK = 9,
	KEYCTL_SEARCH = 10,
	KEYCTL_READ = 11,
	KEYCTL_INSTANTIATE = 12,
	KEYCTL_SET_TIMEOUT = 15,
	KEYCTL_GET_SECURITY = 17,
	KEYCTL_SESSION_TO_PARENT = 18,
	KEYCTL_REJECT = 19,
};
constexpr long EPERM = 1, ENOENT = 2, EFAULT = 14, ENODEV = 19, EINVAL = 22, EDEADLK = 35,
	       EOPNOTSUPP = 95, EDQUOT = 122, ENOKEY = 126, EKEYEXPIRED = 127,
	       EKEYREVOKED = 128, EACCES = 13;
constexpr long KEY_SPEC_THREAD_KEYRING = -1, KEY_SPEC_PROCESS_KEYRING = -2,
	       KEY_SPEC_SESSION_KEYRING = -3, KEY_SPEC_USER_KEYRING = -4,
	       KEY_SPEC_GROUP_KEYRING = -6;
// An address no process maps: the kernel half.
const void *const BAD = (const void *)0xc0000000;

long add_key(const char *type, const char *desc, const void *payload, size_t plen, long ring)
{
	return sys(NR_add_key, type, desc, payload, plen, ring);
}

template <typename... A> long keyctl(long op, A... args)
{
	return sys(NR_keyctl, op, args...);
}

long add_user(const char *desc, const char *data, long ring)
{
	return add_key("user", desc, data, strlen(data), ring);
}

// A fresh keyring of the caller's own, linked into its process keyring.
long new_keyring(const char *name)
{
	return add_key("keyring", name, nullptr, 0, KEY_SPEC_PROCESS_KEYRING);
}

// The line of /proc/key-users for uid, without its leading spaces, in buf.
bool key_users_line(unsigned uid, char *buf, size_t size)
{
	static char text[4096];
	char want[16];

	if (read_file("/proc/key-users", text, sizeof(text)) < 0)
		return false;
	snprintf(want, sizeof(want), "%u:", uid);
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		char *p = line;

		if (end)
			*end = 0;
		while (*p == ' ')
			p++;
		if (strncmp(p, want, strlen(want)) == 0) {
			snprintf(buf, size, "%s", p);
			return true;
		}
		if (!end)
			break;
		line = end + 1;
	}
	return false;
}
} // namespace

// Every refusal at the boundary, with the error the caller sees.
UTEST(argument_errors)
{
	char long_type[40];
	static char big[32768 + 1];

	memset(long_type, 'a', sizeof(long_type) - 1);
	long_type[sizeof(long_type) - 1] = 0;
	memset(big, 'x', sizeof(big) - 1);

	struct {
		const char *what;
		long got, want;
	} cases[] = {
		{ "internal type", add_key(".request_key_auth", "x", "p", 1, KEY_SPEC_PROCESS_KEYRING),
		  -EPERM },
		{ "dot keyring", add_key("keyring", ".x", nullptr, 0, KEY_SPEC_PROCESS_KEYRING),
		  -EPERM },
		{ "no such type", add_key("nosuchtype", "x", "p", 1, KEY_SPEC_PROCESS_KEYRING),
		  -ENODEV },
		{ "empty type", add_key("", "x", "p", 1, KEY_SPEC_PROCESS_KEYRING), -EINVAL },
		{ "long type", add_key(long_type, "x", "p", 1, KEY_SPEC_PROCESS_KEYRING), -EINVAL },
		{ "type fault", add_key((const char *)BAD, "x", "p", 1, KEY_SPEC_PROCESS_KEYRING),
		  -EFAULT },
		{ "desc fault", add_key("user", (const char *)BAD, "p", 1, KEY_SPEC_PROCESS_KEYRING),
		  -EFAULT },
		{ "payload fault", add_key("user", "x", BAD, 4, KEY_SPEC_PROCESS_KEYRING), -EFAULT },
		{ "payload too big", add_key("user", "x", big, 1048576, KEY_SPEC_PROCESS_KEYRING),
		  -EINVAL },
		{ "user 32768", add_key("user", "big", big, 32768, KEY_SPEC_PROCESS_KEYRING), -EINVAL },
		{ "user empty", add_key("user", "x", nullptr, 0, KEY_SPEC_PROCESS_KEYRING), -EINVAL },
		{ "keyring payload", add_key("keyring", "k", "p", 1, KEY_SPEC_PROCESS_KEYRING),
		  -EINVAL },
		{ "logon no colon", add_key("logon", "nocolon", "p", 1, KEY_SPEC_PROCESS_KEYRING),
		  -EINVAL },
		{ "logon leading colon", add_key("logon", ":x", "p", 1, KEY_SPEC_PROCESS_KEYRING),
		  -EINVAL },
		{ "group keyring", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 0), -EINVAL },
		{ "id 0", keyctl(KEYCTL_GET_KEYRING_ID, 0, 0), -EINVAL },
		{ "id -9", keyctl(KEYCTL_GET_KEYRING_ID, -9, 0), -EINVAL },
		{ "option 22", keyctl(22), -EOPNOTSUPP },
		{ "reject 512", keyctl(KEYCTL_REJECT, 12345, 10, 512, 0), -EINVAL },
		{ "reject 0", keyctl(KEYCTL_REJECT, 12345, 10, 0, 0), -EINVAL },
		{ "instantiate without authority", keyctl(KEYCTL_INSTANTIATE, 12345, "p", 1, 0),
		  -EPERM },
		{ "request without callout", sys(NR_request_key, "user", "not-there", nullptr, 0),
		  -ENOKEY },
		{ "request internal type",
		  sys(NR_request_key, ".request_key_auth", "x", nullptr, 0), -EPERM },
	};
	for (auto &c : cases)
		if (c.got != c.want)
			utest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, c.got, c.want);
}

// A user key reads back what was stored; add_key on the same description updates it in place;
// describe's text and its length rule; faults on the output buffers.
UTEST(user_key_read_update_describe)
{
	char buf[128];
	long id, again, n;

	id = add_user("ut:one", "hello", KEY_SPEC_PROCESS_KEYRING);
	UASSERT(id > 0);
	UEXPECT_EQ(keyctl(KEYCTL_READ, id, buf, sizeof(buf)), 5);
	UEXPECT(memcmp(buf, "hello", 5) == 0);
	UEXPECT_EQ(keyctl(KEYCTL_READ, id, nullptr, 0), 5);
	UEXPECT_EQ(keyctl(KEYCTL_READ, id, BAD, 5), -EFAULT);

	again = add_user("ut:one", "bye", KEY_SPEC_PROCESS_KEYRING);
	UEXPECT_EQ(again, id);
	UEXPECT_EQ(keyctl(KEYCTL_READ, id, buf, sizeof(buf)), 3);
	UEXPECT(memcmp(buf, "bye", 3) == 0);
	UEXPECT_EQ(keyctl(KEYCTL_UPDATE, id, "12345", 5), 0);
	UEXPECT_EQ(keyctl(KEYCTL_READ, id, buf, 2), 5);
	UEXPECT(memcmp(buf, "12", 2) == 0);

	// The default mask: everything for the possessor, view for the owner.
	const char *want = "user;0;0;3f010000;ut:one";
	n = keyctl(KEYCTL_DESCRIBE, id, buf, sizeof(buf));
	UEXPECT_EQ(n, (long)strlen(want) + 1);
	UEXPECT(strcmp(buf, want) == 0);
	memset(buf, '#', sizeof(buf));
	UEXPECT_EQ(keyctl(KEYCTL_DESCRIBE, id, buf, n - 1), n);
	UEXPECT_EQ(buf[0], '#');
	UEXPECT_EQ(keyctl(KEYCTL_DESCRIBE, id, BAD, n), -EFAULT);

	// No security module gives keys a context: it reads as the empty string.
	buf[0] = '#';
	UEXPECT_EQ(keyctl(KEYCTL_GET_SECURITY, id, buf, sizeof(buf)), 1);
	UEXPECT_EQ(buf[0], 0);

	long logon = add_key("logon", "svc:name", "secret", 6, KEY_SPEC_PROCESS_KEYRING);
	UASSERT(logon > 0);
	UEXPECT_EQ(keyctl(KEYCTL_READ, logon, buf, sizeof(buf)), -EOPNOTSUPP);
}

// Reading a keyring gives its links' serials; a short buffer takes whole serials only.
UTEST(keyring_read_and_unlink)
{
	int32_t serials[4] = {};
	long ring = new_keyring("ut-read");
	UASSERT(ring > 0);
	long a = add_user("a", "1", ring), b = add_user("b", "2", ring), c = add_user("c", "3", ring);
	UASSERT(a > 0 && b > 0 && c > 0);

	UEXPECT_EQ(keyctl(KEYCTL_READ, ring, nullptr, 0), 12);
	UEXPECT_EQ(keyctl(KEYCTL_READ, ring, serials, 8), 8);
	UEXPECT_EQ(keyctl(KEYCTL_READ, ring, serials, 6), -EINVAL);
	UEXPECT_EQ(keyctl(KEYCTL_READ, ring, serials, 16), 12);
	long sum = (long)serials[0] + serials[1] + serials[2];
	UEXPECT_EQ(sum, a + b + c);

	// b stays linked elsewhere: a key unlinked from its last keyring may be collected at any time,
	// and then its serial no longer finds it (ENOKEY) before the keyring is looked at.
	UEXPECT_EQ(keyctl(KEYCTL_LINK, b, KEY_SPEC_PROCESS_KEYRING), 0);
	UEXPECT_EQ(keyctl(KEYCTL_UNLINK, b, ring), 0);
	UEXPECT_EQ(keyctl(KEYCTL_UNLINK, b, ring), -ENOENT);
	UEXPECT_EQ(keyctl(KEYCTL_READ, ring, nullptr, 0), 8);
	UEXPECT_EQ(keyctl(KEYCTL_SEARCH, ring, "user", "b", 0), -ENOKEY);
	UEXPECT_EQ(keyctl(KEYCTL_SEARCH, ring, "user", "c", 0), c);
}

// Cycles are refused; a search descends at most six levels below its start. The keyrings are
// made side by side in the process keyring, where the caller possesses them, and then chained.
UTEST(keyring_cycles_and_depth)
{
	long chain[8];

	for (int i = 0; i < 8; i++) {
		char name[16];

		snprintf(name, sizeof(name), "ut-depth%d", i);
		chain[i] = new_keyring(name);
		UASSERT(chain[i] > 0);
	}
	long deep = add_user("deep", "x", chain[7]);
	long shallow = add_user("shallow", "x", chain[6]);
	UASSERT(deep > 0 && shallow > 0);
	for (int i = 0; i < 7; i++)
		UEXPECT_EQ(keyctl(KEYCTL_LINK, chain[i + 1], chain[i]), 0);

	UEXPECT_EQ(keyctl(KEYCTL_LINK, chain[0], chain[0]), -EDEADLK);
	UEXPECT_EQ(keyctl(KEYCTL_LINK, chain[0], chain[3]), -EDEADLK);
	UEXPECT_EQ(keyctl(KEYCTL_SEARCH, chain[0], "user", "shallow", 0), shallow);
	UEXPECT_EQ(keyctl(KEYCTL_SEARCH, chain[0], "user", "deep", 0), -ENOKEY);
	UEXPECT_EQ(keyctl(KEYCTL_SEARCH, chain[1], "user", "deep", 0), deep);
}

// A revoked key is reported as such by a search that meets it and by a read.
UTEST(revoked_and_expired)
{
	long ring = new_keyring("ut-state");
	UASSERT(ring > 0);
	long r = add_user("revoked", "x", ring), e = add_user("expiring", "x", ring);
	UASSERT(r > 0 && e > 0);
	char buf[8];

	UEXPECT_EQ(keyctl(KEYCTL_REVOKE, r), 0);
	UEXPECT_EQ(keyctl(KEYCTL_SEARCH, ring, "user", "revoked", 0), -EKEYREVOKED);
	UEXPECT_EQ(keyctl(KEYCTL_READ, r, buf, sizeof(buf)), -EKEYREVOKED);
	UEXPECT_EQ(keyctl(KEYCTL_UPDATE, r, "y", 1), -EKEYREVOKED);

	UEXPECT_EQ(keyctl(KEYCTL_SET_TIMEOUT, e, 1), 0);
	UEXPECT_EQ(keyctl(KEYCTL_READ, e, buf, sizeof(buf)), 1);
	struct {
		long sec, nsec;
	} two = { 2, 0 };
	sys(__NR_nanosleep, &two, nullptr);
	UEXPECT_EQ(keyctl(KEYCTL_READ, e, buf, sizeof(buf)), -EKEYEXPIRED);
	UEXPECT_EQ(keyctl(KEYCTL_SEARCH, ring, "user", "expiring", 0), -EKEYEXPIRED);
}

// Possession adds the possessor byte: a key in the caller's session keyring whose mask grants
// only search to the possessor is readable, while the same key read by another user from a
// session of its own, without possession, is not.
static long possessed_serial;

static int read_as_other_user(void)
{
	char buf[8];

	if (sys(__NR_setresuid32, 1001, 1001, 1001) != 0)
		return 10;
	if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, nullptr) <= 0)
		return 11;
	// Found by its serial, but "other" has no bits.
	return keyctl(KEYCTL_READ, possessed_serial, buf, sizeof(buf)) == -EACCES ? 0 : 1;
}

UTEST(possession_grants_read)
{
	char buf[8];
	long id = add_user("ut:possessed", "data", KEY_SPEC_SESSION_KEYRING);

	UASSERT(id > 0);
	UEXPECT_EQ(keyctl(KEYCTL_SETPERM, id, 0x08000000 | 0x00010000), 0);
	UEXPECT_EQ(keyctl(KEYCTL_READ, id, buf, sizeof(buf)), 4);
	UEXPECT_EQ(keyctl(KEYCTL_SETPERM, id, 0xc0000000), -EINVAL);
	possessed_serial = id;
	UEXPECT_EQ(in_child(read_as_other_user), 0);
}

// An unprivileged user can own at most maxkeys - 1 charged keys and no payload beyond maxbytes;
// /proc/key-users counts what it holds against the limits. The child reads the counts itself:
// once it exits, its user's keyrings go to the collector.
static int fill_key_quota(void)
{
	char name[16], line[128];
	long n = 0;

	if (sys(__NR_setresgid32, 1000, 1000, 1000) != 0 ||
	    sys(__NR_setresuid32, 1000, 1000, 1000) != 0)
		return 10;
	for (int i = 0; i < 20; i++) {
		snprintf(name, sizeof(name), "q%d", i);
		n = add_user(name, "x", KEY_SPEC_USER_KEYRING);
		if (n < 0)
			break;
	}
	if (n != -EDQUOT)
		return 11;
	if (!key_users_line(1000, line, sizeof(line)))
		return 12;
	// uid: usage owned/instantiated charged/limit bytes/limit
	if (!strstr(line, " 7/8 ")) {
		printf("key-users: %s\n", line);
		return 13;
	}
	return 0;
}

static int exceed_byte_quota(void)
{
	static char big[600];

	if (sys(__NR_setresgid32, 1000, 1000, 1000) != 0 ||
	    sys(__NR_setresuid32, 1000, 1000, 1000) != 0)
		return 10;
	memset(big, 'b', sizeof(big));
	return add_key("user", "big", big, sizeof(big), KEY_SPEC_USER_KEYRING) == -EDQUOT ? 0 : 11;
}

UTEST(quota_of_unprivileged_user)
{
	UASSERT(mount_proc());
	UASSERT(write_file("/proc/sys/kernel/keys/maxkeys", "8") > 0);
	UEXPECT_EQ(in_child(fill_key_quota), 0);
	write_file("/proc/sys/kernel/keys/maxkeys", "200");

	UASSERT(write_file("/proc/sys/kernel/keys/maxbytes", "500") > 0);
	UEXPECT_EQ(in_child(exceed_byte_quota), 0);
	write_file("/proc/sys/kernel/keys/maxbytes", "20000");
}

// A construction whose helper cannot run leaves a negative key; a second request within its
// lifetime fails at once with ENOKEY.
UTEST(failed_construction_leaves_negative_key)
{
	char text[4096];
	long first = sys(NR_request_key, "user", "ut:constructed", "callout", 0);
	long second = sys(NR_request_key, "user", "ut:constructed", "callout", 0);

	UEXPECT(first < 0);
	UEXPECT_EQ(second, -ENOKEY);
	UASSERT(mount_proc());
	UASSERT(read_file("/proc/keys", text, sizeof(text)) > 0);
	const char *line = strstr(text, "ut:constructed");
	UASSERT(line != nullptr);
	// Back to the start of the line: "%08x " then the flag letters, N sixth.
	while (line > text && line[-1] != '\n')
		line--;
	UEXPECT_EQ(line[9], 'I');
	UEXPECT_EQ(line[14], 'N');
}

// A listing several pages long, read a little at a time: the first buffer overflows and the
// whole listing is made again in a larger one, so a line left over from the first attempt would
// show as a serial listed twice or out of order. Each key appears once, serials ascending.
UTEST(proc_keys_longer_than_a_page)
{
	enum { NR_KEYS = 120 };
	static char text[65536];
	long ring = new_keyring("ut-many"), ids[NR_KEYS];
	char desc[16];

	UASSERT(ring > 0);
	for (int i = 0; i < NR_KEYS; i++) {
		snprintf(desc, sizeof(desc), "ut:many-%03d", i);
		ids[i] = add_user(desc, "x", ring);
		UASSERT(ids[i] > 0);
	}
	UASSERT(mount_proc());
	long len = read_file("/proc/keys", text, sizeof(text), 100);
	UASSERT(len > 2 * 4096 && len < (long)sizeof(text) - 1);

	int seen[NR_KEYS] = {};
	unsigned long prev = 0;
	for (char *line = text; *line;) {
		unsigned long serial = 0;
		char *p = line;

		for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
			serial = serial * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
		if (p - line != 8 || *p != ' ')
			utest_fail(t, __FILE__, __LINE__, "malformed line at offset %ld",
				   (long)(line - text));
		if (serial <= prev)
			utest_fail(t, __FILE__, __LINE__, "%08lx after %08lx", serial, prev);
		prev = serial;
		for (int i = 0; i < NR_KEYS; i++)
			if ((unsigned long)ids[i] == serial)
				seen[i]++;
		char *end = strchr(line, '\n');
		if (!end)
			break;
		line = end + 1;
	}
	for (int i = 0; i < NR_KEYS; i++)
		if (seen[i] != 1)
			utest_fail(t, __FILE__, __LINE__, "ut:many-%03d listed %d times", i, seen[i]);

	// Later cases look for their keys in the listing's first page: the collector takes these
	// away once their keyring has gone.
	UEXPECT_EQ(keyctl(KEYCTL_UNLINK, ring, KEY_SPEC_PROCESS_KEYRING), 0);
	for (long long end = monotonic_ms() + 5000; monotonic_ms() < end; sleep_ms(10))
		if (read_file("/proc/keys", text, sizeof(text)) >= 0 && !strstr(text, "ut:many-"))
			break;
	UEXPECT(!strstr(text, "ut:many-"));
}

// Joining a named session keyring creates it; joining it again changes nothing.
UTEST(join_named_session)
{
	long id = keyctl(KEYCTL_JOIN_SESSION_KEYRING, "ut-session");
	UASSERT(id > 0);
	UEXPECT_EQ(keyctl(KEYCTL_JOIN_SESSION_KEYRING, "ut-session"), 0);
	UEXPECT_EQ(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0), id);
	UEXPECT_EQ(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1) > 0, 1);
}

// The collector unlinks a revoked key gc_delay seconds after the revocation, not before: still
// there 2 s after, gone 4 s after (looked at every 50 ms from then on, so that the case ends once
// the key has gone).
UTEST(revoked_key_unlinked_after_gc_delay)
{
	struct {
		long sec, nsec;
	} two = { 2, 0 };

	UASSERT(mount_proc());
	UASSERT(write_file("/proc/sys/kernel/keys/gc_delay", "3") > 0);
	long ring = new_keyring("ut-gc");
	long id = add_user("doomed", "x", ring);
	long keep = add_user("kept", "x", ring);
	UASSERT(ring > 0 && id > 0 && keep > 0);
	UEXPECT_EQ(keyctl(KEYCTL_REVOKE, id), 0);
	long long revoked = monotonic_ms();
	sys(__NR_nanosleep, &two, nullptr);
	UEXPECT_EQ(keyctl(KEYCTL_READ, ring, nullptr, 0), 8);
	long size;
	while ((size = keyctl(KEYCTL_READ, ring, nullptr, 0)) != 4 && monotonic_ms() < revoked + 4000)
		sleep_ms(50);
	UEXPECT_EQ(size, 4);
	write_file("/proc/sys/kernel/keys/gc_delay", "300");
}

// The thread keyring's owner follows the file-system uid when it changes.
static int thread_keyring_follows_fsuid(void)
{
	char buf[64];
	long id = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1);

	if (id <= 0)
		return 10;
	if (sys(__NR_setresuid32, 1002, 1002, 1002) != 0)
		return 11;
	if (keyctl(KEYCTL_DESCRIBE, id, buf, sizeof(buf)) <= 0)
		return 12;
	return strcmp(buf, "keyring;1002;0;3f010000;_tid") == 0 ? 0 : 13;
}

UTEST(thread_keyring_owner_follows_fsuid)
{
	UEXPECT_EQ(in_child(thread_keyring_follows_fsuid), 0);
}

// A child hands its session keyring to its parent, which takes it on its way back to user mode;
// a child of process 1 may not do that to the init process.
static int join_and_give_to_parent(void)
{
	long id = keyctl(KEYCTL_JOIN_SESSION_KEYRING, "ut-handed-up");

	if (id <= 0)
		return 10;
	return keyctl(KEYCTL_SESSION_TO_PARENT) == 0 ? 0 : 11;
}

UTEST(session_to_parent)
{
	UEXPECT_EQ(keyctl(KEYCTL_SESSION_TO_PARENT), -EPERM);
	UEXPECT_EQ(in_child(join_and_give_to_parent), 0);
	long id = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
	char buf[64];
	UASSERT(id > 0);
	UEXPECT(keyctl(KEYCTL_DESCRIBE, id, buf, sizeof(buf)) > 0);
	UEXPECT(strstr(buf, ";ut-handed-up") != nullptr);
}

// Two requests before the parent runs again: the parent, asleep in wait until the child ends,
// gets only the second keyring, and the first request is withdrawn at once, so that nothing
// holds the first keyring any more and it is gone (after its last credentials' grace period)
// while the parent still sleeps.
static int give_to_parent_twice(void)
{
	char buf[64];
	long first = keyctl(KEYCTL_JOIN_SESSION_KEYRING, "ut-first-up");

	if (first <= 0)
		return 10;
	if (keyctl(KEYCTL_SESSION_TO_PARENT) != 0)
		return 11;
	if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, "ut-second-up") <= 0)
		return 12;
	if (keyctl(KEYCTL_SESSION_TO_PARENT) != 0)
		return 13;
	for (long long end = monotonic_ms() + 5000; monotonic_ms() < end; sleep_ms(10))
		if (keyctl(KEYCTL_DESCRIBE, first, buf, sizeof(buf)) == -ENOKEY)
			return 0;
	return 14;
}

UTEST(session_to_parent_keeps_only_the_latest_request)
{
	UEXPECT_EQ(in_child(give_to_parent_twice), 0);
	long id = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
	char buf[64];
	UASSERT(id > 0);
	UEXPECT(keyctl(KEYCTL_DESCRIBE, id, buf, sizeof(buf)) > 0);
	UEXPECT(strstr(buf, ";ut-second-up") != nullptr);
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
