// The audit core's internals shared by its files and their tests.
#pragma once
#include <norvo/audit.h>
#include <norvo/list.h>
#include <norvo/skbuff.h>
#include <norvo/wait.h>

// One record under construction: the netlink buffer its text grows in.
struct audit_buffer {
	struct list_head list; // on audit_freelist while spare
	struct sk_buff *skb; // header, then the text, always followed by a 0 byte
	struct audit_context *ctx; // the system call the record belongs to, or none
	gfp_t gfp_mask; // the writer's flags, for every growth
};

// Settings the rules and system-call code read.
extern "C" {
extern int audit_initialized; // 0 not yet, 1 initialised, -1 disabled until reboot
extern int audit_pid; // registered daemon's process id, 0 none
extern u32 audit_default;
extern u32 audit_rate_limit;
extern u32 audit_backlog_limit;
extern u32 audit_backlog_wait_time_master;
extern u32 audit_backlog_wait_time;
extern u32 audit_failure;
extern pid_t audit_sig_pid;
extern kuid_t audit_sig_uid;
extern u32 audit_sig_sid;

// The text of a record under construction (not terminated) and its length.
const char *audit_buffer_text(const struct audit_buffer *ab, size_t *len);
// Drops a record under construction without delivering it.
void audit_buffer_discard(struct audit_buffer *ab);

// Control-message parsing and dispatch, run for each message of a request buffer.
int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh);
// Replies to the requester through a thread that waits for the request's own processing.
void audit_send_reply(struct sk_buff *request, int seq, int type, int done, int multi,
		      const void *payload, int size);
struct sk_buff *audit_make_reply(u32 portid, int seq, int type, int done, int multi,
				 const void *payload, int size);
struct audit_reply_list;
void audit_log_config_change(const char *name, u32 new_val, u32 old_val, int allowed);

// Rules: filters by record type and for user records, and the rule messages.
bool audit_filter_type(int type);
int audit_filter_user(int type);
int audit_rule_change(int type, u32 portid, int seq, void *data, size_t datasz);
int audit_list_rules_send(struct sk_buff *request_skb, int seq);
void audit_rules_init(void);
}

// The longest user-record text a record carries.
#define AUDIT_MESSAGE_TEXT_MAX 8560
// The fixed part of a rule message.
#define AUDIT_RULE_DATA_SIZE 1040

static inline struct nlmsghdr *audit_nlmsg(const struct sk_buff *skb)
{
	return (struct nlmsghdr *)skb->data;
}

extern "C" {
extern struct sk_buff_head audit_skb_queue;
// A record whose text is complete: to kauditd for the daemon, else to the kernel log.
void audit_deliver_skb(struct sk_buff *skb);
// The initial namespace's socket, whose read-log group sees every record.
struct sock *audit_readlog_sock(void);
extern wait_queue_head_t audit_backlog_wait;

// Replies of several messages, sent in order after the request.
struct audit_reply_list *audit_reply_list_new(struct sk_buff *request);
struct sk_buff_head *audit_reply_list_queue(struct audit_reply_list *dest);
u32 audit_reply_list_portid(struct audit_reply_list *dest);
void audit_reply_list_free(struct audit_reply_list *dest);
int audit_send_list(struct audit_reply_list *dest);

// A counted string of a rule or request: a copy with a terminating 0, or an error pointer.
char *audit_unpack_string(char **bufp, size_t *remain, size_t len);
// Directory trees.
void audit_trim_trees(void);
int audit_tag_tree(char *old, char *newp);
}

static inline void audit_log_string(struct audit_buffer *ab, const char *s)
{
	audit_log_n_string(ab, s, __builtin_strlen(s));
}

struct timespec;
extern "C" {
// The time and serial of the system call ctx belongs to; false outside one.
int auditsc_get_stamp(struct audit_context *ctx, struct timespec *t, unsigned int *serial);
}
