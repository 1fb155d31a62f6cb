// System-call auditing: the per-task audit context armed at entry, the names the VFS collects
// during a call, the rule matching for tasks and calls, the records of a recorded call, and the
// login identity of tasks.
#define pr_fmt(fmt) "auditsc: " fmt
#include "audit.h"
#include "audit_rule.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/user_namespace.h>
#include <norvo/pid_namespace.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/namei.h>
#include <norvo/fs.h>
#include <norvo/fs_struct.h>
#include <norvo/dcache.h>
#include <norvo/path.h>
#include <norvo/mm.h>
#include <norvo/mm_types.h>
#include <norvo/uaccess.h>
#include <norvo/timekeeping.h>
#include <norvo/export.h>
#include <norvo/binfmts.h>
#include <norvo/rcupdate.h>
#include <norvo/rculist.h>
#include <norvo/fcntl.h>
#include <norvo/socket.h>
#include <norvo/signal.h>
#include <norvo/mqueue.h>
#include <norvo/ipc.h>
#include <norvo/posix-timers.h>
#include <asm/atomic.h>
#include <asm/thread_info.h>
#include <asm/sigframe.h>

extern "C" {

// Both __audit_syscall_entry, which stores it for AUDIT_ARCH rules and the call's main record, and
// __audit_seccomp, which prints it directly, use this one value.
#define AUDIT_ARCH_I386 0x40000003U
// Names a call keeps without allocating.
#define AUDIT_NAMES 5
// The process title a record shows, at most.
#define MAX_PROCTITLE_AUDIT_LEN 128
// Text of one program-argument record, and of one argument at most.
#define MAX_EXECVE_AUDIT_LEN 7500
// Passed as the limit to strnlen_user, whose result includes the terminating NUL, so the longest
// argument accepted has 131071 bytes of text.
#define MAX_ARG_STRLEN_AUDIT 131072

// Permission classes of a call.
#define AUDIT_PERM_EXEC 1
// WRITE and READ must keep these values because ACC_MODE yields the same bits: an O_WRONLY open
// gives 2, an O_RDONLY open 4, and an O_RDWR open 6, which satisfies a rule asking for either.
#define AUDIT_PERM_WRITE 2
#define AUDIT_PERM_READ 4
#define AUDIT_PERM_ATTR 8
// The permission bits of an open's access mode.
#define ACC_MODE(x) ((u32) "\004\002\006\006"[(x) & O_ACCMODE])

// DISABLED collects nothing or discards the call, BUILD_CONTEXT collects and leaves the decision
// to the exit filters, and RECORD_CONTEXT makes audit_log_exit write the call out.
enum audit_state { AUDIT_DISABLED, AUDIT_BUILD_CONTEXT, AUDIT_RECORD_CONTEXT };

// One object the call touched, printed as one path record. The first AUDIT_NAMES items live inside
// the context and later ones on the heap; all of them are linked in names_list and released
// together by audit_free_names.
struct audit_names {
	struct list_head list;
	// Each item with a name holds one count on it, taken when the pointer is stored and dropped
	// with putname in audit_free_names. Several items may share one filename.
	struct filename *name;
	int name_len; // -1: the whole name; else the length of its parent part
	// A hidden item gets no path record, yet it is still part of name_count and therefore of the
	// items= figure.
	bool hidden;
	// ~0UL means that no inode has been copied in; the file type test and the path record both
	// look for that value before they use the inode fields.
	unsigned long ino;
	dev_t dev;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	dev_t rdev;
	u8 type;
	// Set for heap items only. Freeing an item embedded in the context would corrupt the
	// allocator.
	bool should_free;
};

// The capabilities of an executed program: the file's and the process's before and after.
struct audit_cap_data {
	kernel_cap_t permitted, inheritable, effective;
};
// One executed program's capabilities. Nodes are pushed at the head of the context's aux list and
// freed by audit_free_aux.
struct audit_aux_data_bprm_fcaps {
	struct audit_aux_data_bprm_fcaps *next;
	kernel_cap_t fcap_permitted, fcap_inheritable;
	unsigned int fcap_ver;
	int fcap_effective;
	struct audit_cap_data old_pcap, new_pcap;
};

// A block of the signal targets after the first one of a call.
#define AUDIT_AUX_PIDS 16
struct audit_aux_data_pids {
	struct audit_aux_data_pids *next;
	// Slots in use, counted from 0. Only the newest block can be partly filled, because a new
	// block is added only when the head block has reached AUDIT_AUX_PIDS.
	int pid_count;
	pid_t target_pid[AUDIT_AUX_PIDS];
	kuid_t target_auid[AUDIT_AUX_PIDS];
	kuid_t target_uid[AUDIT_AUX_PIDS];
	unsigned int target_sessionid[AUDIT_AUX_PIDS];
	char target_comm[AUDIT_AUX_PIDS][TASK_COMM_LEN];
};

// Allocated once per task and reused for each of its calls. __audit_syscall_entry arms it, the
// hooks fill it, and __audit_syscall_exit judges, records and resets it. The hooks reach it
// through current->audit_context.
struct audit_context {
	int dummy; // no task, entry or exit rules at entry: nothing is collected
	// Set by an entry that was not filtered out and cleared by audit_reset_context. The name
	// hooks, the exit filters and the stamp all depend on it.
	int in_syscall;
	// state comes from the task filter and lasts as long as the context; current_state is the
	// verdict for the present call and may change several times before it ends.
	enum audit_state state, current_state;
	// Zero until the first record asks for a stamp, so calls that write nothing use up no serial
	// number.
	unsigned int serial;
	int major;
	struct timespec ctime;
	unsigned long argv[4];
	long return_code;
	int return_valid; // 0 unknown, 1 success, 2 failure
	// Priority of the rule that decided the call so far. A later rule must be strictly higher to
	// change the verdict, and ~0 cannot be exceeded.
	u64 prio;
	struct audit_names preallocated_names[AUDIT_NAMES];
	int name_count;
	struct list_head names_list;
	// A heap copy owned by the context: either the task rule's key or that of the last call rule
	// that matched.
	char *filterkey;
	// Referenced working directory, taken with the call's first name. A null dentry means that it
	// has not been taken.
	struct path pwd;
	pid_t ppid;
	unsigned int personality;
	u32 arch;
	// Selects the valid member of the union below. A later hook in the same call overwrites both
	// the type and the shared storage, so one call yields data for the last hook only.
	int type; // the call's one special record, 0 none
	int execve_argc;
	// Both ends of a descriptor pair; -1 in the first slot means none.
	int fds[2];
	// Filled by audit_log_proctitle the first time a title is needed and kept across calls until
	// __audit_free.
	struct {
		int len;
		char *value;
	} proctitle;
	// The data of the call's special record.
	union {
		struct {
			int nargs;
			unsigned long args[6];
		} socketcall;
		struct {
			pid_t pid;
			kernel_cap_t inheritable, permitted, effective;
		} capset;
		struct {
			int fd;
			int flags;
		} mmap;
		struct {
			kuid_t uid;
			kgid_t gid;
			umode_t mode;
			// Set by __audit_ipc_set_perm and cleared by __audit_ipc_obj, which is why the object
			// hook has to run first: the other order would lose the new values.
			int has_perm;
			kuid_t perm_uid;
			kgid_t perm_gid;
			umode_t perm_mode;
			unsigned long qbytes;
		} ipc;
		struct {
			int mqdes;
			struct mq_attr mqstat;
		} mq_getsetattr;
		struct {
			int mqdes;
			int sigev_signo;
		} mq_notify;
		struct {
			int mqdes;
			size_t msg_len;
			unsigned int msg_prio;
			struct timespec abs_timeout;
		} mq_sendrecv;
		struct {
			int oflag;
			umode_t mode;
			struct mq_attr attr;
		} mq_open;
	};
	// The tree chunks of the inodes the call's paths passed, each referenced.
	struct audit_chunk **trees;
	// Slots used and slots allocated. A reset drops the references and zeroes only the count, so
	// the array is reused by the next call.
	int tree_count, tree_room;
	struct sockaddr_storage *sockaddr; // kept for the life of the context
	int sockaddr_len;
	// The call's executed-program capability records, the newest first.
	struct audit_aux_data_bprm_fcaps *aux;
	// The later signal targets of the call, in blocks, the newest block first.
	struct audit_aux_data_pids *aux_pids;
	// The first signal or trace target of the call.
	pid_t target_pid;
	kuid_t target_auid;
	kuid_t target_uid;
	unsigned int target_sessionid;
	char target_comm[TASK_COMM_LEN];
};

#define AUDITSC_SUCCESS 1
#define AUDITSC_FAILURE 2

// The first session is 1.
static atomic_t session_id = ATOMIC_INIT(0);

// ---- rule matching ----

static pid_t audit_ppid(struct task_struct *tsk, struct audit_context *ctx)
{
	// Zero doubles as not looked up yet. Entry clears the cache, so a task whose parent changed
	// between calls is not matched against the old one. RCU keeps real_parent valid during the
	// read.
	if (!ctx->ppid) {
		rcu_read_lock();
		ctx->ppid = pid_alive(tsk) ?
				    task_tgid_nr_ns(rcu_dereference(tsk->real_parent), &init_pid_ns) :
				    0;
		rcu_read_unlock();
	}
	return ctx->ppid;
}

// Tells whether the call could have used one of the permissions in mask. Ordinary calls are looked
// up in class tables; opens are judged by their flags argument, since the same call number may
// read or write.
static int audit_match_perm(struct audit_context *ctx, u32 mask)
{
	unsigned n;

	if (unlikely(!ctx))
		return 0;
	n = (unsigned)ctx->major;
	switch (audit_classify_syscall(0, n)) {
	case 0: // an ordinary call
		if ((mask & AUDIT_PERM_WRITE) && audit_match_class(AUDIT_CLASS_WRITE, n))
			return 1;
		if ((mask & AUDIT_PERM_READ) && audit_match_class(AUDIT_CLASS_READ, n))
			return 1;
		if ((mask & AUDIT_PERM_ATTR) && audit_match_class(AUDIT_CLASS_CHATTR, n))
			return 1;
		return 0;
	case 2: // open
		// With argv[1] holding O_WRONLY, ACC_MODE gives 2: a mask of 2 matches and a mask of 4
		// gives 0.
		return mask & ACC_MODE(ctx->argv[1]);
	case 3: // open relative to a directory
		return mask & ACC_MODE(ctx->argv[2]);
	case 4: // the socket multiplexer: bind
		// Of the multiplexed calls only sub-call 2 counts, and only for a mask that contains
		// write.
		return (mask & AUDIT_PERM_WRITE) && ctx->argv[0] == 2;
	case 5: // program execution
		return mask & AUDIT_PERM_EXEC;
	default:
		return 0;
	}
}

static bool audit_match_filetype(struct audit_context *ctx, u32 val)
{
	struct audit_names *n;
	umode_t mode = (umode_t)(val & S_IFMT);

	if (unlikely(!ctx))
		return false;
	list_for_each_entry(n, &ctx->names_list, list) {
		// Items without an inode carry mode 0 and are skipped, so only an object really seen can
		// satisfy the rule.
		if (n->ino != ~0UL && (n->mode & S_IFMT) == mode)
			return true;
	}
	return false;
}

// A name item, or without one any item of the call, satisfies the test.
extern "C++" {
// Templates cannot have C linkage, so this stretch steps out of the surrounding extern "C" block.
template <typename Test>
static bool audit_match_names(struct audit_context *ctx, struct audit_names *name, Test test)
{
	struct audit_names *n;

	// A given item is decisive on its own: if it fails, the other names of the call are not tried.
	if (name)
		return test(name);
	if (!ctx)
		return false;
	list_for_each_entry(n, &ctx->names_list, list)
		if (test(n))
			return true;
	return false;
}
}

// The task's id is the left operand and the object's owner the right one, which matters for the
// ordering operators: less-than holds when the task's uid is below the owner's.
static int audit_compare_uid(kuid_t uid, struct audit_names *name, struct audit_field *f,
			     struct audit_context *ctx)
{
	return audit_match_names(ctx, name, [&](struct audit_names *n) {
		return audit_uid_comparator(uid, f->op, n->uid) != 0;
	});
}

static int audit_compare_gid(kgid_t gid, struct audit_names *name, struct audit_field *f,
			     struct audit_context *ctx)
{
	return audit_match_names(ctx, name, [&](struct audit_names *n) {
		return audit_gid_comparator(gid, f->op, n->gid) != 0;
	});
}

// Values 1 to 9 compare an id of the task with the owner or group of a collected object and need a
// name item or a context. Values 10 to 25 compare two ids of the task itself and work without
// either.
static int audit_field_compare(struct task_struct *tsk, const struct cred *cred,
			       struct audit_field *f, struct audit_context *ctx,
			       struct audit_names *name)
{
	switch (f->val) {
	case 1:
		return audit_compare_uid(cred->uid, name, f, ctx);
	case 2:
		return audit_compare_gid(cred->gid, name, f, ctx);
	case 3:
		return audit_compare_uid(cred->euid, name, f, ctx);
	case 4:
		return audit_compare_gid(cred->egid, name, f, ctx);
	case 5:
		return audit_compare_uid(tsk->loginuid, name, f, ctx);
	case 6:
		return audit_compare_uid(cred->suid, name, f, ctx);
	case 7:
		return audit_compare_gid(cred->sgid, name, f, ctx);
	case 8:
		return audit_compare_uid(cred->fsuid, name, f, ctx);
	case 9:
		return audit_compare_gid(cred->fsgid, name, f, ctx);
	case 10:
		return audit_uid_comparator(cred->uid, f->op, tsk->loginuid);
	case 11:
		return audit_uid_comparator(cred->uid, f->op, cred->euid);
	case 12:
		return audit_uid_comparator(cred->uid, f->op, cred->fsuid);
	case 13:
		return audit_uid_comparator(cred->uid, f->op, cred->suid);
	case 14:
		return audit_uid_comparator(tsk->loginuid, f->op, cred->fsuid);
	case 15:
		return audit_uid_comparator(tsk->loginuid, f->op, cred->suid);
	case 16:
		return audit_uid_comparator(tsk->loginuid, f->op, cred->euid);
	case 17:
		return audit_uid_comparator(cred->euid, f->op, cred->suid);
	case 18:
		return audit_uid_comparator(cred->euid, f->op, cred->fsuid);
	case 19:
		return audit_uid_comparator(cred->suid, f->op, cred->fsuid);
	case 20:
		return audit_gid_comparator(cred->gid, f->op, cred->egid);
	case 21:
		return audit_gid_comparator(cred->gid, f->op, cred->fsgid);
	case 22:
		return audit_gid_comparator(cred->gid, f->op, cred->sgid);
	case 23:
		return audit_gid_comparator(cred->egid, f->op, cred->fsgid);
	case 24:
		return audit_gid_comparator(cred->egid, f->op, cred->sgid);
	case 25:
		return audit_gid_comparator(cred->sgid, f->op, cred->fsgid);
	default:
		WARN(1, "Missing AUDIT_COMPARE define.  Report as a bug\n");
		return 0;
	}
}

// 1 when every field of the rule holds (and the rule outranks the call's decision so far).
static int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule,
			      struct audit_context *ctx, struct audit_names *name,
			      enum audit_state *state)
{
	// The credentials may be read without RCU only for the current task. For another task the
	// caller must hold the RCU read lock, as the filter functions below do.
	const struct cred *cred = rcu_dereference_check(tsk->cred, tsk == current);

	// The fields are joined by AND and the first that fails ends the test. A rule without fields
	// passes straight on to the priority check.
	for (u32 i = 0; i < rule->field_count; i++) {
		struct audit_field *f = &rule->fields[i];
		int result = 0;

		switch (f->type) {
		case AUDIT_PID:
			result = audit_comparator((u32)pid_nr(task_pid(tsk)), f->op, f->val);
			break;
		case AUDIT_PPID:
			// Without a context, as in the task filter, the result stays 0. Such a field then
			// fails the whole rule even when its operator is not-equal.
			if (ctx)
				result = audit_comparator((u32)audit_ppid(tsk, ctx), f->op, f->val);
			break;
		case AUDIT_UID:
			result = audit_uid_comparator(cred->uid, f->op, f->uid);
			break;
		case AUDIT_EUID:
			result = audit_uid_comparator(cred->euid, f->op, f->uid);
			break;
		case AUDIT_SUID:
			result = audit_uid_comparator(cred->suid, f->op, f->uid);
			break;
		case AUDIT_FSUID:
			result = audit_uid_comparator(cred->fsuid, f->op, f->uid);
			break;
		case AUDIT_GID:
		case AUDIT_EGID: {
			kgid_t gid = f->type == AUDIT_GID ? cred->gid : cred->egid;

			result = audit_gid_comparator(gid, f->op, f->gid);
			// For equality, membership in a supplementary group counts too; for inequality the
			// group must differ from the task's own and also be absent from the supplementary
			// list. Other operators look at the single id only.
			if (f->op == Audit_equal && !result)
				result = groups_search(cred->group_info, f->gid);
			else if (f->op == Audit_not_equal && result)
				result = !groups_search(cred->group_info, f->gid);
			break;
		}
		case AUDIT_SGID:
			result = audit_gid_comparator(cred->sgid, f->op, f->gid);
			break;
		case AUDIT_FSGID:
			result = audit_gid_comparator(cred->fsgid, f->op, f->gid);
			break;
		case AUDIT_PERS:
			result = audit_comparator(tsk->personality, f->op, f->val);
			break;
		case AUDIT_ARCH:
			if (ctx)
				result = audit_comparator(ctx->arch, f->op, f->val);
			break;
		case AUDIT_EXIT:
			// At entry and in __audit_free the return value is unknown, so rules on the exit code
			// or on success cannot match there.
			if (ctx && ctx->return_valid)
				result = audit_comparator((u32)ctx->return_code, f->op, f->val);
			break;
		case AUDIT_SUCCESS:
			// The rule stores a truth value while the context stores 1 or 2, hence the
			// translation: success=0 is compared with AUDITSC_FAILURE, which is 2.
			if (ctx && ctx->return_valid)
				result = audit_comparator((u32)ctx->return_valid, f->op,
							  f->val ? AUDITSC_SUCCESS : AUDITSC_FAILURE);
			break;
		case AUDIT_DEVMAJOR:
			result = audit_match_names(ctx, name, [&](struct audit_names *n) {
				// Either the device holding the object or, for a device node, the device it stands
				// for may satisfy the rule.
				return audit_comparator(MAJOR(n->dev), f->op, f->val) ||
				       audit_comparator(MAJOR(n->rdev), f->op, f->val);
			});
			break;
		case AUDIT_DEVMINOR:
			result = audit_match_names(ctx, name, [&](struct audit_names *n) {
				return audit_comparator(MINOR(n->dev), f->op, f->val) ||
				       audit_comparator(MINOR(n->rdev), f->op, f->val);
			});
			break;
		case AUDIT_INODE:
			result = audit_match_names(ctx, name, [&](struct audit_names *n) {
				return audit_comparator((u32)n->ino, f->op, f->val) != 0;
			});
			break;
		case AUDIT_OBJ_UID:
			result = audit_match_names(ctx, name, [&](struct audit_names *n) {
				return audit_uid_comparator(n->uid, f->op, f->uid) != 0;
			});
			break;
		case AUDIT_OBJ_GID:
			result = audit_match_names(ctx, name, [&](struct audit_names *n) {
				return audit_gid_comparator(n->gid, f->op, f->gid) != 0;
			});
			break;
		case AUDIT_LOGINUID:
			if (ctx)
				result = audit_uid_comparator(tsk->loginuid, f->op, f->uid);
			break;
		case AUDIT_LOGINUID_SET:
			result = audit_comparator(uid_valid(tsk->loginuid), f->op, f->val);
			break;
		case AUDIT_ARG0:
		case AUDIT_ARG1:
		case AUDIT_ARG2:
		case AUDIT_ARG3:
			if (ctx)
				result = audit_comparator((u32)ctx->argv[f->type - AUDIT_ARG0], f->op,
							  f->val);
			break;
		case AUDIT_WATCH:
			// Needs one particular item, so watch rules can match only from audit_filter_inodes,
			// the one caller that passes a name.
			if (name)
				result = audit_watch_compare(rule->watch, name->ino, name->dev);
			break;
		case AUDIT_DIR:
			// One collected chunk belonging to the rule's tree is enough. The chunks come from the
			// whole path up to the root, so an object deep below the directory matches as well.
			if (ctx)
				for (int t = 0; t < ctx->tree_count && !result; t++)
					result = audit_tree_match(ctx->trees[t], rule->tree);
			break;
		// The key is a label and no condition, so it must not make the rule fail; it is copied
		// below once the rule has won.
		case AUDIT_FILTERKEY:
			result = 1;
			break;
		case AUDIT_PERM:
			result = audit_match_perm(ctx, f->val);
			break;
		case AUDIT_FILETYPE:
			result = audit_match_filetype(ctx, f->val);
			break;
		case AUDIT_FIELD_COMPARE:
			result = audit_field_compare(tsk, cred, f, ctx, name);
			break;
		default:
			// Labels have no compiled rule without a security module; message types
			// belong to other lists.
			result = 0;
			break;
		}
		if (!result)
			return 0;
	}
	if (ctx) {
		// Lets rules from different lists compete. If an exit rule of priority 10 decided the
		// call, an inode rule of priority 7 is refused here, while one of 12 replaces both verdict
		// and key.
		if (rule->prio <= ctx->prio)
			return 0;
		// The copy is made under the RCU read lock and so may not sleep. If it fails, the key is
		// NULL and the verdict stands. A winning rule without a key leaves the earlier key in
		// place.
		if (rule->filterkey) {
			kfree(ctx->filterkey);
			ctx->filterkey = kstrdup(rule->filterkey, GFP_ATOMIC);
		}
		ctx->prio = rule->prio;
	}
	*state = rule->action == AUDIT_NEVER ? AUDIT_DISABLED : AUDIT_RECORD_CONTEXT;
	return 1;
}

// The first matching task rule decides. With no match the context is built and the call filters
// get their say. The key is allocated only for a recording verdict, and the caller then owns it.
static enum audit_state audit_filter_task(struct task_struct *tsk, char **key)
{
	struct audit_entry *e;
	enum audit_state state;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_TASK], list) {
		if (audit_filter_rules(tsk, &e->rule, NULL, NULL, &state)) {
			if (state == AUDIT_RECORD_CONTEXT && e->rule.filterkey)
				*key = kstrdup(e->rule.filterkey, GFP_ATOMIC);
			rcu_read_unlock();
			return state;
		}
	}
	rcu_read_unlock();
	return AUDIT_BUILD_CONTEXT;
}

static bool audit_in_mask(const struct audit_krule *rule, unsigned long val)
{
	// Checked before AUDIT_WORD can narrow the value. Where unsigned long has 64 bits, a negative
	// call number becomes huge here and must not wrap round to a valid word.
	if (val > 0xffffffffUL)
		return false;
	u32 word = AUDIT_WORD(val);
	if (word >= AUDIT_BITMASK_SIZE)
		return false;
	return rule->mask[word] & AUDIT_BIT(val);
}

// Runs the entry or exit list against the call. When no rule matches, BUILD_CONTEXT is returned
// and current_state is left alone, so an earlier verdict survives.
static enum audit_state audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx,
					     struct list_head *list)
{
	struct audit_entry *e;
	enum audit_state state;

	// The audit daemon's own calls are exempt; recording them would produce more records for it to
	// read, and so on without end.
	if (audit_pid && tsk->tgid == audit_pid)
		return AUDIT_DISABLED;
	rcu_read_lock();
	if (!list_empty(list)) {
		list_for_each_entry_rcu(e, list, list) {
			// The bitmap test comes first because it is cheap and discards rules for other calls
			// before their fields are evaluated.
			if (audit_in_mask(&e->rule, (unsigned long)ctx->major) &&
			    audit_filter_rules(tsk, &e->rule, ctx, NULL, &state)) {
				rcu_read_unlock();
				ctx->current_state = state;
				return state;
			}
		}
	}
	rcu_read_unlock();
	return AUDIT_BUILD_CONTEXT;
}

// Looks up each collected item in the hash of inode rules and stops at the first rule that wins.
// Running after the exit list, it can override that verdict only with a higher priority.
static void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx)
{
	struct audit_names *n;

	if (audit_pid && tsk->tgid == audit_pid)
		return;
	rcu_read_lock();
	list_for_each_entry(n, &ctx->names_list, list) {
		struct list_head *list = &audit_inode_hash[n->ino % AUDIT_INODE_BUCKETS];
		struct audit_entry *e;
		enum audit_state state;

		if (list_empty(list))
			continue;
		list_for_each_entry_rcu(e, list, list) {
			// Passing the item ties name-related fields to this object, so one rule cannot be
			// satisfied by the inode of one name and the owner of another.
			if (audit_in_mask(&e->rule, (unsigned long)ctx->major) &&
			    audit_filter_rules(tsk, &e->rule, ctx, n, &state)) {
				rcu_read_unlock();
				ctx->current_state = state;
				return;
			}
		}
	}
	rcu_read_unlock();
}

// Judges the names collected so far while the call is still running. Verdict and priority stay in
// the context and compete with the filters run at exit.
void audit_filter_current_inodes(void)
{
	struct audit_context *ctx = current->audit_context;

	if (ctx && ctx->in_syscall && !ctx->dummy)
		audit_filter_inodes(current, ctx);
}

// ---- life cycle ----

static void audit_set_flag(struct task_struct *tsk, bool on)
{
	if (on)
		set_bit(THREAD_SYSCALL_AUDIT, (unsigned long *)&task_thread_info(tsk)->flags);
	else
		clear_bit(THREAD_SYSCALL_AUDIT, (unsigned long *)&task_thread_info(tsk)->flags);
}

// Gives a task its context unless a task rule says never. The thread flag is set or cleared to
// agree with that; -ENOMEM is returned with no context attached.
int __audit_alloc(struct task_struct *tsk)
{
	struct audit_context *ctx;
	enum audit_state state;
	char *key = NULL;

	tsk->audit_context = NULL;
	state = audit_filter_task(tsk, &key);
	if (state == AUDIT_DISABLED) {
		audit_set_flag(tsk, false);
		return 0;
	}
	ctx = (struct audit_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx) {
		// The key still belongs to this function here; the context takes it over only further
		// down.
		kfree(key);
		audit_log_lost("out of memory in audit_alloc");
		return -ENOMEM;
	}
	ctx->state = state;
	// A task rule that demands recording gets the highest priority, so no rule for a single call
	// can silence the task.
	ctx->prio = state == AUDIT_RECORD_CONTEXT ? ~0ULL : 0;
	INIT_LIST_HEAD(&ctx->names_list);
	ctx->filterkey = key;
	ctx->fds[0] = -1;
	tsk->audit_context = ctx;
	audit_set_flag(tsk, true);
	return 0;
}

static void audit_put_tree_refs(struct audit_context *ctx)
{
	for (int i = 0; i < ctx->tree_count; i++)
		audit_put_chunk(ctx->trees[i]);
	ctx->tree_count = 0;
}

// Keeps a chunk reference for the exit filter. Without room the call is recorded: a tree rule
// might have wanted it, and a record too many is better than one lost.
static void audit_keep_chunk(struct audit_context *ctx, struct audit_chunk *chunk)
{
	// The room grows 31, 62, 124 and so on. If krealloc fails the old array is still valid and
	// stays in place, so the references already kept can be released later.
	if (ctx->tree_count == ctx->tree_room) {
		int room = ctx->tree_room ? 2 * ctx->tree_room : 31;
		struct audit_chunk **v =
			(struct audit_chunk **)krealloc(ctx->trees, (size_t)room * sizeof(*v), GFP_NOFS);

		if (!v) {
			audit_put_chunk(chunk);
			pr_warn("out of memory, audit has lost a tree reference\n");
			// A priority above zero means that a rule has already decided, and that verdict is
			// left untouched.
			if (!ctx->prio) {
				ctx->prio = 1;
				ctx->current_state = AUDIT_RECORD_CONTEXT;
			}
			return;
		}
		ctx->trees = v;
		ctx->tree_room = room;
	}
	ctx->trees[ctx->tree_count++] = chunk;
}

static void audit_collect_inode_chunk(struct audit_context *ctx, const struct inode *inode)
{
	struct audit_chunk *chunk;

	// The unlocked look at the mark list spares inodes without marks the lookup.
	if (!inode || !READ_ONCE(inode->i_fsnotify_marks.first))
		return;
	// A chunk found comes with a reference, which audit_keep_chunk takes over and either stores or
	// drops.
	chunk = audit_tree_lookup(inode);
	if (chunk)
		audit_keep_chunk(ctx, chunk);
}

// The chunks of every inode from the dentry up to its file system's root.
static void audit_collect_tree_refs(struct audit_context *ctx, const struct dentry *dentry)
{
	struct dentry *d;

	if (likely(!READ_ONCE(audit_n_trees)))
		return;
	d = dget((struct dentry *)dentry);
	for (;;) {
		struct dentry *parent;

		audit_collect_inode_chunk(ctx, d->d_inode);
		if (IS_ROOT(d))
			break;
		// The parent is referenced before the child is released, so the walk holds a dentry at
		// every moment.
		parent = dget_parent(d);
		dput(d);
		d = parent;
	}
	dput(d);
}

static void audit_free_names(struct audit_context *ctx)
{
	struct audit_names *n, *next;

	list_for_each_entry_safe(n, next, &ctx->names_list, list) {
		list_del(&n->list);
		if (n->name)
			putname(n->name);
		if (n->should_free)
			kfree(n);
	}
	// The embedded items are handed out by this count, so it may go back to zero only now that the
	// list is empty.
	ctx->name_count = 0;
	if (ctx->pwd.dentry)
		path_put(&ctx->pwd);
	ctx->pwd.dentry = NULL;
	ctx->pwd.mnt = NULL;
}

static void audit_log_exit(struct audit_context *ctx, struct task_struct *tsk);

// One signal or trace target.
static void audit_log_pid(struct audit_context *ctx, pid_t pid, kuid_t auid, kuid_t uid,
			  unsigned int sessionid, char *comm)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_OBJ_PID);

	if (!ab)
		return;
	audit_log_format(ab, "opid=%d oauid=%d ouid=%d oses=%d", pid, (int)from_kuid(&init_user_ns, auid),
			 (int)from_kuid(&init_user_ns, uid), (int)sessionid);
	audit_log_format(ab, " ocomm=");
	audit_log_untrustedstring(ab, comm);
	audit_log_end(ab);
}

static void audit_free_aux(struct audit_context *ctx)
{
	while (ctx->aux) {
		struct audit_aux_data_bprm_fcaps *next = ctx->aux->next;
		kfree(ctx->aux);
		ctx->aux = next;
	}
}

static void audit_free_aux_pids(struct audit_context *ctx)
{
	while (ctx->aux_pids) {
		struct audit_aux_data_pids *next = ctx->aux_pids->next;
		kfree(ctx->aux_pids);
		ctx->aux_pids = next;
	}
}

// Prepares the context for the task's next call. The context, the chunk array, the address buffer
// and the process title survive; everything else gathered by the call is released or marked empty.
static void audit_reset_context(struct audit_context *ctx)
{
	ctx->in_syscall = 0;
	ctx->prio = ctx->state == AUDIT_RECORD_CONTEXT ? ~0ULL : 0;
	audit_free_names(ctx);
	audit_put_tree_refs(ctx);
	ctx->type = 0;
	ctx->fds[0] = -1;
	ctx->target_pid = 0;
	audit_free_aux(ctx);
	audit_free_aux_pids(ctx);
	// The length alone says whether an address is present, so the buffer can stay for reuse.
	ctx->sockaddr_len = 0;
	// For a task that is always recorded the key came from the task rule and has to serve every
	// call; otherwise it belongs to the call that just ended.
	if (ctx->state != AUDIT_RECORD_CONTEXT) {
		kfree(ctx->filterkey);
		ctx->filterkey = NULL;
	}
}

// Ends the context together with its task. A context that was never armed has in_syscall 0 and is
// released without filtering or recording.
void __audit_free(struct task_struct *tsk)
{
	struct audit_context *ctx = tsk->audit_context;

	if (!ctx)
		return;
	tsk->audit_context = NULL;
	// The call has no result. With return_valid 0 the record leaves out success= and exit=.
	ctx->return_valid = 0;
	ctx->return_code = 0;
	// A call that never returns, such as the exit itself, is judged now.
	if (ctx->in_syscall && !ctx->dummy) {
		audit_filter_syscall(tsk, ctx, &audit_filter_list[AUDIT_FILTER_EXIT]);
		audit_filter_inodes(tsk, ctx);
	}
	if (ctx->in_syscall && ctx->current_state == AUDIT_RECORD_CONTEXT)
		audit_log_exit(ctx, tsk);
	audit_free_names(ctx);
	audit_put_tree_refs(ctx);
	kfree(ctx->trees);
	kfree(ctx->filterkey);
	kfree(ctx->proctitle.value);
	kfree(ctx->sockaddr);
	audit_free_aux(ctx);
	audit_free_aux_pids(ctx);
	kfree(ctx);
}

// Arms the context. Whenever it returns early, in_syscall stays 0 and the exit side then neither
// filters nor records the call.
void __audit_syscall_entry(int major, unsigned long a1, unsigned long a2, unsigned long a3,
			   unsigned long a4)
{
	struct audit_context *ctx = current->audit_context;
	enum audit_state state;

	if (!ctx)
		return;
	if (!audit_enabled)
		return;
	ctx->arch = AUDIT_ARCH_I386;
	ctx->major = major;
	ctx->argv[0] = a1;
	ctx->argv[1] = a2;
	ctx->argv[2] = a3;
	ctx->argv[3] = a4;
	// Without rules there is nothing to match, so the exit filters are skipped. The call stays
	// armed, though, and a record written during it can still pull in the call's own.
	ctx->dummy = !audit_n_rules;
	state = ctx->state;
	if (!ctx->dummy && state == AUDIT_BUILD_CONTEXT) {
		ctx->prio = 0;
		state = audit_filter_syscall(current, ctx, &audit_filter_list[AUDIT_FILTER_ENTRY]);
	}
	if (state == AUDIT_DISABLED)
		return;
	ctx->serial = 0;
	// Taken once, so all records of the call share one time even when they are written much later.
	ctx->ctime = current_kernel_time();
	ctx->in_syscall = 1;
	ctx->current_state = state;
	ctx->ppid = 0;
	ctx->return_valid = 0;
}

// Stores the result first, because the exit filters compare against it, then judges, records and
// resets. The context stays with the task for its next call.
void __audit_syscall_exit(int success, long return_code)
{
	struct task_struct *tsk = current;
	struct audit_context *ctx = tsk->audit_context;

	if (!ctx)
		return;
	ctx->return_valid = success ? AUDITSC_SUCCESS : AUDITSC_FAILURE;
	// The restart codes never reach user space as such: it sees an interrupted call.
	if (return_code <= -512 && return_code >= -516 && return_code != -515)
		return_code = -EINTR;
	ctx->return_code = return_code;
	if (ctx->in_syscall && !ctx->dummy) {
		audit_filter_syscall(tsk, ctx, &audit_filter_list[AUDIT_FILTER_EXIT]);
		audit_filter_inodes(tsk, ctx);
	}
	// Detached while records are written, so hooks that run for the current task meanwhile cannot
	// add names to the lists being printed. It is attached again once it is clean.
	tsk->audit_context = NULL;
	if (ctx->in_syscall && ctx->current_state == AUDIT_RECORD_CONTEXT)
		audit_log_exit(ctx, tsk);
	audit_reset_context(ctx);
	tsk->audit_context = ctx;
}

// Supplies the time and serial that bind records to the call, or returns 0 outside an armed call.
int auditsc_get_stamp(struct audit_context *ctx, struct timespec *t, unsigned int *serial)
{
	if (!ctx->in_syscall)
		return 0;
	// The first record draws the number and the later ones reuse it, which is how the records of
	// one call are recognised as a group.
	if (!ctx->serial)
		ctx->serial = audit_serial();
	*t = ctx->ctime;
	*serial = ctx->serial;
	// A record of the call's own makes the call's records follow it.
	if (!ctx->prio) {
		// Priority 1 marks the call as decided. Where a rule already decided, even against
		// recording, prio is not zero and the verdict stays.
		ctx->prio = 1;
		ctx->current_state = AUDIT_RECORD_CONTEXT;
	}
	return 1;
}

// ---- names ----

static struct audit_names *audit_alloc_name(struct audit_context *ctx, unsigned char type)
{
	struct audit_names *aname;

	// The count may serve as index because items are never released singly. Names 0 to 4 use the
	// embedded slots; the sixth name is the first to be allocated.
	if (ctx->name_count < AUDIT_NAMES) {
		aname = &ctx->preallocated_names[ctx->name_count];
		memset(aname, 0, sizeof(*aname));
	} else {
		// Names are collected in the midst of file system work, so memory reclaim must not call
		// back into a file system.
		aname = (struct audit_names *)kzalloc(sizeof(*aname), GFP_NOFS);
		if (!aname)
			return NULL;
		aname->should_free = true;
	}
	aname->ino = ~0UL;
	aname->type = type;
	list_add_tail(&aname->list, &ctx->names_list);
	ctx->name_count++;
	return aname;
}

void __audit_getname(struct filename *name)
{
	struct audit_context *ctx = current->audit_context;
	struct audit_names *n;

	if (!ctx->in_syscall)
		return;
	n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
	if (!n)
		return;
	n->name = name;
	n->name_len = -1;
	// The back pointer lets __audit_inode go from the filename to its item without a search. The
	// extra count keeps the name alive until the records are written.
	name->aname = n;
	name->refcnt++;
	if (!ctx->pwd.dentry)
		get_fs_pwd(current->fs, &ctx->pwd);
}

// Finds a name already copied from the same user address in this call and returns it with a count
// for the caller. NULL means that there is none to share.
struct filename *__audit_reusename(const char __user *uptr)
{
	struct audit_context *ctx = current->audit_context;
	struct audit_names *n;

	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->name && n->name->uptr == uptr) {
			n->name->refcnt++;
			return n->name;
		}
	}
	return NULL;
}

static void audit_copy_inode(struct audit_names *name, const struct inode *inode)
{
	name->ino = inode->i_ino;
	name->dev = inode->i_sb->s_dev;
	name->mode = inode->i_mode;
	name->uid = inode->i_uid;
	name->gid = inode->i_gid;
	name->rdev = inode->i_rdev;
}

// Attaches the inode that a lookup reached to the item of its name. It tries the name's own item,
// then a search of the list, and last a new item; the parent flag decides which item types are
// acceptable.
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
	struct audit_context *ctx = current->audit_context;
	const struct inode *inode = dentry->d_inode;
	struct audit_names *n;
	bool parent = flags & AUDIT_INODE_PARENT;

	// A negative dentry has no inode to record.
	if (!ctx->in_syscall || !inode)
		return;
	if (!name)
		goto out_alloc;
	n = name->aname;
	if (n) {
		// A parent lookup may take a parent item or an untyped one; a final lookup takes anything
		// but a parent. One pathname can therefore end up with two items, one for the directory
		// and one for the object.
		if (parent ? (n->type == AUDIT_TYPE_PARENT || n->type == AUDIT_TYPE_UNKNOWN)
			   : n->type != AUDIT_TYPE_PARENT)
			goto out;
	}
	// Searched from the newest item back, so the latest matching lookup is the one updated.
	list_for_each_entry_reverse(n, &ctx->names_list, list) {
		if (n->ino) {
			if (n->ino != inode->i_ino || n->dev != inode->i_sb->s_dev)
				continue;
		} else if (!n->name || strcmp(n->name->name, name->name)) {
			continue;
		}
		if (parent ? (n->type == AUDIT_TYPE_PARENT || n->type == AUDIT_TYPE_UNKNOWN)
			   : n->type != AUDIT_TYPE_PARENT)
			goto out;
	}
out_alloc:
	n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
	if (!n)
		return;
	if (name) {
		n->name = name;
		name->refcnt++;
	}
out:
	if (parent) {
		// Only the directory part describes this item. With the name /etc/passwd and a length of
		// 5, the path record prints /etc/.
		n->name_len = n->name ? parent_len(n->name->name) : -1;
		n->type = AUDIT_TYPE_PARENT;
		if (flags & AUDIT_INODE_HIDDEN)
			n->hidden = true;
	} else {
		n->name_len = -1;
		n->type = AUDIT_TYPE_NORMAL;
	}
	audit_collect_tree_refs(ctx, dentry);
	audit_copy_inode(n, inode);
}

void __audit_file(const struct file *file)
{
	__audit_inode(NULL, file->f_path.dentry, 0);
}

// Records the creation or deletion of a directory entry. It needs an item for the directory and
// one for the entry, reuses those of earlier lookups where they fit, and adds whichever is
// missing.
void __audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	struct audit_context *ctx = current->audit_context;
	const struct inode *inode = dentry->d_inode;
	const char *dname = (const char *)dentry->d_name.name;
	struct audit_names *n, *found_parent = NULL, *found_child = NULL;

	if (!ctx->in_syscall)
		return;
	if (unlikely(READ_ONCE(audit_n_trees)))
		audit_collect_inode_chunk(ctx, inode);
	// The parent directory's item: the lookup that named this entry.
	list_for_each_entry(n, &ctx->names_list, list) {
		// Only items with a name can be compared with the entry's name, and the inode and device
		// must also be those of the given directory.
		if (!n->name || (n->type != AUDIT_TYPE_PARENT && n->type != AUDIT_TYPE_UNKNOWN))
			continue;
		if (n->ino == parent->i_ino && n->dev == parent->i_sb->s_dev &&
		    !audit_compare_dname_path(dname, n->name->name, n->name_len)) {
			if (n->type == AUDIT_TYPE_UNKNOWN)
				n->type = AUDIT_TYPE_PARENT;
			found_parent = n;
			break;
		}
	}
	// An untyped item that matches is adopted and receives the caller's type, so the entry does
	// not appear twice.
	list_for_each_entry(n, &ctx->names_list, list) {
		if (!n->name || (n->type != type && n->type != AUDIT_TYPE_UNKNOWN))
			continue;
		if (!strcmp(dname, n->name->name) ||
		    !audit_compare_dname_path(dname, n->name->name,
					      found_parent ? found_parent->name_len : -1)) {
			if (n->type == AUDIT_TYPE_UNKNOWN)
				n->type = type;
			found_child = n;
			break;
		}
	}
	if (!found_parent) {
		n = audit_alloc_name(ctx, AUDIT_TYPE_PARENT);
		if (!n)
			return;
		audit_copy_inode(n, parent);
	}
	if (!found_child) {
		found_child = audit_alloc_name(ctx, type);
		if (!found_child)
			return;
		// The created or deleted entry is named by its directory's path.
		if (found_parent) {
			found_child->name = found_parent->name;
			// The whole path is printed for the entry, while the parent's item shows just the
			// directory part of the same string.
			found_child->name_len = -1;
			found_child->name->refcnt++;
		}
	}
	if (inode)
		audit_copy_inode(found_child, inode);
	else
		found_child->ino = ~0UL;
}
EXPORT_SYMBOL_GPL(__audit_inode_child);

// Keeps the argument count only. The strings are read from the process's memory when the record is
// written, at the end of the call.
void __audit_bprm(struct norvo_binprm *bprm)
{
	struct audit_context *ctx = current->audit_context;

	ctx->type = AUDIT_EXECVE;
	ctx->execve_argc = bprm->argc;
}

void __audit_log_capset(const struct cred *new_cred, const struct cred *)
{
	struct audit_context *ctx = current->audit_context;

	ctx->capset.pid = pid_nr(task_pid(current));
	ctx->capset.effective = new_cred->cap_effective;
	ctx->capset.inheritable = new_cred->cap_inheritable;
	ctx->capset.permitted = new_cred->cap_permitted;
	ctx->type = AUDIT_CAPSET;
}

void __audit_mmap_fd(int fd, int flags)
{
	struct audit_context *ctx = current->audit_context;

	ctx->mmap.fd = fd;
	ctx->mmap.flags = flags;
	ctx->type = AUDIT_MMAP;
}

// ---- IPC objects and message queues ----

void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
	struct audit_context *ctx = current->audit_context;

	if (attr)
		memcpy(&ctx->mq_open.attr, attr, sizeof(struct mq_attr));
	else
		memset(&ctx->mq_open.attr, 0, sizeof(struct mq_attr));
	ctx->mq_open.oflag = oflag;
	ctx->mq_open.mode = mode;
	ctx->type = AUDIT_MQ_OPEN;
}

void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
			 const struct timespec *abs_timeout)
{
	struct audit_context *ctx = current->audit_context;

	if (abs_timeout)
		ctx->mq_sendrecv.abs_timeout = *abs_timeout;
	else
		memset(&ctx->mq_sendrecv.abs_timeout, 0, sizeof(struct timespec));
	ctx->mq_sendrecv.mqdes = mqdes;
	ctx->mq_sendrecv.msg_len = msg_len;
	ctx->mq_sendrecv.msg_prio = msg_prio;
	ctx->type = AUDIT_MQ_SENDRECV;
}

void __audit_mq_notify(int mqdes, const struct sigevent *notification)
{
	struct audit_context *ctx = current->audit_context;

	ctx->mq_notify.sigev_signo = notification ? notification->sigev_signo : 0;
	ctx->mq_notify.mqdes = mqdes;
	ctx->type = AUDIT_MQ_NOTIFY;
}

void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
	struct audit_context *ctx = current->audit_context;

	ctx->mq_getsetattr.mqdes = mqdes;
	ctx->mq_getsetattr.mqstat = *mqstat;
	ctx->type = AUDIT_MQ_GETSETATTR;
}

void __audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
	struct audit_context *ctx = current->audit_context;

	ctx->ipc.uid = ipcp->uid;
	ctx->ipc.gid = ipcp->gid;
	ctx->ipc.mode = ipcp->mode;
	ctx->ipc.has_perm = 0;
	ctx->type = AUDIT_IPC;
}

// After __audit_ipc_obj of the same call: the values a set command is about to store.
void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
	struct audit_context *ctx = current->audit_context;

	ctx->ipc.qbytes = qbytes;
	ctx->ipc.perm_uid = KUIDT_INIT(uid);
	ctx->ipc.perm_gid = KGIDT_INIT(gid);
	ctx->ipc.perm_mode = mode;
	ctx->ipc.has_perm = 1;
}

// Adds one node per executed program, so several program loads in one call each keep their own
// record. The only failure is -ENOMEM, and then nothing has been changed.
int __audit_log_bprm_fcaps(struct norvo_binprm *bprm, const struct cred *new_cred,
			   const struct cred *old_cred)
{
	struct audit_context *ctx = current->audit_context;
	struct audit_aux_data_bprm_fcaps *ax;
	struct cpu_vfs_cap_data vcaps;

	ax = (struct audit_aux_data_bprm_fcaps *)kzalloc(sizeof(*ax), GFP_KERNEL);
	if (!ax)
		return -ENOMEM;
	// A file without capabilities is recorded with none.
	if (get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps) == 0) {
		ax->fcap_permitted = vcaps.permitted;
		ax->fcap_inheritable = vcaps.inheritable;
		// The on-disk form has a single effective flag for the whole set, reduced here to 0 or 1.
		ax->fcap_effective = !!(vcaps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE);
		ax->fcap_ver = (vcaps.magic_etc & VFS_CAP_REVISION_MASK) >> VFS_CAP_REVISION_SHIFT;
	}
	ax->old_pcap.permitted = old_cred->cap_permitted;
	ax->old_pcap.inheritable = old_cred->cap_inheritable;
	ax->old_pcap.effective = old_cred->cap_effective;
	ax->new_pcap.permitted = new_cred->cap_permitted;
	ax->new_pcap.inheritable = new_cred->cap_inheritable;
	ax->new_pcap.effective = new_cred->cap_effective;
	ax->next = ctx->aux;
	ctx->aux = ax;
	return 0;
}

int __audit_socketcall(int nargs, unsigned long *args)
{
	struct audit_context *ctx = current->audit_context;

	// Checked before anything is stored: the copy goes into six slots, and a refused call leaves
	// the context as it was.
	if (nargs <= 0 || nargs > 6 || !args)
		return -EINVAL;
	ctx->type = AUDIT_SOCKETCALL;
	ctx->socketcall.nargs = nargs;
	memcpy(ctx->socketcall.args, args, (size_t)nargs * sizeof(unsigned long));
	return 0;
}

int __audit_sockaddr(int len, void *a)
{
	struct audit_context *ctx = current->audit_context;

	// Allocated by the first call that passes an address and reused afterwards. On failure
	// sockaddr_len is untouched, so no address record follows from this attempt.
	if (!ctx->sockaddr) {
		ctx->sockaddr = (struct sockaddr_storage *)kmalloc(sizeof(*ctx->sockaddr), GFP_KERNEL);
		if (!ctx->sockaddr)
			return -ENOMEM;
	}
	ctx->sockaddr_len = len;
	memcpy(ctx->sockaddr, a, (size_t)len);
	return 0;
}

void __audit_fd_pair(int fd1, int fd2)
{
	struct audit_context *ctx = current->audit_context;

	ctx->fds[0] = fd1;
	ctx->fds[1] = fd2;
}

int __audit_context_dummy(const struct audit_context *ctx)
{
	return ctx->dummy;
}

static void audit_set_target(struct audit_context *ctx, struct task_struct *t)
{
	ctx->target_pid = task_tgid_nr_ns(t, &init_pid_ns);
	ctx->target_auid = t->loginuid;
	// Another task's credentials may be replaced at any time; RCU keeps them valid while the uid
	// is read.
	rcu_read_lock();
	ctx->target_uid = task_uid(t);
	rcu_read_unlock();
	ctx->target_sessionid = t->sessionid;
	get_task_comm(ctx->target_comm, t);
}

void __audit_ptrace(struct task_struct *t)
{
	audit_set_target(current->audit_context, t);
}

// Notes the receiver of a signal, and for the audit daemon also who signalled it. A target that is
// not the daemon goes straight to the context, so one must exist in that case.
int __audit_signal_info(int sig, struct task_struct *t)
{
	struct audit_context *ctx = current->audit_context;

	if (audit_pid && t->tgid == audit_pid) {
		// The sender is remembered in globals for these four signals only. The login uid is
		// preferred; the current uid stands in when none is set.
		if (sig == SIGTERM || sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2) {
			audit_sig_pid = pid_nr(task_pid(current));
			audit_sig_uid = uid_valid(current->loginuid) ? current->loginuid : current_uid();
			audit_sig_sid = 0;
		}
		if (!audit_signals || !ctx || ctx->dummy)
			return 0;
	}
	// The first target sits in the context itself, so a call that signals one task allocates
	// nothing. With 18 targets, one is kept here, 16 fill a block and the last starts a second
	// block.
	if (!ctx->target_pid) {
		audit_set_target(ctx, t);
		return 0;
	}
	// The signal code sends with its locks held: a block is taken without sleeping.
	struct audit_aux_data_pids *axp = ctx->aux_pids;
	if (!axp || axp->pid_count == AUDIT_AUX_PIDS) {
		axp = (struct audit_aux_data_pids *)kzalloc(sizeof(*axp), GFP_ATOMIC);
		if (!axp)
			return -ENOMEM;
		axp->next = ctx->aux_pids;
		ctx->aux_pids = axp;
	}
	int i = axp->pid_count++;
	axp->target_pid[i] = task_tgid_nr_ns(t, &init_pid_ns);
	axp->target_auid[i] = t->loginuid;
	rcu_read_lock();
	axp->target_uid[i] = task_uid(t);
	rcu_read_unlock();
	axp->target_sessionid[i] = t->sessionid;
	get_task_comm(axp->target_comm[i], t);
	return 0;
}

// The task group of the records written outside system calls.
static void audit_log_task(struct audit_buffer *ab)
{
	kuid_t auid = current->loginuid, uid = current_uid();
	kgid_t gid = current_gid();
	char comm[sizeof(current->comm)];
	struct mm_struct *mm;

	audit_log_format(ab, "auid=%u uid=%u gid=%u ses=%u", from_kuid(&init_user_ns, auid),
			 from_kuid(&init_user_ns, uid), from_kgid(&init_user_ns, gid),
			 current->sessionid);
	audit_log_task_context(ab);
	audit_log_format(ab, " pid=%d comm=", pid_nr(task_pid(current)));
	audit_log_untrustedstring(ab, get_task_comm(comm, current));
	// The memory map is referenced while the executable's path is printed. It can be NULL, so the
	// release is conditional.
	mm = get_task_mm(current);
	audit_log_d_path_exe(ab, mm);
	if (mm)
		mmput(mm);
}

// Reports a task ended by a signal. The record is started without a context and so stands alone,
// not tied to a call. SIGQUIT is left out.
void audit_core_dumps(long signr)
{
	struct audit_buffer *ab;

	if (!audit_enabled)
		return;
	if (signr == SIGQUIT)
		return;
	ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_ANOM_ABEND);
	if (!ab)
		return;
	audit_log_task(ab);
	audit_log_format(ab, " sig=%ld", signr);
	audit_log_end(ab);
}

void __audit_seccomp(long syscall, long signr, int code)
{
	struct audit_buffer *ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_SECCOMP);

	if (!ab)
		return;
	audit_log_task(ab);
	audit_log_format(ab, " sig=%ld arch=%x syscall=%ld compat=%d ip=0x%lx code=0x%x", signr,
			 AUDIT_ARCH_I386, syscall, 0, current_pt_regs()->ip, code);
	audit_log_end(ab);
}

// ---- records ----

static const char *const nametypes[] = { "UNKNOWN", "NORMAL", "PARENT", "DELETE", "CREATE" };

// Writes one path record. An explicit path wins over the stored name; otherwise name_len chooses
// between the whole name, the working directory and a leading part of the name.
static void audit_log_name(struct audit_context *ctx, struct audit_names *n,
			   const struct path *path, int record_num)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_PATH);

	if (!ab)
		return;
	audit_log_format(ab, "item=%d", record_num);
	if (path) {
		audit_log_d_path(ab, " name=", path);
	} else if (n->name) {
		switch (n->name_len) {
		case -1:
			audit_log_format(ab, " name=");
			audit_log_untrustedstring(ab, n->name->name);
			break;
		// A parent part of length zero means that the name had no directory in it, as with a plain
		// file name, so the working directory is the parent.
		case 0:
			audit_log_d_path(ab, " name=", &ctx->pwd);
			break;
		default:
			audit_log_format(ab, " name=");
			audit_log_n_untrustedstring(ab, n->name->name, (size_t)n->name_len);
			break;
		}
	} else {
		audit_log_format(ab, " name=(null)");
	}
	// Items that never got an inode, such as an entry that does not exist yet, show just their
	// name and type.
	if (n->ino != ~0UL)
		audit_log_format(ab, " inode=%lu dev=%02x:%02x mode=%#ho ouid=%u ogid=%u rdev=%02x:%02x",
				 n->ino, MAJOR(n->dev), MINOR(n->dev), (unsigned short)n->mode,
				 from_kuid(&init_user_ns, n->uid), from_kgid(&init_user_ns, n->gid),
				 MAJOR(n->rdev), MINOR(n->rdev));
	audit_log_format(ab, " nametype=%s",
			 n->type < sizeof(nametypes) / sizeof(nametypes[0]) ? nametypes[n->type] :
									       "UNKNOWN");
	audit_log_end(ab);
}

// Writes the refusal and then a path record for the link. The item is a temporary one, never
// linked to the context, so it is freed here and does not raise the call's item count.
void audit_log_link_denied(const char *operation, const struct path *link)
{
	struct audit_context *ctx = current->audit_context;
	struct audit_names *name = (struct audit_names *)kzalloc(sizeof(*name), GFP_NOFS);
	struct audit_buffer *ab;

	if (!name)
		return;
	ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_ANOM_LINK);
	if (ab) {
		audit_log_format(ab, "op=%s", operation);
		audit_log_task_info(ab, current);
		audit_log_format(ab, " res=0");
		audit_log_end(ab);
		name->type = AUDIT_TYPE_NORMAL;
		audit_copy_inode(name, link->dentry->d_inode);
		audit_log_name(ctx, name, link, 0);
	}
	kfree(name);
}

// The title is read from the argument area of the task's memory and cached. When there is no map,
// no memory or no printable end, the record shows (null).
static void audit_log_proctitle(struct task_struct *tsk, struct audit_context *ctx)
{
	struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_PROCTITLE);
	struct mm_struct *mm = tsk->mm;
	int len;

	if (!ab)
		return;
	audit_log_format(ab, "proctitle=");
	if (!ctx->proctitle.value && mm && mm->arg_end > mm->arg_start) {
		char *buf = (char *)kmalloc(MAX_PROCTITLE_AUDIT_LEN, GFP_KERNEL);

		if (buf) {
			len = (int)min_t(unsigned long, mm->arg_end - mm->arg_start,
					 MAX_PROCTITLE_AUDIT_LEN);
			if (copy_from_user(buf, (const void __user *)mm->arg_start, (size_t)len))
				len = 0;
			// Trailing bytes that are not printable, the last NUL among them, go.
			while (len > 0 && (buf[len - 1] < 0x20 || buf[len - 1] > 0x7e))
				len--;
			if (len > 0) {
				// Ownership of the buffer passes to the context, so it is not freed on this path.
				ctx->proctitle.value = buf;
				ctx->proctitle.len = len;
			} else {
				kfree(buf);
			}
		}
	}
	if (ctx->proctitle.value)
		audit_log_n_untrustedstring(ab, ctx->proctitle.value, (size_t)ctx->proctitle.len);
	else
		audit_log_string(ab, "(null)");
	audit_log_end(ab);
}

// Expects a number that is not negative: 0 to 9 give 1, and 120 goes through 12 to 1 and gives 3.
static int decimal_digits(int n)
{
	int d = 1;

	while (n >= 10) {
		n /= 10;
		d++;
	}
	return d;
}

// The program's arguments, from the new program's argument area, split over records of at most
// 7500 bytes of text.
static void audit_log_execve_info(struct audit_context *ctx, struct audit_buffer **ab)
{
	// Arguments lie one after another, each closed by a NUL, so p simply moves on by the length
	// plus one. The current task's memory must be the new program's.
	const char __user *p = (const char __user *)current->mm->arg_start;
	char *buf;
	size_t len_sent = 0;

	audit_log_format(*ab, "argc=%d", ctx->execve_argc);
	buf = (char *)kmalloc(MAX_EXECVE_AUDIT_LEN + 1, GFP_KERNEL);
	if (!buf) {
		audit_panic("out of memory for argv string");
		return;
	}
	for (int n = 0; n < ctx->execve_argc; n++) {
		int arg_num_len = decimal_digits(n) + 5;
		long len = strnlen_user(p, MAX_ARG_STRLEN_AUDIT);
		bool hex = false;
		size_t piece;
		int pieces;

		// strnlen_user counts the NUL.
		if (len <= 0 || len > MAX_ARG_STRLEN_AUDIT) {
			// The strings were placed there by the program load itself, so one that cannot be read
			// or is too long means a broken image. The task is killed and what has been written so
			// far remains.
			WARN_ON(1);
			send_sig(SIGKILL, current, 0);
			break;
		}
		len--;
		// An empty argument writes no text. The index still advances, so the next one shown keeps
		// its position in argv.
		if (!len) {
			p += 1;
			continue;
		}
		// The whole argument is hex when any piece needs it.
		for (long off = 0; off < len && !hex; off += MAX_EXECVE_AUDIT_LEN) {
			size_t chunk = (size_t)min_t(long, len - off, MAX_EXECVE_AUDIT_LEN);

			if (copy_from_user(buf, p + off, chunk)) {
				WARN_ON(1);
				send_sig(SIGKILL, current, 0);
				goto out;
			}
			hex = audit_string_contains_control(buf, chunk);
		}
		// Hex doubles the text, so a piece then holds 3750 bytes. An argument of 8000 bytes needs
		// two pieces in plain form, 7500 and 500, and three in hex.
		piece = hex ? MAX_EXECVE_AUDIT_LEN / 2 : MAX_EXECVE_AUDIT_LEN;
		pieces = (int)(((size_t)len + piece - 1) / piece);
		for (int i = 0; i < pieces; i++) {
			size_t off = (size_t)i * piece;
			size_t chunk = min_t(size_t, (size_t)len - off, piece);
			long room = (long)MAX_EXECVE_AUDIT_LEN - arg_num_len - (long)len_sent -
				    (long)(hex ? 2 * chunk : chunk);

			// Suppose argument 0 has 100 plain bytes: it adds 6 + 100 + 2 = 108 to len_sent. A
			// second of 7400 leaves 7500 - 6 - 108 - 7400 = -14, so it goes into a new record.
			if (room < 0) {
				audit_log_end(*ab);
				*ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EXECVE);
				// The caller's buffer pointer is now NULL, which tells audit_log_exit not to end
				// it again.
				if (!*ab)
					goto out;
				len_sent = 0;
			}
			if (copy_from_user(buf, p + off, chunk)) {
				WARN_ON(1);
				send_sig(SIGKILL, current, 0);
				goto out;
			}
			buf[chunk] = 0;
			// The total length is announced once, before the first piece, so a reader can tell
			// when all of them have arrived. For hex it counts the digits, twice the bytes.
			if (pieces > 1 && i == 0)
				audit_log_format(*ab, " a%d_len=%zu", n,
						 hex ? (size_t)len * 2 : (size_t)len);
			audit_log_format(*ab, " a%d", n);
			if (pieces > 1)
				audit_log_format(*ab, "[%d]", i);
			audit_log_format(*ab, "=");
			if (hex)
				audit_log_n_hex(*ab, (const unsigned char *)buf, chunk);
			else
				audit_log_string(*ab, buf);
			// Plain text is charged two bytes more than its length, for the quotes around the
			// string.
			len_sent += (size_t)arg_num_len + (hex ? 2 * chunk : chunk + 2);
		}
		p += len + 1;
	}
out:
	kfree(buf);
}

// Writes all records of one call: the main one first, then whichever special data was collected,
// then the paths, the title and the closing record. A record that cannot be started is skipped and
// the others still follow.
static void audit_log_exit(struct audit_context *ctx, struct task_struct *tsk)
{
	struct audit_buffer *ab;
	struct audit_names *n;
	int i;

	ctx->personality = tsk->personality;
	ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SYSCALL);
	if (ab) {
		audit_log_format(ab, "arch=%x syscall=%d", ctx->arch, ctx->major);
		if (ctx->personality)
			audit_log_format(ab, " per=%lx", (unsigned long)ctx->personality);
		if (ctx->return_valid)
			audit_log_format(ab, " success=%s exit=%ld",
					 ctx->return_valid == AUDITSC_SUCCESS ? "yes" : "no",
					 ctx->return_code);
		audit_log_format(ab, " a0=%lx a1=%lx a2=%lx a3=%lx items=%d", ctx->argv[0],
				 ctx->argv[1], ctx->argv[2], ctx->argv[3], ctx->name_count);
		audit_log_task_info(ab, tsk);
		audit_log_key(ab, ctx->filterkey);
		audit_log_end(ab);
	}
	for (struct audit_aux_data_bprm_fcaps *axs = ctx->aux; axs; axs = axs->next) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_BPRM_FCAPS);
		if (!ab)
			continue;
		audit_log_format(ab, "fver=%x", axs->fcap_ver);
		audit_log_cap(ab, "fp", &axs->fcap_permitted);
		audit_log_cap(ab, "fi", &axs->fcap_inheritable);
		audit_log_format(ab, " fe=%d", axs->fcap_effective);
		audit_log_cap(ab, "old_pp", &axs->old_pcap.permitted);
		audit_log_cap(ab, "old_pi", &axs->old_pcap.inheritable);
		audit_log_cap(ab, "old_pe", &axs->old_pcap.effective);
		audit_log_cap(ab, "new_pp", &axs->new_pcap.permitted);
		audit_log_cap(ab, "new_pi", &axs->new_pcap.inheritable);
		audit_log_cap(ab, "new_pe", &axs->new_pcap.effective);
		audit_log_end(ab);
	}
	if (ctx->type) {
		ab = audit_log_start(ctx, GFP_KERNEL, ctx->type);
		if (ab) {
			switch (ctx->type) {
			case AUDIT_EXECVE:
				audit_log_execve_info(ctx, &ab);
				break;
			case AUDIT_SOCKETCALL:
				audit_log_format(ab, "nargs=%d", ctx->socketcall.nargs);
				for (int i = 0; i < ctx->socketcall.nargs; i++)
					audit_log_format(ab, " a%d=%lx", i, ctx->socketcall.args[i]);
				break;
			case AUDIT_CAPSET:
				audit_log_format(ab, "pid=%d", ctx->capset.pid);
				audit_log_cap(ab, "cap_pi", &ctx->capset.inheritable);
				audit_log_cap(ab, "cap_pp", &ctx->capset.permitted);
				audit_log_cap(ab, "cap_pe", &ctx->capset.effective);
				break;
			case AUDIT_MMAP:
				audit_log_format(ab, "fd=%d flags=0x%x", ctx->mmap.fd, ctx->mmap.flags);
				break;
			case AUDIT_IPC:
				audit_log_format(ab, "ouid=%u ogid=%u mode=%#ho",
						 from_kuid(&init_user_ns, ctx->ipc.uid),
						 from_kgid(&init_user_ns, ctx->ipc.gid), ctx->ipc.mode);
				if (ctx->ipc.has_perm) {
					audit_log_end(ab);
					ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_IPC_SET_PERM);
					// This leaves only the switch; the check after it keeps the missing buffer
					// from being ended.
					if (!ab)
						break;
					audit_log_format(ab, "qbytes=%lx ouid=%u ogid=%u mode=%#ho",
							 ctx->ipc.qbytes, __kuid_val(ctx->ipc.perm_uid),
							 __kgid_val(ctx->ipc.perm_gid), ctx->ipc.perm_mode);
				}
				break;
			case AUDIT_MQ_OPEN:
				audit_log_format(ab,
						 "oflag=0x%x mode=%#ho mq_flags=0x%lx mq_maxmsg=%ld "
						 "mq_msgsize=%ld mq_curmsgs=%ld",
						 ctx->mq_open.oflag, ctx->mq_open.mode, ctx->mq_open.attr.mq_flags,
						 ctx->mq_open.attr.mq_maxmsg, ctx->mq_open.attr.mq_msgsize,
						 ctx->mq_open.attr.mq_curmsgs);
				break;
			case AUDIT_MQ_SENDRECV:
				audit_log_format(ab,
						 "mqdes=%d msg_len=%zd msg_prio=%u abs_timeout_sec=%ld "
						 "abs_timeout_nsec=%ld",
						 ctx->mq_sendrecv.mqdes, ctx->mq_sendrecv.msg_len,
						 ctx->mq_sendrecv.msg_prio, ctx->mq_sendrecv.abs_timeout.tv_sec,
						 ctx->mq_sendrecv.abs_timeout.tv_nsec);
				break;
			case AUDIT_MQ_NOTIFY:
				audit_log_format(ab, "mqdes=%d sigev_signo=%d", ctx->mq_notify.mqdes,
						 ctx->mq_notify.sigev_signo);
				break;
			case AUDIT_MQ_GETSETATTR:
				audit_log_format(ab,
						 "mqdes=%d mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld "
						 "mq_curmsgs=%ld ",
						 ctx->mq_getsetattr.mqdes, ctx->mq_getsetattr.mqstat.mq_flags,
						 ctx->mq_getsetattr.mqstat.mq_maxmsg,
						 ctx->mq_getsetattr.mqstat.mq_msgsize,
						 ctx->mq_getsetattr.mqstat.mq_curmsgs);
				break;
			}
			if (ab)
				audit_log_end(ab);
		}
	}
	if (ctx->fds[0] != -1) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_FD_PAIR);
		if (ab) {
			audit_log_format(ab, "fd0=%d fd1=%d", ctx->fds[0], ctx->fds[1]);
			audit_log_end(ab);
		}
	}
	if (ctx->sockaddr_len) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_SOCKADDR);
		if (ab) {
			audit_log_format(ab, "saddr=");
			audit_log_n_hex(ab, (const unsigned char *)ctx->sockaddr,
					(size_t)ctx->sockaddr_len);
			audit_log_end(ab);
		}
	}
	// The order is not that of sending: the newest block comes first and the very first target,
	// kept in the context, comes last.
	for (struct audit_aux_data_pids *axp = ctx->aux_pids; axp; axp = axp->next)
		for (int i = 0; i < axp->pid_count; i++)
			audit_log_pid(ctx, axp->target_pid[i], axp->target_auid[i], axp->target_uid[i],
				      axp->target_sessionid[i], axp->target_comm[i]);
	if (ctx->target_pid)
		audit_log_pid(ctx, ctx->target_pid, ctx->target_auid, ctx->target_uid,
			      ctx->target_sessionid, ctx->target_comm);
	if (ctx->pwd.dentry && ctx->pwd.mnt) {
		ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_CWD);
		if (ab) {
			audit_log_d_path(ab, " cwd=", &ctx->pwd);
			audit_log_end(ab);
		}
	}
	// Counts the items shown, so the numbers have no gaps where hidden ones were skipped.
	i = 0;
	list_for_each_entry(n, &ctx->names_list, list) {
		if (n->hidden)
			continue;
		audit_log_name(ctx, n, NULL, i++);
	}
	audit_log_proctitle(tsk, ctx);
	// An empty record that marks the end of the event; it has to stay last so that a reader knows
	// the call is complete.
	ab = audit_log_start(ctx, GFP_KERNEL, AUDIT_EOE);
	if (ab)
		audit_log_end(ab);
}

// ---- login identity ----

static int audit_set_loginuid_perm(kuid_t loginuid)
{
	// A task that never logged in may do so once without privilege.
	if (!uid_valid(current->loginuid))
		return 0;
	// Tested before the capability, so with this feature on not even a privileged task can change
	// an identity once set.
	if (is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE))
		return -EPERM;
	if (!capable(CAP_AUDIT_CONTROL))
		return -EPERM;
	// With this feature a privileged task may clear its identity but not switch directly to
	// another.
	if (is_audit_feature_set(AUDIT_FEATURE_ONLY_UNSET_LOGINUID) && uid_valid(loginuid))
		return -EPERM;
	return 0;
}

// Logs refused attempts as well. res= is the inverse of rc, so 1 stands for success.
static void audit_log_set_loginuid(kuid_t koldloginuid, kuid_t kloginuid, unsigned int oldsessionid,
				   unsigned int sessionid, int rc)
{
	struct audit_buffer *ab;

	if (!audit_enabled)
		return;
	ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_LOGIN);
	if (!ab)
		return;
	audit_log_format(ab, "pid=%d uid=%u", pid_nr(task_pid(current)),
			 from_kuid(&init_user_ns, current_uid()));
	audit_log_task_context(ab);
	audit_log_format(ab, " old-auid=%u auid=%u old-ses=%u ses=%u res=%d",
			 from_kuid(&init_user_ns, koldloginuid), from_kuid(&init_user_ns, kloginuid),
			 oldsessionid, sessionid, !rc);
	audit_log_end(ab);
}

// Changes the identity of the current task only. The old values are saved up front because the
// record needs them after they have been overwritten.
int audit_set_loginuid(kuid_t loginuid)
{
	struct task_struct *task = current;
	unsigned int oldsessionid = task->sessionid, sessionid = ~0u;
	kuid_t oldloginuid = task->loginuid;
	int rc = audit_set_loginuid_perm(loginuid);

	if (rc)
		goto out;
	// Every valid login gets a new session number, even for the same uid. Clearing the identity
	// leaves ~0, the value for no session, and a refused attempt uses up no number.
	if (uid_valid(loginuid))
		sessionid = (unsigned int)atomic_inc_return(&session_id);
	task->sessionid = sessionid;
	task->loginuid = loginuid;
out:
	audit_log_set_loginuid(oldloginuid, loginuid, oldsessionid, sessionid, rc);
	return rc;
}
}
