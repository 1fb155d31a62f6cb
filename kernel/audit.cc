// The audit core: global settings, the per-namespace audit netlink socket and its control
// messages, the delivery thread kauditd with its backlog and hold queues, and the failure
// policy (lost records, rate limit, panic mode).
#define pr_fmt(fmt) "audit: " fmt
#include "audit.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/tty_audit.h>
#include <norvo/panic.h>
#include <norvo/init.h>
#include <norvo/sched.h>
#include <norvo/sched/signal.h>
#include <norvo/cred.h>
#include <norvo/capability.h>
#include <norvo/kthread.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include <norvo/pid.h>
#include <norvo/pid_namespace.h>
#include <norvo/user_namespace.h>
#include <norvo/netlink.h>
#include <norvo/netdevice.h>
#include <norvo/kstrtox.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <asm/atomic.h>

extern "C" {

// 0 is off, 1 is on, and 2 is on with the settings locked: audit_do_config_change and
// audit_rule_msg then refuse with -EPERM.
u32 audit_enabled;
EXPORT_SYMBOL_GPL(audit_enabled);
u32 audit_ever_enabled;
u32 audit_default;
// -1 after audit=0 on the command line, which makes audit_init do nothing; 1 once audit_init has
// set everything up.
int audit_initialized;
u32 audit_failure = AUDIT_FAIL_PRINTK;
// Nonzero while a daemon is registered. It chooses between netlink delivery and the kernel log,
// while audit_nlk_portid and audit_sock say where kauditd sends.
int audit_pid;
static u32 audit_nlk_portid;
static struct sock *audit_sock;
u32 audit_rate_limit;
u32 audit_backlog_limit = 64;
// 60 s at 250 Hz.
#define AUDIT_BACKLOG_WAIT_TIME 15000
#define AUDIT_BACKLOG_WAIT_TIME_MAX 150000
u32 audit_backlog_wait_time_master = AUDIT_BACKLOG_WAIT_TIME;
u32 audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME;
static atomic_t audit_lost = ATOMIC_INIT(0);
pid_t audit_sig_pid = -1;
kuid_t audit_sig_uid = INVALID_UID;
u32 audit_sig_sid;

static struct audit_features af = {
	.vers = AUDIT_FEATURE_VERSION,
	.mask = ~0u,
	.features = 0,
	.lock = 0,
};

// Indexed by feature number in audit_log_feature_change, so every feature up to AUDIT_LAST_FEATURE
// needs a name here.
static const char *const audit_feature_names[2] = {
	"only_unset_loginuid",
	"loginuid_immutable",
};

// The finished records kauditd delivers, and those kept while no daemon can take them.
struct sk_buff_head audit_skb_queue;
static struct sk_buff_head audit_skb_hold_queue;
static struct task_struct *kauditd_task;
static DECLARE_WAIT_QUEUE_HEAD(kauditd_wait);
DECLARE_WAIT_QUEUE_HEAD(audit_backlog_wait);
// Serialises control messages; reply threads take it once so a reply follows its request.
DEFINE_MUTEX(audit_cmd_mutex);

// Filled in by register_pernet_subsys; net_generic uses it to find the struct audit_net of a
// namespace.
static int audit_net_id;
struct audit_net {
	struct sock *nlsk;
};

bool is_audit_feature_set(int i)
{
	return af.features & AUDIT_FEATURE_TO_MASK(i);
}

// ---- failure policy ----

void audit_panic(const char *message)
{
	switch (audit_failure) {
	case AUDIT_FAIL_SILENT:
		break;
	case AUDIT_FAIL_PRINTK:
		if (printk_ratelimit())
			pr_err("%s\n", message);
		break;
	case AUDIT_FAIL_PANIC:
		// Stopping the system only makes sense while a daemon is there to miss the record.
		if (audit_pid)
			panic("audit: %s\n", message);
		break;
	}
}

// Each loss is counted, even when its report is suppressed. A suppressed report also skips
// audit_panic, which is why the throttle does not apply in panic mode. With a rate limit of 0 only
// printk_ratelimit restrains the summary line.
void audit_log_lost(const char *message)
{
	static unsigned long last_msg;
	static DEFINE_SPINLOCK(lock);
	unsigned long flags;
	unsigned long now;
	bool print = true;

	atomic_inc(&audit_lost);
	if (audit_failure != AUDIT_FAIL_PANIC && audit_rate_limit) {
		// One report a second at most.
		spin_lock_irqsave(&lock, flags);
		now = jiffies;
		// The unsigned difference stays right when jiffies wraps. At 250 Hz, with the last report
		// at 1000, a loss at 1250 is silent and one at 1251 is reported.
		if (now - last_msg > HZ)
			last_msg = now;
		else
			print = false;
		spin_unlock_irqrestore(&lock, flags);
	}
	if (!print)
		return;
	if (printk_ratelimit())
		pr_warn("audit_lost=%u audit_rate_limit=%u audit_backlog_limit=%u\n",
			(unsigned int)atomic_read(&audit_lost), audit_rate_limit,
			audit_backlog_limit);
	audit_panic(message);
}

// ---- configuration changes ----

void audit_log_config_change(const char *name, u32 new_val, u32 old_val, int allowed)
{
	struct audit_buffer *ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_CONFIG_CHANGE);

	if (!ab)
		return;
	audit_log_format(ab, "%s=%u old=%u", name, new_val, old_val);
	audit_log_session_info(ab);
	// A failure to add the context only changes the res printed in the record. The caller has
	// already decided whether the change goes ahead.
	if (audit_log_task_context(ab))
		allowed = 0;
	audit_log_format(ab, " res=%d", allowed);
	audit_log_end(ab);
}

// IPsec formats its records only while someone is listening.
static void audit_ipsec_sink(int type, const char *text)
{
	// The text goes through "%s" so that a percent sign in it is not taken as a format.
	audit_log(current->audit_context, GFP_ATOMIC, type, "%s", text);
}

// Has to run after every write to audit_enabled, or IPsec would keep a sink that no longer matches
// the setting.
static void audit_enabled_changed(void)
{
	WRITE_ONCE(xfrm_audit_sink, audit_enabled ? audit_ipsec_sink : NULL);
}

// Logs before it writes, while *to_change still holds the old value. The test uses the state
// before the change: turning auditing off (1 to 0) leaves a record, turning it on (0 to 1) does
// not. At 2 the attempt is logged with res=0 and refused.
static int audit_do_config_change(const char *name, u32 *to_change, u32 new_val)
{
	int allow_changes = audit_enabled != 2;

	if (audit_enabled)
		audit_log_config_change(name, new_val, *to_change, allow_changes);
	if (!allow_changes)
		return -EPERM;
	*to_change = new_val;
	return 0;
}

// ---- delivery ----

static void audit_hold_skb(struct sk_buff *skb)
{
	// Takes over the caller's reference: the record is either queued or freed. A backlog limit of
	// 0 means no limit; with 64, a record arriving when 64 are held is freed. Nothing is held
	// unless auditing was enabled at boot.
	if (audit_default &&
	    (!audit_backlog_limit || skb_queue_len(&audit_skb_hold_queue) < audit_backlog_limit))
		skb_queue_tail(&audit_skb_hold_queue, skb);
	else
		kfree_skb(skb);
}

// Without a daemon the kernel log takes the record; it is held for a daemon still to come.
static void audit_printk_skb(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = audit_nlmsg(skb);
	char *data = (char *)nlmsg_data(nlh);

	// An end-of-event marker has no text worth printing, but it is still held so that a later
	// daemon receives the complete event.
	if (nlh->nlmsg_type != AUDIT_EOE) {
		if (printk_ratelimit())
			pr_notice("type=%d %s\n", nlh->nlmsg_type, data);
		else
			audit_log_lost("printk limit exceeded");
	}
	audit_hold_skb(skb);
}

static void kauditd_send_skb(struct sk_buff *skb)
{
	int err;

	// netlink_unicast consumes one reference whether or not it succeeds. The extra one keeps the
	// record alive so that it can be held after a failure; on success it is dropped below.
	skb_get(skb);
	err = netlink_unicast(audit_sock, skb, audit_nlk_portid, 0);
	if (err >= 0) {
		consume_skb(skb);
		return;
	}
	// Nobody is listening on the port any more. Clearing audit_pid sends later records to the
	// kernel log and ends the loop in flush_hold_queue.
	if (err == -ECONNREFUSED) {
		if (audit_pid) {
			pr_err("*NO* daemon at audit_pid=%d\n", audit_pid);
			audit_log_lost("auditd disappeared");
			audit_pid = 0;
			audit_sock = NULL;
		}
	} else {
		// The send blocks without a time limit, so this is a failure of the socket layer
		// itself: the record is counted as lost and kept like any undelivered one.
		audit_log_lost("auditd send failed");
	}
	audit_hold_skb(skb);
}

static void flush_hold_queue(void)
{
	struct sk_buff *skb;

	if (!audit_default || !audit_pid)
		return;
	// audit_pid is tested before each dequeue because a refused send clears it and puts the record
	// back through audit_hold_skb. Without the test the loop would take that same record again.
	while (audit_pid && (skb = skb_dequeue(&audit_skb_hold_queue)))
		kauditd_send_skb(skb);
	// A record taken just as the daemon went is dropped rather than held again in a loop.
}

static int kauditd_thread(void *)
{
	while (!kthread_should_stop()) {
		struct sk_buff *skb;

		// Runs before each new record is taken, so held records, which are older, reach the daemon
		// first.
		flush_hold_queue();
		skb = skb_dequeue(&audit_skb_queue);
		if (skb) {
			// Lets tasks waiting on the backlog go on once the queue is down to the limit. With a
			// limit of 64, going from 66 to 65 wakes nobody and going from 65 to 64 does.
			if (skb_queue_len(&audit_skb_queue) <= audit_backlog_limit)
				wake_up(&audit_backlog_wait);
			// Tested again here because the daemon may have gone since audit_deliver_skb queued
			// the record.
			if (audit_pid)
				kauditd_send_skb(skb);
			else
				audit_printk_skb(skb);
			continue;
		}
		cond_resched();
		// Reached only with the queue found empty, since each delivered record loops back first.
		// The condition is checked again around going to sleep, so a record queued in between is
		// not missed.
		wait_event_interruptible(kauditd_wait, skb_queue_len(&audit_skb_queue) ||
							       kthread_should_stop());
	}
	return 0;
}

// Hands a finished record to its reader: the daemon through kauditd, else the kernel log.
void audit_deliver_skb(struct sk_buff *skb)
{
	// The caller gives up its reference. Without a daemon the record is printed and held in the
	// caller's own context, bypassing audit_skb_queue and kauditd.
	if (audit_pid) {
		skb_queue_tail(&audit_skb_queue, skb);
		wake_up_interruptible(&kauditd_wait);
	} else {
		audit_printk_skb(skb);
	}
}

struct sock *audit_readlog_sock(void)
{
	// This is the socket of the initial network namespace, whichever namespace the caller is in.
	struct audit_net *aunet = (struct audit_net *)net_generic(&init_net, audit_net_id);

	return aunet ? aunet->nlsk : NULL;
}

unsigned int audit_backlog_len(void)
{
	return skb_queue_len(&audit_skb_queue);
}

// ---- replies ----

struct audit_reply {
	u32 portid;
	struct net *net;
	struct sk_buff *skb;
};

struct audit_reply_list {
	u32 portid;
	struct net *net;
	struct sk_buff_head q;
};

// The payload is copied, so callers may pass a structure on their stack or free it afterwards.
// With done set the type is replaced by NLMSG_DONE, which ends a multi-part answer. A size of 0
// allows a NULL payload.
struct sk_buff *audit_make_reply(u32 portid, int seq, int type, int done, int multi,
				 const void *payload, int size)
{
	struct sk_buff *skb;
	struct nlmsghdr *nlh;
	int flags = multi ? NLM_F_MULTI : 0;
	int t = done ? NLMSG_DONE : type;

	skb = nlmsg_new((size_t)size, GFP_KERNEL);
	if (!skb)
		return NULL;
	nlh = nlmsg_put(skb, portid, (u32)seq, t, size, flags);
	if (!nlh) {
		kfree_skb(skb);
		return NULL;
	}
	if (size)
		memcpy(nlmsg_data(nlh), payload, (size_t)size);
	return skb;
}

static struct sock *audit_net_sock(struct net *net)
{
	struct audit_net *aunet = (struct audit_net *)net_generic(net, audit_net_id);

	return aunet ? aunet->nlsk : NULL;
}

static int audit_send_reply_thread(void *arg)
{
	struct audit_reply *reply = (struct audit_reply *)arg;
	struct sock *sk = audit_net_sock(reply->net);

	// The request and its acknowledgement leave first.
	mutex_lock(&audit_cmd_mutex);
	// Nothing is protected here: taking the mutex only waits for the control message in progress.
	// Keeping it during the send would stall audit_receive for as long as a slow receiver blocks
	// the unicast.
	mutex_unlock(&audit_cmd_mutex);
	// netlink_unicast consumes the message even when it fails, so it is freed here only when there
	// is no socket.
	if (sk)
		netlink_unicast(sk, reply->skb, reply->portid, 0);
	else
		kfree_skb(reply->skb);
	put_net(reply->net);
	kfree(reply);
	return 0;
}

void audit_send_reply(struct sk_buff *request, int seq, int type, int done, int multi,
		      const void *payload, int size)
{
	u32 portid = NETLINK_CB(request).portid;
	struct net *net = sock_net(NETLINK_CB(request).sk);
	struct audit_reply *reply = (struct audit_reply *)kmalloc(sizeof(*reply), GFP_KERNEL);
	struct task_struct *tsk;

	if (!reply)
		return;
	reply->skb = audit_make_reply(portid, seq, type, done, multi, payload, size);
	if (!reply->skb) {
		kfree(reply);
		return;
	}
	// The reference keeps the namespace, and with it the socket, from being torn down before the
	// thread has sent the reply.
	reply->net = get_net(net);
	reply->portid = portid;
	tsk = kthread_run(audit_send_reply_thread, reply, "audit_send_reply");
	// From here the thread owns reply and may already have freed it, so it must not be touched.
	// Only when the thread could not be started is everything undone below. The requester is not
	// told of a failure.
	if (!IS_ERR(tsk))
		return;
	kfree_skb(reply->skb);
	put_net(reply->net);
	kfree(reply);
}

static int audit_send_list_thread(void *arg)
{
	struct audit_reply_list *dest = (struct audit_reply_list *)arg;
	struct sock *sk = audit_net_sock(dest->net);
	struct sk_buff *skb;

	mutex_lock(&audit_cmd_mutex);
	mutex_unlock(&audit_cmd_mutex);
	// The unlocked dequeue is enough because the list was handed over complete and this thread is
	// its only user.
	while ((skb = __skb_dequeue(&dest->q))) {
		if (sk)
			netlink_unicast(sk, skb, dest->portid, 0);
		else
			kfree_skb(skb);
	}
	put_net(dest->net);
	kfree(dest);
	return 0;
}

// The caller fills the queue and then passes the list to audit_send_list, or gives it up with
// audit_reply_list_free. The list holds a reference to the requester's network namespace until
// then.
struct audit_reply_list *audit_reply_list_new(struct sk_buff *request)
{
	struct audit_reply_list *dest =
		(struct audit_reply_list *)kmalloc(sizeof(*dest), GFP_KERNEL);

	if (!dest)
		return NULL;
	dest->portid = NETLINK_CB(request).portid;
	dest->net = get_net(sock_net(NETLINK_CB(request).sk));
	skb_queue_head_init(&dest->q);
	return dest;
}

struct sk_buff_head *audit_reply_list_queue(struct audit_reply_list *dest)
{
	return &dest->q;
}

u32 audit_reply_list_portid(struct audit_reply_list *dest)
{
	return dest->portid;
}

void audit_reply_list_free(struct audit_reply_list *dest)
{
	skb_queue_purge(&dest->q);
	put_net(dest->net);
	kfree(dest);
}

// Sends the prepared messages in order once the request is handled; the list is consumed.
int audit_send_list(struct audit_reply_list *dest)
{
	struct task_struct *tsk = kthread_run(audit_send_list_thread, dest, "audit_send_list");

	// The list is freed on this path too, so the caller must not use or free it whatever is
	// returned.
	if (IS_ERR(tsk)) {
		audit_reply_list_free(dest);
		return (int)PTR_ERR(tsk);
	}
	return 0;
}

// ---- control messages ----

enum audit_perm { AUDIT_PERM_NONE, AUDIT_PERM_CONTROL, AUDIT_PERM_WRITE };

static bool audit_is_user_type(u16 type)
{
	return type == AUDIT_USER || (type >= AUDIT_FIRST_USER_MSG && type <= AUDIT_LAST_USER_MSG) ||
	       (type >= AUDIT_FIRST_USER_MSG2 && type <= AUDIT_LAST_USER_MSG2);
}

// 0, or the refusal of the type for the sender.
static int audit_netlink_ok(struct sk_buff *skb, u16 msg_type)
{
	enum audit_perm perm = AUDIT_PERM_NONE;

	// Outside the initial user namespace the sender gets the error of a port with no listener, as
	// if there were no audit service.
	if (current_user_ns() != &init_user_ns)
		return -ECONNREFUSED;
	switch (msg_type) {
	case AUDIT_LIST:
	case AUDIT_ADD:
	case AUDIT_DEL:
		return -EOPNOTSUPP;
	case AUDIT_GET:
	case AUDIT_SET:
	case AUDIT_GET_FEATURE:
	case AUDIT_SET_FEATURE:
	case AUDIT_LIST_RULES:
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
	case AUDIT_SIGNAL_INFO:
	case AUDIT_TTY_GET:
	case AUDIT_TTY_SET:
	case AUDIT_TRIM:
	case AUDIT_MAKE_EQUIV:
		perm = AUDIT_PERM_CONTROL;
		break;
	default:
		if (!audit_is_user_type(msg_type))
			return -EINVAL;
		perm = AUDIT_PERM_WRITE;
		break;
	}
	// Control messages need the initial pid namespace as well as CAP_AUDIT_CONTROL, whereas user
	// records may come from any pid namespace with CAP_AUDIT_WRITE.
	if (perm == AUDIT_PERM_CONTROL) {
		if (task_active_pid_ns(current) != &init_pid_ns)
			return -EPERM;
		if (!netlink_capable(skb, CAP_AUDIT_CONTROL))
			return -EPERM;
	} else if (!netlink_capable(skb, CAP_AUDIT_WRITE)) {
		return -EPERM;
	}
	return 0;
}

// The record user-initiated changes and user records begin with.
static void audit_log_common_recv_msg(struct audit_buffer **ab, u16 msg_type)
{
	pid_t pid = task_tgid_nr_ns(current, &init_pid_ns);

	if (!audit_enabled && msg_type != AUDIT_USER_AVC) {
		*ab = NULL;
		return;
	}
	*ab = audit_log_start(NULL, GFP_KERNEL, msg_type);
	if (!*ab)
		return;
	audit_log_format(*ab, "pid=%d uid=%u", pid, from_kuid(&init_user_ns, current_uid()));
	audit_log_session_info(*ab);
	audit_log_task_context(*ab);
}

static int audit_get_status(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct audit_status s;

	// Clears the whole structure so that fields not set below, such as mask, and any padding go
	// out as 0 instead of old stack contents.
	memset(&s, 0, sizeof(s));
	s.enabled = audit_enabled;
	s.failure = audit_failure;
	s.pid = (u32)audit_pid;
	s.rate_limit = audit_rate_limit;
	s.backlog_limit = audit_backlog_limit;
	s.lost = (u32)atomic_read(&audit_lost);
	s.backlog = skb_queue_len(&audit_skb_queue);
	s.feature_bitmap = AUDIT_FEATURE_BITMAP_ALL;
	s.backlog_wait_time = audit_backlog_wait_time_master;
	audit_send_reply(skb, (int)nlh->nlmsg_seq, AUDIT_GET, 0, 0, &s, sizeof(s));
	return 0;
}

// Applies the fields chosen by mask one after another; an error leaves the earlier ones in force.
// The order matters: a message that sets enabled to 2 and also gives a rate limit locks the
// settings first and then gets -EPERM for the rate limit.
static int audit_set_status(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct audit_status s;
	int len = nlmsg_len(nlh);
	int err;

	memset(&s, 0, sizeof(s));
	// A sender may use a shorter structure. The fields it lacks read as 0, and bytes beyond the
	// structure are ignored.
	memcpy(&s, nlmsg_data(nlh), (size_t)min_t(int, len, (int)sizeof(s)));
	if (s.mask & AUDIT_STATUS_ENABLED) {
		if (s.enabled > 2)
			return -EINVAL;
		err = audit_do_config_change("audit_enabled", &audit_enabled, s.enabled);
		if (err < 0)
			return err;
		if (s.enabled)
			audit_ever_enabled = 1;
		audit_enabled_changed();
	}
	if (s.mask & AUDIT_STATUS_FAILURE) {
		if (s.failure > AUDIT_FAIL_PANIC)
			return -EINVAL;
		err = audit_do_config_change("audit_failure", &audit_failure, s.failure);
		if (err < 0)
			return err;
	}
	if (s.mask & AUDIT_STATUS_PID) {
		int new_pid = (int)s.pid;
		pid_t requesting_pid = task_tgid_vnr(current);

		// Only the registered daemon may clear the registration. Control messages come from the
		// initial pid namespace alone, so the pid compared here is the global one.
		if (!new_pid && requesting_pid != audit_pid)
			return -EACCES;
		// Does not go through audit_do_config_change, so a daemon can still register or leave
		// while audit_enabled is 2.
		if (audit_enabled)
			audit_log_config_change("audit_pid", (u32)new_pid, (u32)audit_pid, 1);
		audit_pid = new_pid;
		// Records go to the port that sent this message, not to one derived from new_pid, so the
		// daemon has to register over the socket it reads from.
		audit_nlk_portid = NETLINK_CB(skb).portid;
		audit_sock = audit_net_sock(sock_net(NETLINK_CB(skb).sk));
		if (new_pid)
			wake_up_interruptible(&kauditd_wait);
	}
	if (s.mask & AUDIT_STATUS_RATE_LIMIT) {
		err = audit_do_config_change("audit_rate_limit", &audit_rate_limit, s.rate_limit);
		if (err < 0)
			return err;
	}
	if (s.mask & AUDIT_STATUS_BACKLOG_LIMIT) {
		err = audit_do_config_change("audit_backlog_limit", &audit_backlog_limit,
					     s.backlog_limit);
		if (err < 0)
			return err;
	}
	if (s.mask & AUDIT_STATUS_BACKLOG_WAIT_TIME) {
		// The field lies past the end of a shorter payload: it was never sent.
		if (len < (int)sizeof(s))
			return -EINVAL;
		if (s.backlog_wait_time > AUDIT_BACKLOG_WAIT_TIME_MAX)
			return -EINVAL;
		err = audit_do_config_change("audit_backlog_wait_time",
					     &audit_backlog_wait_time_master, s.backlog_wait_time);
		if (err < 0)
			return err;
	}
	return 0;
}

static void audit_log_feature_change(int which, u32 old_feature, u32 new_feature, u32 old_lock,
				     u32 new_lock, int res)
{
	struct audit_buffer *ab;

	if (audit_enabled == 0)
		return;
	ab = audit_log_start(NULL, GFP_KERNEL, AUDIT_FEATURE_CHANGE);
	if (!ab)
		return;
	audit_log_task_info(ab, current);
	// The double negation turns an isolated mask bit into 0 or 1: a bit of value 2 prints as 1.
	audit_log_format(ab, " feature=%s old=%u new=%u old_lock=%u new_lock=%u res=%d",
			 audit_feature_names[which], !!old_feature, !!new_feature, !!old_lock,
			 !!new_lock, res);
	audit_log_end(ab);
}

static int audit_set_feature(struct nlmsghdr *nlh)
{
	struct audit_features uaf;
	int i;

	// A shorter request would have its mask and lock read from beyond its end.
	if (nlmsg_len(nlh) < (int)sizeof(uaf))
		return -EINVAL;
	memcpy(&uaf, nlmsg_data(nlh), sizeof(uaf));

	// Nothing changes unless every touched feature may.
	for (i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		u32 feature = AUDIT_FEATURE_TO_MASK(i);
		u32 old_feature, new_feature, old_lock, new_lock;

		if (!(feature & uaf.mask))
			continue;
		old_feature = af.features & feature;
		new_feature = uaf.features & feature;
		new_lock = (uaf.lock | af.lock) & feature;
		old_lock = af.lock & feature;
		// A locked feature may still be named in a request if its value stays the same. With a
		// feature locked on, asking for on passes, while asking for off is logged with res=0 and
		// refuses the whole request.
		if (old_lock && new_feature != old_feature) {
			audit_log_feature_change(i, old_feature, new_feature, old_lock, new_lock, 0);
			return -EPERM;
		}
	}
	for (i = 0; i <= AUDIT_LAST_FEATURE; i++) {
		u32 feature = AUDIT_FEATURE_TO_MASK(i);
		u32 old_feature, new_feature, old_lock, new_lock;

		if (!(feature & uaf.mask))
			continue;
		old_feature = af.features & feature;
		new_feature = uaf.features & feature;
		old_lock = af.lock & feature;
		new_lock = (uaf.lock | af.lock) & feature;
		if (new_feature != old_feature)
			audit_log_feature_change(i, old_feature, new_feature, old_lock, new_lock, 1);
		if (new_feature)
			af.features |= feature;
		else
			af.features &= ~feature;
		// Locks only accumulate: a request with the lock bit clear leaves an existing lock in
		// place.
		af.lock |= new_lock;
	}
	return 0;
}

static int audit_get_feature(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct audit_features copy = af;

	audit_send_reply(skb, (int)nlh->nlmsg_seq, AUDIT_GET_FEATURE, 0, 0, &copy, sizeof(copy));
	return 0;
}

static int audit_user_record(struct sk_buff *skb, struct nlmsghdr *nlh, u16 msg_type)
{
	struct audit_buffer *ab;
	int len = nlmsg_len(nlh);
	const char *data = (const char *)nlmsg_data(nlh);
	int err;

	// The sender sees success although nothing is recorded, so programs need not know whether
	// auditing is on.
	if (!audit_enabled && msg_type != AUDIT_USER_AVC)
		return 0;
	err = audit_filter_user(msg_type);
	// Only 1 lets the record through. On 0 it is dropped without an error, and a negative result
	// goes back to the sender.
	if (err != 1)
		return err;
	if (msg_type == AUDIT_USER_TTY) {
		err = tty_audit_push_current();
		if (err)
			return err;
	}
	// Building the record may wait for the backlog.
	mutex_unlock(&audit_cmd_mutex);
	// Other control messages may be handled while the mutex is dropped, so settings tested above
	// may have changed by now.
	audit_log_common_recv_msg(&ab, msg_type);
	if (msg_type != AUDIT_USER_TTY) {
		// The text ends at its first 0 byte or the end of the payload, whichever is first.
		audit_log_format(ab, " msg='%.*s'", min_t(int, len, AUDIT_MESSAGE_TEXT_MAX),
				 data);
	} else {
		audit_log_format(ab, " data=");
		// Drops one terminating 0 byte so that it is not logged as data: "ls" sent with its
		// terminator has length 3 and is logged with length 2.
		if (len > 0 && data[len - 1] == '\0')
			len--;
		audit_log_n_untrustedstring(ab, data, (size_t)max(len, 0));
	}
	// The header carries the port of the sender, so a reader can tell who submitted the record.
	if (ab)
		audit_nlmsg(ab->skb)->nlmsg_pid = NETLINK_CB(skb).portid;
	audit_log_end(ab);
	// audit_receive still counts on holding the mutex when this returns, and unlocks it itself
	// after the last message.
	mutex_lock(&audit_cmd_mutex);
	return 0;
}

static int audit_rule_msg(struct sk_buff *skb, struct nlmsghdr *nlh, u16 msg_type)
{
	int len = nlmsg_len(nlh);

	// The fixed part of the rule has to be there in full before audit_rule_change is given the
	// payload.
	if (len < (int)AUDIT_RULE_DATA_SIZE)
		return -EINVAL;
	if (audit_enabled == 2) {
		struct audit_buffer *ab;

		audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
		audit_log_format(ab, " audit_enabled=%d res=0", audit_enabled);
		audit_log_end(ab);
		return -EPERM;
	}
	return audit_rule_change(msg_type, NETLINK_CB(skb).portid, (int)nlh->nlmsg_seq,
				 nlmsg_data(nlh), (size_t)len);
}

// The payload is two u32 lengths followed directly by the two paths. For "/old" and "/new" it is
// 4, 4 and 8 bytes of text, 16 bytes in all, of which msglen counts 8 once the lengths are
// skipped.
static int audit_make_equiv_msg(struct nlmsghdr *nlh)
{
	struct audit_buffer *ab;
	char *bufp = (char *)nlmsg_data(nlh);
	size_t msglen = (size_t)max(nlmsg_len(nlh), 0);
	char *old_path, *new_path;
	u32 sizes[2];
	int err;

	if (msglen < 2 * sizeof(u32))
		return -EINVAL;
	memcpy(sizes, bufp, sizeof(sizes));
	bufp += 2 * sizeof(u32);
	msglen -= 2 * sizeof(u32);
	old_path = audit_unpack_string(&bufp, &msglen, sizes[0]);
	if (IS_ERR(old_path))
		return (int)PTR_ERR(old_path);
	// The first call moved bufp and msglen past the old path, so the two strings must be unpacked
	// in this order.
	new_path = audit_unpack_string(&bufp, &msglen, sizes[1]);
	if (IS_ERR(new_path)) {
		kfree(old_path);
		return (int)PTR_ERR(new_path);
	}
	// The outcome is logged whether or not it succeeded, and the record quotes both paths, so they
	// are freed only after it ends.
	err = audit_tag_tree(old_path, new_path);
	audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
	audit_log_format(ab, " op=make_equiv old=");
	audit_log_untrustedstring(ab, old_path);
	audit_log_format(ab, " new=");
	audit_log_untrustedstring(ab, new_path);
	audit_log_format(ab, " res=%d", !err);
	audit_log_end(ab);
	kfree(old_path);
	kfree(new_path);
	return err;
}

static int audit_signal_info_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct audit_sig_info *sig_data;

	// No security module gives labels: a signaller never has a context to send.
	sig_data = (struct audit_sig_info *)kmalloc(sizeof(*sig_data), GFP_KERNEL);
	if (!sig_data)
		return -ENOMEM;
	// Before any signaller has been noted, the reply carries the initial values: pid -1 and the
	// invalid uid.
	sig_data->uid = from_kuid(&init_user_ns, audit_sig_uid);
	sig_data->pid = audit_sig_pid;
	audit_send_reply(skb, (int)nlh->nlmsg_seq, AUDIT_SIGNAL_INFO, 0, 0, sig_data,
			 sizeof(*sig_data));
	kfree(sig_data);
	return 0;
}

static int audit_tty_get_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct audit_tty_status s;
	struct task_struct *tsk = current;

	// The flags belong to the whole process and are shared by its threads; the lock makes the two
	// values a consistent pair.
	spin_lock(&tsk->sighand->siglock);
	s.enabled = tsk->signal->audit_tty;
	s.log_passwd = tsk->signal->audit_tty_log_passwd;
	spin_unlock(&tsk->sighand->siglock);
	audit_send_reply(skb, (int)nlh->nlmsg_seq, AUDIT_TTY_GET, 0, 0, &s, sizeof(s));
	return 0;
}

static int audit_tty_set_msg(struct nlmsghdr *nlh)
{
	struct audit_tty_status s, old;
	struct audit_buffer *ab;
	struct task_struct *tsk = current;
	bool valid;

	memset(&s, 0, sizeof(s));
	// Fields missing from a short message read as 0, so one that carries only enabled also
	// switches log_passwd off.
	memcpy(&s, nlmsg_data(nlh), (size_t)min_t(int, max(nlmsg_len(nlh), 0), (int)sizeof(s)));
	valid = s.enabled <= 1 && s.log_passwd <= 1;
	spin_lock(&tsk->sighand->siglock);
	old.enabled = tsk->signal->audit_tty;
	old.log_passwd = tsk->signal->audit_tty_log_passwd;
	// If either value is above 1, neither flag changes. The attempt is still recorded, with res=0,
	// before -EINVAL is returned.
	if (valid) {
		tsk->signal->audit_tty = s.enabled;
		tsk->signal->audit_tty_log_passwd = s.log_passwd;
	}
	spin_unlock(&tsk->sighand->siglock);

	audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
	audit_log_format(ab,
			 " op=tty_set old-enabled=%d new-enabled=%d old-log_passwd=%d new-log_passwd=%d res=%d",
			 old.enabled, s.enabled, old.log_passwd, s.log_passwd, valid);
	audit_log_end(ab);
	return valid ? 0 : -EINVAL;
}

static int kauditd_start(void)
{
	struct task_struct *tsk;

	// Started by the first permitted message. audit_cmd_mutex keeps two messages from starting two
	// threads, and after a failure kauditd_task is still NULL, so the next message tries again.
	if (kauditd_task)
		return 0;
	tsk = kthread_run(kauditd_thread, NULL, "kauditd");
	if (IS_ERR(tsk))
		return (int)PTR_ERR(tsk);
	kauditd_task = tsk;
	return 0;
}

// The caller must hold audit_cmd_mutex, which audit_user_record drops and takes again. The
// permission check comes first, so a refused sender cannot even cause kauditd to start.
int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	u16 msg_type = nlh->nlmsg_type;
	struct audit_buffer *ab;
	int err;

	err = audit_netlink_ok(skb, msg_type);
	if (err)
		return err;
	err = kauditd_start();
	if (err)
		return err;

	switch (msg_type) {
	case AUDIT_GET:
		err = audit_get_status(skb, nlh);
		break;
	case AUDIT_SET:
		err = audit_set_status(skb, nlh);
		break;
	case AUDIT_GET_FEATURE:
		err = audit_get_feature(skb, nlh);
		break;
	case AUDIT_SET_FEATURE:
		err = audit_set_feature(nlh);
		break;
	case AUDIT_ADD_RULE:
	case AUDIT_DEL_RULE:
		err = audit_rule_msg(skb, nlh, msg_type);
		break;
	case AUDIT_LIST_RULES:
		err = audit_list_rules_send(skb, (int)nlh->nlmsg_seq);
		break;
	case AUDIT_TRIM:
		audit_trim_trees();
		audit_log_common_recv_msg(&ab, AUDIT_CONFIG_CHANGE);
		audit_log_format(ab, " op=trim res=1");
		audit_log_end(ab);
		err = 0;
		break;
	case AUDIT_MAKE_EQUIV:
		err = audit_make_equiv_msg(nlh);
		break;
	case AUDIT_SIGNAL_INFO:
		err = audit_signal_info_msg(skb, nlh);
		break;
	case AUDIT_TTY_GET:
		err = audit_tty_get_msg(skb, nlh);
		break;
	case AUDIT_TTY_SET:
		err = audit_tty_set_msg(nlh);
		break;
	default:
		err = audit_user_record(skb, nlh, msg_type);
		break;
	}
	return err < 0 ? err : 0;
}

// One buffer may hold several messages, handled in turn. A failed one is acknowledged with its
// error and does not stop those after it; a successful one is acknowledged only if NLM_F_ACK asks
// for it.
static void audit_receive(struct sk_buff *skb)
{
	mutex_lock(&audit_cmd_mutex);
	while (skb->len >= NLMSG_HDRLEN) {
		struct nlmsghdr *nlh = audit_nlmsg(skb);
		u32 len = nlh->nlmsg_len;
		int err;

		// The length comes from the sender. One below the header size, such as 0, could keep the
		// loop on the same message forever, and one beyond the buffer would have the handlers read
		// past its end.
		if (len < sizeof(*nlh) || len > skb->len)
			break;
		err = audit_receive_msg(skb, nlh);
		if (err || (nlh->nlmsg_flags & NLM_F_ACK))
			netlink_ack(skb, nlh, err);
		// Messages start on 4-byte boundaries, but the last may lack its padding. With 18 bytes
		// left and a length of 18, the aligned 20 is cut back to 18, which empties the buffer and
		// ends the loop.
		len = NLMSG_ALIGN(len);
		if (len > skb->len)
			len = skb->len;
		skb_pull(skb, len);
	}
	mutex_unlock(&audit_cmd_mutex);
}

// Joining the read-log group is the only thing audit read permits.
static int audit_bind(struct net *, int)
{
	if (!capable(CAP_AUDIT_READ))
		return -EPERM;
	return 0;
}

static int audit_net_init(struct net *net)
{
	// NL_CFG_F_NONROOT_RECV opens the group to unprivileged sockets, which leaves the capability
	// check in audit_bind as the gate.
	struct netlink_kernel_cfg cfg = {
		.groups = AUDIT_NLGRP_READLOG,
		.flags = NL_CFG_F_NONROOT_RECV,
		.input = audit_receive,
		.bind = audit_bind,
	};
	struct audit_net *aunet = (struct audit_net *)net_generic(net, audit_net_id);

	aunet->nlsk = netlink_kernel_create(net, NETLINK_AUDIT, &cfg);
	if (!aunet->nlsk) {
		audit_panic("cannot initialize netlink socket in namespace");
		return -ENOMEM;
	}
	// Sends wait without limit for room in the receiver, so a slow daemon holds kauditd up instead
	// of losing records.
	aunet->nlsk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	return 0;
}

static void audit_net_exit(struct net *net)
{
	struct audit_net *aunet = (struct audit_net *)net_generic(net, audit_net_id);
	struct sock *sock = aunet->nlsk;

	// If the daemon registered through this namespace, it is forgotten before its socket goes, and
	// records turn to the kernel log.
	if (sock == audit_sock) {
		audit_pid = 0;
		audit_sock = NULL;
	}
	// The pointer is cleared first, then synchronize_net waits for readers that may still have
	// seen it, and only then is the socket released.
	aunet->nlsk = NULL;
	synchronize_net();
	netlink_kernel_release(sock);
}

static struct pernet_operations audit_net_ops = {
	.init = audit_net_init,
	.exit = audit_net_exit,
	.id = &audit_net_id,
	.size = sizeof(struct audit_net),
};

// ---- start-up ----

static int __init audit_init(void)
{
	if (audit_initialized == -1)
		return 0;
	pr_info("initializing netlink subsys (%s)\n", audit_default ? "enabled" : "disabled");
	// Both queues must be ready before the registration below, which creates the sockets of
	// existing namespaces and so lets control messages in.
	skb_queue_head_init(&audit_skb_queue);
	skb_queue_head_init(&audit_skb_hold_queue);
	if (register_pernet_subsys(&audit_net_ops) < 0)
		panic("audit: cannot initialize netlink socket\n");
	audit_enabled = audit_default;
	audit_ever_enabled |= !!audit_default;
	audit_enabled_changed();
	// The type filter runs for every record, the first included.
	audit_rules_init();
	audit_initialized = 1;
	audit_log(NULL, GFP_KERNEL, AUDIT_KERNEL, "initialized");
	return 0;
}
device_initcall(audit_init);

static int __init audit_enable(char *str)
{
	// Command line options are parsed before the initcalls, so audit_init sees the result. Any
	// nonzero number becomes 1, while text that is not a number, such as "off", parses as 0 and
	// disables auditing until reboot.
	audit_default = !!simple_strtol(str, NULL, 0);
	if (!audit_default)
		audit_initialized = -1;
	pr_info("%s\n", audit_default ? "enabled (after initialization)" : "disabled (until reboot)");
	return 1;
}
__setup("audit=", audit_enable);

static int __init audit_backlog_limit_set(char *str)
{
	u32 limit;

	pr_info("audit_backlog_limit: ");
	// The whole string has to be a number: "128k" is rejected and the limit stays at 64. Returning
	// 1 in both cases marks the option as handled.
	if (kstrtouint(str, 0, &limit)) {
		pr_cont("using default of %u, unable to parse %s\n", audit_backlog_limit, str);
		return 1;
	}
	audit_backlog_limit = limit;
	pr_cont("%d\n", audit_backlog_limit);
	return 1;
}
__setup("audit_backlog_limit=", audit_backlog_limit_set);
}
