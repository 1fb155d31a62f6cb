// Packet-filter logging back-ends: registered per family and kind by modules, bound per namespace
// and family, and the line buffer back-ends compose a log line in.
//
// The registry and the bindings are written under nf_log_mutex and read under RCU, so that
// nf_log_packet may run in softirq context.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>
#include <norvo/netfilter.h>

struct net;
struct sk_buff;
struct net_device;
struct module;

enum nf_log_type {
	NF_LOG_TYPE_LOG = 0,
	NF_LOG_TYPE_ULOG = 1,
	NF_LOG_TYPE_MAX
};

#define NF_LOG_PREFIXLEN 128
#define NFLOGGER_NAME_LEN 64

// What a rule asks of the back-end.
struct nf_loginfo {
	u8 type;
	union {
		struct {
			u8 level;
			u8 logflags;
		} log;
		struct {
			u32 copy_len;
			u16 group;
			u16 qthreshold;
		} ulog;
	} u;
};

typedef void nf_logfn(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		      const struct net_device *in, const struct net_device *out,
		      const struct nf_loginfo *li, const char *prefix);

struct nf_logger {
	const char *name;
	enum nf_log_type type;
	nf_logfn *logfn;
	struct module *me;
};

// One log line being composed; text stays below S_SIZE characters plus the NUL.
#define S_SIZE (1024 - (sizeof(unsigned int) + 1))

struct nf_log_buf {
	unsigned int count;
	char buf[S_SIZE + 1];
};

extern "C" {
// 0; -EINVAL for a family or kind outside the table; -EEXIST when the slot is taken (family 0:
// when any family's slot of the kind is taken, and then nothing is registered).
int nf_log_register(u8 pf, struct nf_logger *logger);
// Also unbinds the logger in every namespace; returns once no reader sees it.
void nf_log_unregister(struct nf_logger *logger);

void nf_log_set(struct net *net, u8 pf, const struct nf_logger *logger);
void nf_log_unset(struct net *net, const struct nf_logger *logger);
int nf_log_bind_pf(struct net *net, u8 pf, const struct nf_logger *logger);
void nf_log_unbind_pf(struct net *net, u8 pf);

void nf_logger_request_module(int pf, enum nf_log_type type);
int nf_logger_find_get(int pf, enum nf_log_type type);
void nf_logger_put(int pf, enum nf_log_type type);

// Hands the packet to the family's logger of the rule's kind (li given) or to the namespace's
// bound logger (li NULL), with the formatted prefix; nothing without a logger.
void nf_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		   const struct net_device *in, const struct net_device *out,
		   const struct nf_loginfo *li, const char *fmt, ...) __printf(8, 9);
// Always the namespace's bound logger, which gets no log information.
void nf_log_trace(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
		  const struct net_device *in, const struct net_device *out, const char *fmt, ...)
	__printf(7, 8);

// Never fails: without memory the caller waits for the one emergency buffer, with bottom
// halves disabled until nf_log_buf_close.
struct nf_log_buf *nf_log_buf_open(void);
// 0, or -1 when the text no longer fits (it is cut there).
int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...) __printf(2, 3);
// Prints the line to the kernel log and releases the buffer.
void nf_log_buf_close(struct nf_log_buf *m);
}
