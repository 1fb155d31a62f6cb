// The identity, limit and attribute calls, each from a caller with the credentials the case
// needs: a child process takes them on (a private copy, as any process would), makes the call,
// and reports through the suite's checks; process 1 keeps its own credentials.
#include <norvo/ktest.h>
#include <norvo/ktest_task.h>
#include <norvo/ktest_mem.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/pid.h>
#include <norvo/prctl.h>
#include <norvo/reboot.h>
#include <norvo/personality.h>
#include <norvo/resource.h>
#include <norvo/utsname.h>
#include <norvo/capability.h>
#include <norvo/uidgid.h>
#include <norvo/mm.h>
#include <norvo/fs_struct.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/uaccess.h>
#include <norvo/syscalls.h>
#include <asm/syscall.h>
#include <asm/processor.h>
#include "../mm/user_mm_fixture.h"

// Calls the system call handlers directly from kernel code and compares their results, and often
// the state left in current, with expected values. Most cases are short wrappers that hand a body
// to ktest_in_child, so that changed credentials, limits or groups end with the child; the prctl
// map, usage, call table and address-space cases run in the calling task itself. A body is one
// sequence: later checks build on state that earlier ones left, and privileged checks come before
// become_user, which a child cannot undo. The host name and the Ctrl-Alt-Del switch are
// system-wide, so the bodies that change them put them back. Kernel objects are passed to the
// handlers through U().
#define U(x) ktest_user_ptr(x)

// ---- Callers ----

// The caller takes on these user and group ids; without privilege it holds no capability.
static void become(uid_t r, uid_t e, uid_t s, uid_t fs, bool privileged)
{
	// The changes below go to an uncommitted copy, so the task runs with either its old
	// credentials or the complete new set, never a mixture.
	struct cred *c = prepare_creds();

	c->uid = KUIDT_INIT(r);
	c->euid = KUIDT_INIT(e);
	c->suid = KUIDT_INIT(s);
	c->fsuid = KUIDT_INIT(fs);
	// The group ids take the same numbers as the user ids; group_ids_body relies on this to have
	// gid 1000 after become_user(1000).
	c->gid = KGIDT_INIT(r);
	c->egid = KGIDT_INIT(e);
	c->sgid = KGIDT_INIT(s);
	c->fsgid = KGIDT_INIT(fs);
	// The ids are written straight into the record, so no set-id rule adjusts the capabilities on
	// the way. Without this step a caller with uid 1000 would keep the parent's capabilities, and
	// the -EPERM cases would not be refused. A privileged caller keeps the sets it inherited.
	if (!privileged)
		c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
	// The copy's reference to the old user record is given up before the pointer is replaced by
	// the record for the new real id. Both must change together with c->uid, as the user record
	// follows the real id.
	free_uid(c->user);
	c->user = alloc_uid(c->uid);
	commit_creds(c);
}

// All four ids become equal and no capability remains, so there is no saved id to return to.
// Checks that need privilege must therefore come before this call in a body.
static void become_user(uid_t uid)
{
	become(uid, uid, uid, uid, false);
}

// ---- Identity calls ----

struct ids {
	uid_t r, e, s, fs;
};

// These wrappers take no arguments, so that a table row can hold any of the calls as one plain
// function pointer.
static long setuid_none(void) { return sys_setuid((uid_t)-1); }
// The 16-bit 0xffff has to widen to -1, "no id". Taken as the number 65535 it would be an id that
// user 1000 may not assume, and the call would give -EPERM instead of the 0 in the table.
static long setuid16_none(void) { return sys_setuid16(0xffff); }
static long setuid_1000(void) { return sys_setuid(1000); }
static long setuid_0(void) { return sys_setuid(0); }
static long setreuid_none(void) { return sys_setreuid((uid_t)-1, (uid_t)-1); }
static long setreuid_1000_none(void) { return sys_setreuid(1000, (uid_t)-1); }
static long setresuid_e1000(void) { return sys_setresuid((uid_t)-1, 1000, (uid_t)-1); }
static long setresuid_r3000(void) { return sys_setresuid(3000, (uid_t)-1, (uid_t)-1); }
static long setfsuid_3000(void) { return sys_setfsuid(3000); }
static long setfsuid_none(void) { return sys_setfsuid((uid_t)-1); }
static long setfsuid_1000(void) { return sys_setfsuid(1000); }

// One call with the ids before and after it. The "after" ids are compared for refused calls too,
// so a row with -EPERM also shows that nothing changed. In the setreuid(-1, -1) row the
// file-system id still moves from 1000 to 2000, because it is set to the effective id.
static const struct identity_case {
	const char *what;
	struct ids before;
	// False empties the capability sets even if one of the ids is 0. In the saved 0 row, setuid(0)
	// is thus allowed by the saved id alone and changes the effective and file-system ids but not
	// the real one: 1000/1000/0/1000 becomes 1000/0/0/0.
	bool privileged;
	long (*call)(void);
	// For setfsuid this is the previous file-system id, not an error code: setfsuid(3000) by user
	// 1000 returns 1000 whether or not it took effect, so the refusal shows in the "after" ids.
	long ret;
	struct ids after;
} identity_cases[] = {
	{ "root setuid(-1)", { 0, 0, 0, 0 }, true, setuid_none, 0, { 0, 0, 0, 0 } },
	{ "user setuid(-1)", { 1000, 1000, 1000, 1000 }, false, setuid_none, 0,
	  { 1000, 1000, 1000, 1000 } },
	{ "user setuid16(0xffff)", { 1000, 1000, 1000, 1000 }, false, setuid16_none, 0,
	  { 1000, 1000, 1000, 1000 } },
	{ "root setuid(1000)", { 0, 0, 0, 0 }, true, setuid_1000, 0, { 1000, 1000, 1000, 1000 } },
	{ "user setuid(0)", { 1000, 1000, 1000, 1000 }, false, setuid_0, -EPERM,
	  { 1000, 1000, 1000, 1000 } },
	{ "user with saved 0 setuid(0)", { 1000, 1000, 0, 1000 }, false, setuid_0, 0,
	  { 1000, 0, 0, 0 } },
	{ "user setreuid(-1, -1)", { 1000, 2000, 3000, 1000 }, false, setreuid_none, 0,
	  { 1000, 2000, 3000, 2000 } },
	{ "root setreuid(1000, -1)", { 0, 0, 0, 0 }, true, setreuid_1000_none, 0,
	  { 1000, 0, 0, 0 } },
	{ "user setresuid(-1, 1000, -1)", { 2000, 2000, 1000, 2000 }, false, setresuid_e1000, 0,
	  { 2000, 1000, 1000, 1000 } },
	{ "user setresuid(3000, -1, -1)", { 2000, 2000, 1000, 2000 }, false, setresuid_r3000,
	  -EPERM, { 2000, 2000, 1000, 2000 } },
	{ "user setfsuid(3000)", { 1000, 1000, 1000, 1000 }, false, setfsuid_3000, 1000,
	  { 1000, 1000, 1000, 1000 } },
	{ "user setfsuid(-1)", { 1000, 2000, 1000, 2000 }, false, setfsuid_none, 2000,
	  { 1000, 2000, 1000, 2000 } },
	{ "root setfsuid(1000)", { 0, 0, 0, 0 }, true, setfsuid_1000, 0, { 0, 0, 0, 1000 } },
};

// Carries the table row to identity_case_body, as ktest_in_child is given no argument for the
// body. It has to be set before the child starts.
static const struct identity_case *current_identity_case;

static void identity_case_body(struct ktest *t)
{
	const struct identity_case &c = *current_identity_case;

	become(c.before.r, c.before.e, c.before.s, c.before.fs, c.privileged);
	long ret = c.call();
	// Fetched after the call, because a successful change installs a new credential record; a
	// pointer taken earlier would still show the old ids.
	const struct cred *cred = current_cred();
	struct ids got = { __kuid_val(cred->uid), __kuid_val(cred->euid), __kuid_val(cred->suid),
			   __kuid_val(cred->fsuid) };
	if (ret != c.ret)
		ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, ret, c.ret);
	if (memcmp(&got, &c.after, sizeof(got)))
		ktest_fail(t, __FILE__, __LINE__, "%s: ids %u/%u/%u/%u, want %u/%u/%u/%u", c.what,
			   got.r, got.e, got.s, got.fs, c.after.r, c.after.e, c.after.s,
			   c.after.fs);
	// The two comparisons above call ktest_fail directly, so they are counted by hand, whether
	// they passed or not.
	t->checks += 2;
}

static void identity_calls(struct ktest *t)
{
	for (const auto &c : identity_cases) {
		// Each row gets a fresh child, so the ids one row ends with are not the starting point of
		// the next.
		current_identity_case = &c;
		ktest_in_child(t, identity_case_body);
	}
}

static void root_setuid_drops_capabilities_body(struct ktest *t)
{
	// Establishes that the capability is held at the start; without that, the empty sets checked
	// below would prove nothing about setuid.
	KTEST_EXPECT(t, cap_raised(current_cred()->cap_effective, CAP_SETUID));
	KTEST_EXPECT_EQ(t, sys_setuid(1000), 0);
	KTEST_EXPECT(t, cap_isclear(current_cred()->cap_effective));
	KTEST_EXPECT(t, cap_isclear(current_cred()->cap_permitted));
	// The user record follows the real id.
	KTEST_EXPECT_EQ(t, __kuid_val(current_cred()->user->uid), 1000U);
	// The privileged setuid also changed the saved id to 1000, so neither a capability nor a saved
	// 0 is left to allow the way back.
	KTEST_EXPECT_EQ(t, sys_setuid(0), -EPERM);
}

static void group_ids_body(struct ktest *t)
{
	become_user(1000);
	// As with user ids, -1 and its 16-bit form succeed and change nothing, which the two reads of
	// gid and egid confirm.
	KTEST_EXPECT_EQ(t, sys_setgid((gid_t)-1), 0);
	KTEST_EXPECT_EQ(t, sys_setgid16(0xffff), 0);
	KTEST_EXPECT_EQ(t, __kgid_val(current_cred()->gid), 1000U);
	KTEST_EXPECT_EQ(t, __kgid_val(current_cred()->egid), 1000U);
	KTEST_EXPECT_EQ(t, sys_setgid(0), -EPERM);
	// Group 5 is none of the caller's real, effective or saved ids, whereas 1000 in the next call
	// is, and is accepted without privilege.
	KTEST_EXPECT_EQ(t, sys_setresgid(5, (gid_t)-1, (gid_t)-1), -EPERM);
	KTEST_EXPECT_EQ(t, sys_setgid(1000), 0);
}

static void sixteen_bit_ids_body(struct ktest *t)
{
	// Started at 1, a value none of the checks expects, so a call that stored nothing would be
	// noticed.
	old_uid_t r = 1, e = 1, s = 1;

	// 70000 does not fit in 16 bits: plain truncation would give 70000 - 65536 = 4464, another
	// valid id, while the checks want the overflow id 65534. The effective id 1000 fits and must
	// come through unchanged.
	become(70000, 1000, 70000, 1000, false);
	KTEST_EXPECT_EQ(t, sys_getuid16(), 65534);
	KTEST_EXPECT_EQ(t, sys_getresuid16(U(&r), U(&e), U(&s)), 0);
	KTEST_EXPECT_EQ(t, r, 65534);
	KTEST_EXPECT_EQ(t, e, 1000);
	KTEST_EXPECT_EQ(t, s, 65534);

	// Reading the same credentials through the 32-bit call shows that 65534 arises in the
	// conversion and the stored id is still 70000.
	uid_t r32 = 0, e32 = 0, s32 = 0;
	KTEST_EXPECT_EQ(t, sys_getresuid(U(&r32), U(&e32), U(&s32)), 0);
	KTEST_EXPECT_EQ(t, r32, 70000U);
	KTEST_EXPECT_EQ(t, e32, 1000U);
}

static void identity_details(struct ktest *t)
{
	ktest_in_child(t, root_setuid_drops_capabilities_body);
	ktest_in_child(t, group_ids_body);
	ktest_in_child(t, sixteen_bit_ids_body);
}

// ---- Groups ----

static gid_t group_list[1100];
// Four entries suffice, since no 16-bit call here that gets as far as copying asks for more. The
// calls with a count of 65537 pass this and group_list, both far smaller, and so must be refused
// on the count alone.
static old_gid_t group_list16[4];

static void groups_body(struct ktest *t)
{
	// The sizes cover an empty list, a short one, a longer one that still needs one block, and
	// 1025, which is one more id than a block of 1024 holds.
	static const int sizes[] = { 0, 3, 33, 1025 };

	for (int n : sizes) {
		// Descending, so that the stored list shows the sort.
		for (int i = 0; i < n; i++)
			group_list[i] = (gid_t)(5000 - i);
		KTEST_EXPECT_EQ(t, sys_setgroups(n, U(group_list)), 0);
		KTEST_EXPECT_EQ(t, sys_getgroups(0, NULL), n);
		const struct group_info *gi = current_cred()->group_info;
		// The division rounds up: 33 ids give (33 + 1023) / 1024 = 1 block and 1025 ids give 2048
		// / 1024 = 2. The separate small case matters for n = 0, where the formula would give 0
		// but one block is expected.
		KTEST_EXPECT_EQ(t, gi->nblocks, n <= NGROUPS_SMALL ? 1 : (n + 1023) / 1024);
		// The buffer still holds the descending input; clearing it makes sure the ids checked next
		// were written by getgroups.
		memset(group_list, 0, sizeof(group_list));
		KTEST_EXPECT_EQ(t, sys_getgroups(n, U(group_list)), n);
		for (int i = 1; i < n; i++)
			if (group_list[i - 1] >= group_list[i]) {
				ktest_fail(t, __FILE__, __LINE__, "%d groups: unsorted at %d", n, i);
				break;
			}
		// The ids run from 5000 down to 5000 - n + 1, so the smallest must now be first: 4998 for
		// n = 3, 3976 for n = 1025. An empty list has no first entry to check.
		if (n)
			KTEST_EXPECT_EQ(t, group_list[0], (gid_t)(5000 - n + 1));
		// 5000 was first in each non-empty input and is last once sorted, so the lookup has to
		// reach the end of the list. With n = 0 it must find nothing.
		KTEST_EXPECT(t, in_group_p(KGIDT_INIT(5000)) == (n > 0));
	}
	// A buffer smaller than the list: nothing copied.
	group_list[0] = 7;
	// The 1025 groups of the last round are still set, so room for 2 is too little. The 7 stored
	// just above shows whether the call wrote anything before refusing.
	KTEST_EXPECT_EQ(t, sys_getgroups(2, U(group_list)), -EINVAL);
	KTEST_EXPECT_EQ(t, group_list[0], 7U);
	KTEST_EXPECT_EQ(t, sys_getgroups(-1, U(group_list)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_setgroups(-1, U(group_list)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_setgroups(65537, U(group_list)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_setgroups16(65537, U(group_list16)), -EINVAL);

	// 16-bit forms: 0xffff is -1, which maps to no group; a large id reads as the overflow id.
	group_list[0] = 70000;
	KTEST_EXPECT_EQ(t, sys_setgroups(1, U(group_list)), 0);
	// The count passed is the room in the buffer; the result is the number of groups stored, here
	// 1.
	KTEST_EXPECT_EQ(t, sys_getgroups16(4, U(group_list16)), 1);
	KTEST_EXPECT_EQ(t, group_list16[0], 65534);
	group_list16[0] = 0xffff;
	KTEST_EXPECT_EQ(t, sys_setgroups16(1, U(group_list16)), -EINVAL);
	group_list[0] = (gid_t)-1;
	KTEST_EXPECT_EQ(t, sys_setgroups(1, U(group_list)), -EINVAL);

	become_user(1000);
	// An empty list is a valid argument for a privileged caller, so the refusal can come only from
	// the missing privilege.
	KTEST_EXPECT_EQ(t, sys_setgroups(0, U(group_list)), -EPERM);
	KTEST_EXPECT_EQ(t, sys_setgroups16(0, U(group_list16)), -EPERM);
}

static void supplementary_groups(struct ktest *t)
{
	ktest_in_child(t, groups_body);
}

// ---- Limits ----

static void limits_body(struct ktest *t)
{
	struct rlimit r;
	struct rlimit64 r64;

	// RLIM_NLIMITS is the number of limits and so the first index out of range.
	KTEST_EXPECT_EQ(t, sys_getrlimit(RLIM_NLIMITS, U(&r)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_old_getrlimit(RLIM_NLIMITS, U(&r)), -EINVAL);
	// The members are the soft and the hard limit, in that order; a soft limit of 10 above a hard
	// limit of 5 is invalid.
	r = { 10, 5 };
	KTEST_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CORE, U(&r)), -EINVAL);
	// Above the open-file ceiling even with privilege.
	r = { 1024, 2 * 1024 * 1024 };
	KTEST_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, U(&r)), -EPERM);

	// A CPU soft limit of 0 is stored as 1.
	r = { 0, 10 };
	KTEST_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, U(&r)), 0);
	KTEST_EXPECT_EQ(t, current->signal->rlim[RLIMIT_CPU].rlim_cur, 1UL);
	KTEST_EXPECT_EQ(t, current->signal->rlim[RLIMIT_CPU].rlim_max, 10UL);

	// Infinity: the old call clamps it, the new one does not.
	KTEST_EXPECT_EQ(t, sys_old_getrlimit(RLIMIT_STACK, U(&r)), 0);
	// The old call reports infinity as the largest signed 32-bit value. The soft stack limit of 8
	// MB is well below that.
	KTEST_EXPECT_EQ(t, r.rlim_max, 0x7fffffffUL);
	KTEST_EXPECT_EQ(t, sys_getrlimit(RLIMIT_STACK, U(&r)), 0);
	KTEST_EXPECT_EQ(t, r.rlim_max, 0xffffffffUL);
	KTEST_EXPECT_EQ(t, r.rlim_cur, 8UL * 1024 * 1024);

	// 64-bit values at or above 2^32 - 1 are infinity.
	r64 = { 1ULL << 32, ~0ULL };
	// One buffer serves as both input and output, so the new limit must be read before the old one
	// is written back. Cut to 32 bits, 1ULL << 32 would become 0 instead of infinity.
	KTEST_EXPECT_EQ(t, sys_prlimit64(0, RLIMIT_FSIZE, U(&r64), U(&r64)), 0);
	KTEST_EXPECT_EQ(t, current->signal->rlim[RLIMIT_FSIZE].rlim_cur, RLIM_INFINITY);
	// This is now the old limit: the 32-bit infinity has to widen to the 64-bit one, not to
	// 0xffffffff.
	KTEST_EXPECT_EQ(t, r64.rlim_cur, ~0ULL);
	KTEST_EXPECT_EQ(t, sys_prlimit64(0, RLIM_NLIMITS, NULL, U(&r64)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_prlimit64(0x7ffffff0, RLIMIT_FSIZE, NULL, U(&r64)), -ESRCH);
	// Root may read process 1's limits.
	KTEST_EXPECT_EQ(t, sys_prlimit64(1, RLIMIT_NOFILE, NULL, U(&r64)), 0);
	KTEST_EXPECT_EQ(t, r64.rlim_cur, 1024ULL);

	// Without privilege: lowering is allowed, raising the hard limit is not; other processes
	// are out of reach.
	become_user(1000);
	// Still valid after the refusals above: the earlier RLIMIT_CORE call failed, so the hard limit
	// is the inherited one and 200 lowers it.
	r = { 100, 200 };
	KTEST_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CORE, U(&r)), 0);
	r = { 100, 300 };
	KTEST_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CORE, U(&r)), -EPERM);
	// The refused call must leave the earlier 200 in place.
	KTEST_EXPECT_EQ(t, current->signal->rlim[RLIMIT_CORE].rlim_max, 200UL);
	KTEST_EXPECT_EQ(t, sys_prlimit64(1, RLIMIT_NOFILE, NULL, U(&r64)), -EPERM);
}

static void resource_limits(struct ktest *t)
{
	ktest_in_child(t, limits_body);
}

// ---- Priorities ----

static void priority_body(struct ktest *t)
{
	// Values beyond the range are clamped, not refused: 25 becomes 19.
	KTEST_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0, 25), 0);
	KTEST_EXPECT_EQ(t, task_nice(current), 19);
	// getpriority returns 20 minus the nice value, so that a valid result is never negative and
	// cannot be mistaken for an error: nice 19 gives 1, nice 10 gives 10.
	KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, 0), 1);
	// The valid kinds are 0 to 2; 3 here and -1 in the next call lie just outside either end.
	KTEST_EXPECT_EQ(t, sys_setpriority(3, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_getpriority(-1, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, 0x7ffffff0), -ESRCH);
	// A group of its own: the group's priority is its own.
	KTEST_EXPECT_EQ(t, sys_setpgid(0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_PGRP, 0), 1);
	// Going from nice 19 to 10 raises the priority, which works because the child is still
	// privileged; the same kind of step is refused after become_user.
	KTEST_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0, 10), 0);
	KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, 0), 10);

	become_user(1000);
	// Raising the nice value is free; lowering it needs RLIMIT_NICE or CAP_SYS_NICE.
	KTEST_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0, 15), 0);
	KTEST_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0, 0), -EACCES);
	KTEST_EXPECT_EQ(t, task_nice(current), 15);
	// Another user's process.
	KTEST_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 1, 19), -EPERM);
	// A user id of 0 stands for the caller's own user, here 1000, not for root. The step from 15
	// to 16 needs no privilege.
	KTEST_EXPECT_EQ(t, sys_setpriority(PRIO_USER, 0, 16), 0);
	KTEST_EXPECT_EQ(t, task_nice(current), 16);
	// A user nobody runs as has no record: nothing matches.
	KTEST_EXPECT_EQ(t, sys_getpriority(PRIO_USER, 4242), -ESRCH);
}

static void priorities(struct ktest *t)
{
	ktest_in_child(t, priority_body);
}

// ---- Names ----

static void uname_body(struct ktest *t)
{
	// Static, so that the name buffers, several hundred bytes together, do not use up the small
	// kernel stack.
	static struct new_utsname n;
	static struct old_utsname o;
	static struct oldold_utsname oo;

	KTEST_EXPECT_EQ(t, sys_newuname(U(&n)), 0);
	KTEST_EXPECT_STREQ(t, n.sysname, "Norvo");
	KTEST_EXPECT_STREQ(t, n.release, NORVO_RELEASE);
	// The class digit is the boot CPU's family, 6 at most.
	{
		char machine[] = "i386";

		// Replaces the 3 of "i386": family 5 gives "i586", and family 15 is capped at 6 and gives
		// "i686".
		machine[1] = (char)('0' + min_t(int, boot_cpu_data.x86, 6));
		KTEST_EXPECT_STREQ(t, n.machine, machine);
	}
	KTEST_EXPECT_STREQ(t, n.nodename, "(none)");
	KTEST_EXPECT_EQ(t, sys_uname(U(&o)), 0);
	KTEST_EXPECT_STREQ(t, o.release, NORVO_RELEASE);
	KTEST_EXPECT_EQ(t, sys_uname(NULL), -EFAULT);
	// Filled with non-zero bytes, so a field that the call left unterminated would fail the string
	// comparisons.
	memset(&oo, 'x', sizeof(oo));
	KTEST_EXPECT_EQ(t, sys_olduname(U(&oo)), 0);
	// Fields of the oldest form hold 8 characters and a terminator, so the release is cut after
	// "4.1.0-ze" while "Norvo" fits whole.
	KTEST_EXPECT_STREQ(t, oo.release, "4.1.0-ze");
	KTEST_EXPECT_STREQ(t, oo.sysname, "Norvo");

	// The 2.6 personality: the version numbers are replaced, the suffix kept.
	KTEST_EXPECT_EQ(t, sys_personality(0xffffffff), 0);
	KTEST_EXPECT_EQ(t, sys_personality(UNAME26), 0);
	KTEST_EXPECT_EQ(t, sys_personality(0xffffffff), UNAME26);
	KTEST_EXPECT_EQ(t, current->personality, (unsigned int)UNAME26);
	KTEST_EXPECT_EQ(t, sys_newuname(U(&n)), 0);
	// The minor number is added to 60: release 4.1 is shown as 2.6.61. The personality belongs to
	// this child, so other tasks still see 4.1.
	KTEST_EXPECT_STREQ(t, n.release, "2.6.61-zel153-686-pae");
	KTEST_EXPECT_EQ(t, sys_olduname(U(&oo)), 0);
	KTEST_EXPECT_STREQ(t, oo.release, "2.6.61-z");
}

static void hostname_body(struct ktest *t)
{
	// One byte longer than the longest permitted name of 64. It is filled completely and has no
	// terminator, which is fine because the length is passed separately.
	static char name[65];
	static struct new_utsname n;

	memset(name, 'h', sizeof(name));
	KTEST_EXPECT_EQ(t, sys_sethostname(U(name), 65), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_sethostname(U(name), -1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_sethostname(U(name), 64), 0);
	KTEST_EXPECT_EQ(t, sys_newuname(U(&n)), 0);
	KTEST_EXPECT_EQ(t, strlen(n.nodename), 64U);
	// The terminator after the 64 characters has to come from the kernel, as the source buffer
	// holds 'h' there too.
	KTEST_EXPECT_EQ(t, n.nodename[64], 0);
	KTEST_EXPECT_EQ(t, sys_gethostname(U(name), -1), -EINVAL);
	memset(name, 0, sizeof(name));
	// A short buffer receives the first 3 bytes and no terminator, so the result is compared with
	// memcmp.
	KTEST_EXPECT_EQ(t, sys_gethostname(U(name), 3), 0);
	KTEST_EXPECT_EQ(t, memcmp(name, "hhh", 3), 0);
	// The name is shared by the whole system and uname_body expects "(none)", so it is put back
	// here, while the child may still do so. It also checks that a shorter name leaves no trace of
	// the 64 characters before it.
	KTEST_EXPECT_EQ(t, sys_sethostname(U((char *)"(none)"), 6), 0);
	KTEST_EXPECT_STREQ(t, init_utsname()->nodename, "(none)");

	become_user(1000);
	KTEST_EXPECT_EQ(t, sys_sethostname(U((char *)"x"), 1), -EPERM);
	KTEST_EXPECT_STREQ(t, init_utsname()->nodename, "(none)");
}

static void system_names(struct ktest *t)
{
	ktest_in_child(t, uname_body);
	ktest_in_child(t, hostname_body);
}

// ---- Reboot ----

static void reboot_body(struct ktest *t)
{
	// Each row has at least one value that must be refused. The commands are real ones in most
	// rows, so a call that accepted such a row would act on the machine running the tests.
	static const struct {
		const char *what;
		unsigned int magic1, magic2, cmd;
	} refused[] = {
		{ "wrong first magic", 0xfee1deae, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_POWER_OFF },
		{ "wrong second magic", LINUX_REBOOT_MAGIC1, 12345, LINUX_REBOOT_CMD_RESTART },
		{ "no such command", LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2C, 0x12345678 },
		{ "kexec with no image loaded", LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_KEXEC },
	};

	for (const auto &c : refused) {
		long ret = sys_reboot((int)c.magic1, (int)c.magic2, c.cmd, NULL);
		if (ret != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want -EINVAL", c.what, ret);
		t->checks++;
	}
	// The accepted calls use alternative second magic numbers, A and B here, with C in the table
	// above, so the variants are covered along the way.
	KTEST_EXPECT_EQ(t, sys_reboot((int)LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2A,
				      LINUX_REBOOT_CMD_CAD_OFF, NULL), 0);
	KTEST_EXPECT_EQ(t, C_A_D, 0);
	// C_A_D is a global, not part of the child, so it is switched on again before the child gives
	// up its privilege.
	KTEST_EXPECT_EQ(t, sys_reboot((int)LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2B,
				      LINUX_REBOOT_CMD_CAD_ON, NULL), 0);
	KTEST_EXPECT_EQ(t, C_A_D, 1);

	// Without the privilege the values are not even looked at.
	become_user(1000);
	// These arguments are valid for a privileged caller and would power the machine off; the
	// privilege check alone stops the call.
	KTEST_EXPECT_EQ(t, sys_reboot((int)LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2,
				      LINUX_REBOOT_CMD_POWER_OFF, NULL), -EPERM);
	KTEST_EXPECT_EQ(t, sys_reboot(1, 2, 3, NULL), -EPERM);
}

static void reboot_refusals(struct ktest *t)
{
	ktest_in_child(t, reboot_body);
}

// ---- Process ids, groups and sessions ----

static void group_body(struct ktest *t)
{
	pid_t me = (pid_t)sys_getpid();

	KTEST_EXPECT_EQ(t, me, current->tgid);
	KTEST_EXPECT_EQ(t, sys_gettid(), me);
	// The suite runs in process 1, which is therefore the parent of each test child.
	KTEST_EXPECT_EQ(t, sys_getppid(), 1);
	KTEST_EXPECT_EQ(t, sys_getpgid(0x7ffffff0), -ESRCH);
	KTEST_EXPECT_EQ(t, sys_setpgid(0, -1), -EINVAL);
	// Process 1 is neither the caller nor a child of the caller, and setpgid reports any other
	// process as not found.
	KTEST_EXPECT_EQ(t, sys_setpgid(1, 0), -ESRCH);
	// Its own group, then no session of its own: the group's number is taken.
	KTEST_EXPECT_EQ(t, sys_setpgid(0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_getpgrp(), me);
	KTEST_EXPECT_EQ(t, sys_getpgid(me), me);
	KTEST_EXPECT_EQ(t, sys_setsid(), -EPERM);
}

static void session_body(struct ktest *t)
{
	pid_t me = (pid_t)sys_getpid();

	// Works because this child has not become a group leader. group_body ends as one, which is why
	// the session checks have a child of their own.
	KTEST_EXPECT_EQ(t, sys_setsid(), me);
	KTEST_EXPECT_EQ(t, sys_getsid(0), me);
	KTEST_EXPECT_EQ(t, sys_getpgrp(), me);
	KTEST_EXPECT_EQ(t, sys_setsid(), -EPERM);
	// A session leader cannot change its group.
	KTEST_EXPECT_EQ(t, sys_setpgid(0, 0), -EPERM);
}

static void groups_and_sessions(struct ktest *t)
{
	ktest_in_child(t, group_body);
	ktest_in_child(t, session_body);
}

// ---- Process control ----

static void prctl_body(struct ktest *t)
{
	int sig = 0;
	char name[16];

	// Signal numbers end at 64, so 65 is the first one refused.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_PDEATHSIG, 65, 0, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_PDEATHSIG, 64, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_PDEATHSIG, (unsigned long)U(&sig), 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sig, 64);

	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_NAME, (unsigned long)U("twenty_characters_x"), 0, 0, 0),
			0);
	// The name has 19 characters; the 16-byte field keeps 15 of them and a terminator.
	KTEST_EXPECT_STREQ(t, current->comm, "twenty_characte");
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_NAME, (unsigned long)U(name), 0, 0, 0), 0);
	KTEST_EXPECT_STREQ(t, name, "twenty_characte");

	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_TIMERSLACK, 1234, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1234);
	// Setting 0 does not store 0 but returns to the task's default of 50000 nanoseconds.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_TIMERSLACK, 0, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 50000);

	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0);
	// The extra non-zero argument must be refused without setting the flag. Once set, the flag
	// cannot be cleared, so the order "read 0, refuse, set, read 1" can run once per child.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 1);

	KTEST_EXPECT_EQ(t, sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_DEFAULT);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_MCE_KILL_GET, 0, 0, 0, 0), PR_MCE_KILL_EARLY);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_MCE_KILL, PR_MCE_KILL_CLEAR, 1, 0, 0), -EINVAL);

	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_TIMING, 0, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_TIMING, 1, 0, 0, 0), -EINVAL);
	static const int unknown[] = { 0, 5, 6, 9, 12, 17, 20, 43, 44, 1000 };
	// The other arguments are all zero, so a refusal can only be about the option number.
	for (int option : unknown) {
		long ret = sys_prctl(option, 0, 0, 0, 0);
		if (ret != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "prctl(%d): %ld, want -EINVAL", option, ret);
		t->checks++;
	}

	unsigned int size = 0;
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, (unsigned long)U(&size), 0, 0),
			0);
	// The size of struct prctl_mm_map: eleven 64-bit addresses make 88 bytes, and a 4-byte
	// pointer, the vector size and the descriptor add 12.
	KTEST_EXPECT_EQ(t, size, 100U);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x10000, 1, 0), -EINVAL);

	become_user(1000);
	// The unused arguments are zero here, unlike in the call before, so only the missing privilege
	// is left as a ground for refusal.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x10000, 0, 0), -EPERM);
	// The setting survives a credential change that keeps the ids' privilege level.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 1);
}

// Every address field is checked as the 64-bit value it is: one whose low 32 bits look like a user
// address but that lies at or above 2^32 is refused.
static void mm_map_checks(struct ktest *t)
{
	// The base for the rows below, which change one field each. It has to be valid itself, checked
	// first, or a refused row would not show which field caused it. Nothing needs to be mapped at
	// these addresses, as validate_prctl_map looks only at the values.
	static const struct prctl_mm_map good = {
		.start_code = 0x08048000, .end_code = 0x08050000,
		.start_data = 0x08050000, .end_data = 0x08060000,
		.start_brk = 0x08070000, .brk = 0x08080000,
		.start_stack = 0xbffff000, .arg_start = 0xbfff0000,
		.arg_end = 0xbfff0100, .env_start = 0xbfff0100,
		.env_end = 0xbfff0200, .auxv = NULL, .auxv_size = 0, .exe_fd = (u32)-1,
	};
	static const struct {
		const char *what;
		// Must be the offset of a 64-bit field, because the loop copies 8 bytes there; the 32-bit
		// auxv_size is tested separately after the loop.
		size_t offset;
		// Cut to 32 bits, 0x108048000 is 0x08048000, exactly the valid code start. A check on a
		// narrowed value would therefore accept the row.
		u64 value;
	} bad[] = {
		{ "code start above 4 GB", offsetof(prctl_mm_map, start_code), 0x108048000ULL },
		{ "code end above 4 GB", offsetof(prctl_mm_map, end_code), 0x108050000ULL },
		{ "brk above 4 GB", offsetof(prctl_mm_map, brk), 0x108080000ULL },
		{ "break start above 4 GB", offsetof(prctl_mm_map, start_brk), 0x108070000ULL },
		{ "stack above 4 GB", offsetof(prctl_mm_map, start_stack), 0x1bffff000ULL },
		{ "environment end above 4 GB", offsetof(prctl_mm_map, env_end), 0x1bfff0200ULL },
		{ "kernel address", offsetof(prctl_mm_map, start_stack), 0xc0000000ULL },
		{ "first page", offsetof(prctl_mm_map, start_code), 0x10 },
		{ "code below the lowest mappable address", offsetof(prctl_mm_map, start_code),
		  0x1000 },
		{ "stack below the lowest mappable address", offsetof(prctl_mm_map, start_stack),
		  0x2000 },
		{ "code end before start", offsetof(prctl_mm_map, end_code), 0x08040000 },
		{ "break before data end", offsetof(prctl_mm_map, start_brk), 0x08050000 },
		{ "arguments reversed", offsetof(prctl_mm_map, arg_end), 0xbfff0000 - 1 },
	};

	KTEST_EXPECT_EQ(t, validate_prctl_map(&good), 0);
	for (const auto &c : bad) {
		struct prctl_mm_map m = good;
		memcpy((char *)&m + c.offset, &c.value, sizeof(c.value));
		int ret = validate_prctl_map(&m);
		if (ret != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want -EINVAL", c.what, ret);
		t->checks++;
	}
	struct prctl_mm_map m = good;
	// A vector size without a vector pointer is inconsistent.
	m.auxv_size = 8;
	KTEST_EXPECT_EQ(t, validate_prctl_map(&m), -EINVAL);
	m.auxv = (u64 __user *)0x1000;
	// With a pointer now present, the size is what is wrong: 46 entries of 4 bytes are 184, and
	// this is one entry more, 188.
	m.auxv_size = 46 * 4 + 4;
	KTEST_EXPECT_EQ(t, validate_prctl_map(&m), -EINVAL);

	// Through the call: the record's size is checked first, then the fields.
	m = good;
	m.start_code = 0x108048000ULL;
	// The size has to be exactly 100, so 99 fails before any field matters; the next call has the
	// right size and fails on the code start. Both are refused, so the calling task's layout is
	// not touched.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_MAP, (unsigned long)U(&m), 99, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_MAP, (unsigned long)U(&m), sizeof(m), 0),
			-EINVAL);
}

static void capability_prctl_body(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
	// 0x10 is the keep-capabilities bit, set by the PR_SET_KEEPCAPS call above; both interfaces
	// work on the same word.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 0x10);

	KTEST_EXPECT_EQ(t, sys_prctl(PR_CAPBSET_READ, CAP_SYS_BOOT, 0, 0, 0), 1);
	// Capabilities are numbered 0 to 37, so 38 is the first invalid one.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_CAPBSET_READ, 38, 0, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_CAPBSET_READ, CAP_SYS_BOOT, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EINVAL);

	// Locking keep-capabilities: the bit and its lock stay.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_SECUREBITS, 0x40, 0, 0, 0), -EPERM);
	// 0x30 is the keep bit 0x10 with its lock 0x20. Of the two refused calls that follow, 0x20
	// would clear the locked bit and 0x10 would clear the lock.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_SECUREBITS, 0x30, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_SECUREBITS, 0x20, 0, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_SECUREBITS, 0x10, 0, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM);

	// With keep-capabilities, giving up root keeps the permitted set.
	KTEST_EXPECT_EQ(t, sys_setresuid(1000, 1000, 1000), 0);
	KTEST_EXPECT(t, !cap_isclear(current_cred()->cap_permitted));
	// Keep-capabilities saves the permitted set only. Dropping from the bounding set needs an
	// effective capability, so the next call is refused even though the permitted set still holds
	// it.
	KTEST_EXPECT(t, cap_isclear(current_cred()->cap_effective));
	KTEST_EXPECT_EQ(t, sys_prctl(PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0), -EPERM);
}

static void process_control(struct ktest *t)
{
	ktest_in_child(t, prctl_body);
	ktest_in_child(t, capability_prctl_body);
}

// ---- Capabilities ----

static void capability_body(struct ktest *t)
{
	struct __user_cap_header_struct h = { 0, 0 };
	struct __user_cap_data_struct d[2] = {};

	// An unknown version with no data buffer is a query: the call succeeds and writes the
	// preferred version into the header. With a buffer, the same version 0 is an error, so it is
	// set again before the next call.
	KTEST_EXPECT_EQ(t, sys_capget(U(&h), NULL), 0);
	KTEST_EXPECT_EQ(t, h.version, (u32)_LINUX_CAPABILITY_VERSION_3);
	h.version = 0;
	KTEST_EXPECT_EQ(t, sys_capget(U(&h), U(d)), -EINVAL);
	h = { _LINUX_CAPABILITY_VERSION_3, 0 };
	KTEST_EXPECT_EQ(t, sys_capget(U(&h), U(d)), 0);
	KTEST_EXPECT_EQ(t, d[0].permitted, 0xffffffffU);
	// The 38 capabilities fill the first 32-bit word and 6 bits of the second: 0x3f.
	KTEST_EXPECT_EQ(t, d[1].permitted, 0x3fU);
	h.pid = -1;
	KTEST_EXPECT_EQ(t, sys_capget(U(&h), U(d)), -EINVAL);

	// Dropping CAP_SYS_BOOT from every set: reboot is then refused; raising it back is not
	// allowed.
	h.pid = 0;
	// Both sets are changed together, because the effective set must stay within the permitted
	// one.
	d[0].permitted &= ~CAP_TO_MASK(CAP_SYS_BOOT);
	d[0].effective &= ~CAP_TO_MASK(CAP_SYS_BOOT);
	KTEST_EXPECT_EQ(t, sys_capset(U(&h), U(d)), 0);
	KTEST_EXPECT(t, !capable(CAP_SYS_BOOT));
	KTEST_EXPECT_EQ(t, sys_reboot((int)LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2,
				      LINUX_REBOOT_CMD_CAD_ON, NULL), -EPERM);
	d[0].permitted |= CAP_TO_MASK(CAP_SYS_BOOT);
	KTEST_EXPECT_EQ(t, sys_capset(U(&h), U(d)), -EPERM);
	h.pid = 1;
	KTEST_EXPECT_EQ(t, sys_capset(U(&h), U(d)), -EPERM);
}

static void capability_sets(struct ktest *t)
{
	ktest_in_child(t, capability_body);
	// Process 1 kept its own credentials throughout.
	KTEST_EXPECT(t, capable(CAP_SYS_BOOT));
	KTEST_EXPECT(t, uid_eq(current_uid(), GLOBAL_ROOT_UID));
}

// ---- Usage, summary and the table ----

static void usage_and_summary(struct ktest *t)
{
	struct rusage ru;
	struct sysinfo info;

	// The valid selectors run from -1 for children to 1 for the thread, so 2 and -2 lie just
	// outside.
	KTEST_EXPECT_EQ(t, sys_getrusage(2, U(&ru)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_getrusage(-2, U(&ru)), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_getrusage(RUSAGE_SELF, U(&ru)), 0);
	KTEST_EXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, U(&ru)), 0);
	KTEST_EXPECT_EQ(t, sys_getrusage(RUSAGE_THREAD, U(&ru)), 0);

	KTEST_EXPECT_EQ(t, sys_sysinfo(U(&info)), 0);
	// The field is 16 bits wide, so the thread count is narrowed the same way before the
	// comparison.
	KTEST_EXPECT_EQ(t, info.procs, (unsigned short)nr_threads);
	// Below 4 GB of memory the sizes are in bytes.
	if ((u64)totalram_pages * PAGE_SIZE < (1ULL << 32)) {
		KTEST_EXPECT_EQ(t, info.mem_unit, 1U);
		KTEST_EXPECT_EQ(t, info.totalram, totalram_pages * PAGE_SIZE);
	} else {
		KTEST_EXPECT_EQ(t, info.mem_unit, (unsigned int)PAGE_SIZE);
	}
}

static void system_call_table(struct ktest *t)
{
	static const unsigned int not_built[] = { 17, 31, 32, 35, 44, 53, 56, 58, 98, 112, 113,
						  127, 130, 137, 166, 167, 169, 188, 189, 222,
						  223, 251, 273, 274, 275, 276, 285, 294, 317,
						  357 };
	static const struct {
		unsigned int nr;
		// The handlers have different signatures, so they are kept as plain addresses. They are
		// compared and not called; sys_exit, for one, would end the test.
		const void *call;
	} built[] = {
		{ 1, (const void *)sys_exit }, { 7, (const void *)sys_waitpid },
		{ 20, (const void *)sys_getpid }, { 23, (const void *)sys_setuid16 },
		{ 88, (const void *)sys_reboot }, { 114, (const void *)sys_wait4 },
		{ 122, (const void *)sys_newuname }, { 172, (const void *)sys_prctl },
		{ 191, (const void *)sys_getrlimit }, { 213, (const void *)sys_setuid },
		{ 252, (const void *)sys_exit_group }, { 284, (const void *)sys_waitid },
		{ 340, (const void *)sys_prlimit64 }, { 60, (const void *)sys_umask },
	};

	for (unsigned int nr : not_built) {
		// The entry is called only if it is the placeholder, since || stops at the first true
		// side. A real handler found under one of these numbers is reported without being run with
		// zero arguments.
		if (sys_call_table[nr] != sys_ni_syscall ||
		    sys_call_table[nr](0, 0, 0, 0, 0, 0) != -ENOSYS)
			ktest_fail(t, __FILE__, __LINE__, "number %u is not answered with -ENOSYS", nr);
		t->checks++;
	}
	for (const auto &b : built) {
		if ((const void *)sys_call_table[b.nr] != b.call)
			ktest_fail(t, __FILE__, __LINE__, "number %u holds the wrong handler", b.nr);
		t->checks++;
	}
}

// ---- Address-space controls ----

static void address_space_controls(struct ktest *t)
{
	KTEST_MEM_SNAPSHOT(before);
	static unsigned long auxv[46];
	const unsigned long area = 0x10000000;
	struct mm_struct *mm;

	// Taken before the address space is created, so that the final comparison covers the address
	// space itself and its mappings.
	ktest_mem_take(&before);
	mm = user_mm_enter();
	KTEST_ASSERT(t, mm);
	// Lets the calls accept kernel buffers, such as auxv and the map on the stack, as user
	// pointers.
	set_fs(KERNEL_DS);
	// One real page for the stack, argument and environment addresses used below, which must lie
	// in a mapping.
	KTEST_ASSERT(t, anon_mmap(area, PAGE_SIZE, RW, PRIV) == (long)area);

	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_DUMPABLE, 2, 0, 0, 0), -EINVAL);
	// The other flag bits are left alone.
	KTEST_EXPECT_EQ(t, mm->flags & ~3UL, 0xCCUL);

	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_THP_DISABLE, 1, 1, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 1);
	KTEST_EXPECT(t, mm->def_flags & VMF_NO_HUGEPAGE);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_TASK_PERF_EVENTS_DISABLE, 0, 0, 0, 0), 0);

	// The whole layout at once, the vector's terminating entry forced.
	for (unsigned int i = 0; i < 46; i++)
		auxv[i] = i + 1;
	// The code, data and break addresses are not mapped and only have to be in range and in order,
	// while the stack, arguments and environment point into the page at area.
	struct prctl_mm_map m = {
		.start_code = 0x08048000, .end_code = 0x08050000,
		.start_data = 0x08050000, .end_data = 0x08060000,
		.start_brk = 0x08070000, .brk = 0x08080000,
		.start_stack = area + 0x800, .arg_start = area + 0x100,
		.arg_end = area + 0x200, .env_start = area + 0x200,
		.env_end = area + 0x300, .auxv = (u64 __user *)U(auxv), .auxv_size = sizeof(auxv),
		.exe_fd = (u32)-1,
	};
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_MAP, (unsigned long)U(&m), sizeof(m), 0), 0);
	KTEST_EXPECT_EQ(t, mm->start_code, 0x08048000UL);
	KTEST_EXPECT_EQ(t, mm->brk, 0x08080000UL);
	KTEST_EXPECT_EQ(t, mm->env_end, area + 0x300);
	KTEST_EXPECT_EQ(t, mm->saved_auxv[0], 1UL);
	KTEST_EXPECT_EQ(t, mm->saved_auxv[43], 44UL);
	// The vector is made of type and value pairs, and its last pair, entries 44 and 45, is forced
	// to zero as the terminator; entry 43 still holds 44.
	KTEST_EXPECT_EQ(t, mm->saved_auxv[44] | mm->saved_auxv[45], 0UL);

	// One field at a time.
	static const struct {
		const char *what;
		int opt;
		unsigned long addr;
		long ret;
	} fields[] = {
		{ "break start within data", PR_SET_MM_START_BRK, 0x08058000, -EINVAL },
		{ "break within data", PR_SET_MM_BRK, 0x08060000, -EINVAL },
		{ "break start", PR_SET_MM_START_BRK, 0x08061000, 0 },
		{ "arguments beyond every mapping", PR_SET_MM_ARG_START, area + PAGE_SIZE, -EFAULT },
		{ "arguments", PR_SET_MM_ARG_START, area + 0x40, 0 },
		{ "kernel address", PR_SET_MM_END_CODE, 0xc0000000, -EINVAL },
		{ "code below the lowest mappable address", PR_SET_MM_START_CODE, 0x1000, -EINVAL },
		{ "data just below the lowest mappable address", PR_SET_MM_START_DATA,
		  mmap_min_addr - PAGE_SIZE, -EINVAL },
		{ "code at the lowest mappable address", PR_SET_MM_START_CODE, mmap_min_addr, 0 },
		{ "unknown field", 16, area, -EINVAL },
		{ "no such descriptor", PR_SET_MM_EXE_FILE, 1000, -EBADF },
	};
	for (const auto &f : fields) {
		long ret = sys_prctl(PR_SET_MM, (unsigned long)f.opt, f.addr, 0, 0);
		if (ret != f.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", f.what, ret, f.ret);
		t->checks++;
	}
	// These are the values of the accepted rows, so the refused rows left no trace in the two
	// fields.
	KTEST_EXPECT_EQ(t, mm->start_brk, 0x08061000UL);
	KTEST_EXPECT_EQ(t, mm->arg_start, area + 0x40);
	// One byte more than the 184 of the full vector.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_AUXV, (unsigned long)U(auxv), 185, 0),
			-EINVAL);
	// The vector comes from the process's own memory.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_AUXV, (unsigned long)U(&auxv[10]), 8, 0),
			-EINVAL);
	KTEST_EXPECT_EQ(t, put_user_u32(area + 0x400, 11), 0);
	KTEST_EXPECT_EQ(t, put_user_u32(area + 0x404, 12), 0);
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_AUXV, area + 0x400, 8, 0), 0);
	KTEST_EXPECT_EQ(t, mm->saved_auxv[0], 11UL);
	KTEST_EXPECT_EQ(t, mm->saved_auxv[1], 12UL);
	// Eight bytes replace two entries; the third still has the 3 from the earlier map call.
	KTEST_EXPECT_EQ(t, mm->saved_auxv[2], 3UL);
	// Gives back the address space and its page, which has to happen before memory is compared
	// with the snapshot.
	user_mm_leave(mm);
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// ---- File-creation mask ----

static int umask_sharer(void *arg)
{
	struct ktest *t = (struct ktest *)arg;

	// Shares the parent's file-system context: the parent's mask, and its change reaches back.
	KTEST_EXPECT_EQ(t, sys_umask(0077), 0027);
	do_exit(0);
}

static void umask_body(struct ktest *t)
{
	int status = -1;

	// The result is ignored, because the inherited mask is unknown; this call sets a known start
	// for the checks below.
	sys_umask(0022);
	KTEST_EXPECT_EQ(t, sys_umask(0027), 0022);
	// Only the permission bits are kept.
	KTEST_EXPECT_EQ(t, sys_umask(07777 | 0x10000), 0027);
	KTEST_EXPECT_EQ(t, current->fs->umask, 0777);
	KTEST_EXPECT_EQ(t, sys_umask(0027), 0777);
	// CLONE_FS makes the child share the file-system context. With a copy, the parent would read
	// back its own 0027 at the end. SIGCHLD lets the parent wait for the child in the usual way.
	pid_t pid = kernel_thread(umask_sharer, t, CLONE_FS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	// The wait also fixes the order: the child has changed the mask and exited before the parent
	// reads it.
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, U(&status), 0, NULL), pid);
	KTEST_EXPECT_EQ(t, sys_umask(0022), 0077);
}

static void file_creation_mask(struct ktest *t)
{
	ktest_in_child(t, umask_body);
}

// A case runs only if it is listed here; the functions are static and nothing else refers to them.
KTEST_SUITE(process_calls,
	KTEST_CASE(identity_calls),
	KTEST_CASE(identity_details),
	KTEST_CASE(supplementary_groups),
	KTEST_CASE(resource_limits),
	KTEST_CASE(priorities),
	KTEST_CASE(system_names),
	KTEST_CASE(reboot_refusals),
	KTEST_CASE(groups_and_sessions),
	KTEST_CASE(process_control),
	KTEST_CASE(mm_map_checks),
	KTEST_CASE(capability_sets),
	KTEST_CASE(usage_and_summary),
	KTEST_CASE(system_call_table),
	KTEST_CASE(file_creation_mask),
	KTEST_CASE(address_space_controls));
