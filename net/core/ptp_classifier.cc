// The PTP classifier: one classic program, prepared once at start-up, that every caller runs on
// its own frames. Only event messages (those a clock stamps) are classified; general messages
// and everything else answer PTP_CLASS_NONE.
#include <norvo/ptp_classify.h>
#include <norvo/filter.h>
#include <norvo/bpf.h>
#include <norvo/skbuff.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>

static struct bpf_prog *ptp_insns;

unsigned int ptp_classify_raw(const struct sk_buff *skb)
{
	return BPF_PROG_RUN(ptp_insns, skb);
}
EXPORT_SYMBOL_GPL(ptp_classify_raw);

// Offsets count from the start of the Ethernet header; a VLAN tag moves everything after the
// outer type 4 bytes further. A fragment of IPv4 carries no UDP header to look at.
static const struct sock_filter ptp_filter[] = {
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 12 }, // Ethernet type
	{ BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 0x800 },
	{ BPF_JMP | BPF_JEQ | BPF_K, 13, 0, 0x86dd },
	{ BPF_JMP | BPF_JEQ | BPF_K, 20, 0, 0x88f7 },
	{ BPF_JMP | BPF_JEQ | BPF_K, 25, 54, 0x8100 },
	{ BPF_LD | BPF_B | BPF_ABS, 0, 0, 23 }, // IPv4 protocol
	{ BPF_JMP | BPF_JEQ | BPF_K, 0, 52, 17 }, // UDP
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 20 }, // flags and fragment offset
	{ BPF_JMP | BPF_JSET | BPF_K, 50, 0, 0x1fff }, // a fragment
	{ BPF_LDX | BPF_B | BPF_MSH, 0, 0, 14 }, // X = IPv4 header length
	{ BPF_LD | BPF_H | BPF_IND, 0, 0, 16 }, // UDP destination port
	{ BPF_JMP | BPF_JEQ | BPF_K, 0, 47, 319 }, // PTP event port
	{ BPF_LD | BPF_H | BPF_IND, 0, 0, 22 }, // first word of the PTP header
	{ BPF_ALU | BPF_AND | BPF_K, 0, 0, 15 }, // version
	{ BPF_ALU | BPF_OR | BPF_K, 0, 0, PTP_CLASS_IPV4 },
	{ BPF_RET | BPF_A, 0, 0, 0 },
	{ BPF_LD | BPF_B | BPF_ABS, 0, 0, 20 }, // IPv6 next header
	{ BPF_JMP | BPF_JEQ | BPF_K, 0, 41, 17 }, // UDP
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 56 }, // UDP destination port
	{ BPF_JMP | BPF_JEQ | BPF_K, 0, 39, 319 }, // PTP event port
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 62 }, // first word of the PTP header
	{ BPF_ALU | BPF_AND | BPF_K, 0, 0, 15 }, // version
	{ BPF_ALU | BPF_OR | BPF_K, 0, 0, PTP_CLASS_IPV6 },
	{ BPF_RET | BPF_A, 0, 0, 0 },
	{ BPF_LD | BPF_B | BPF_ABS, 0, 0, 14 }, // message type
	{ BPF_JMP | BPF_JSET | BPF_K, 33, 0, 8 }, // a general message
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 14 }, // first word of the PTP header
	{ BPF_ALU | BPF_AND | BPF_K, 0, 0, 15 }, // version
	{ BPF_ALU | BPF_OR | BPF_K, 0, 0, PTP_CLASS_L2 },
	{ BPF_RET | BPF_A, 0, 0, 0 },
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 16 }, // type inside the tag
	{ BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 0x800 },
	{ BPF_JMP | BPF_JEQ | BPF_K, 12, 0, 0x86dd },
	{ BPF_JMP | BPF_JEQ | BPF_K, 19, 25, 0x88f7 },
	{ BPF_LD | BPF_B | BPF_ABS, 0, 0, 27 }, // IPv4 protocol
	{ BPF_JMP | BPF_JEQ | BPF_K, 0, 23, 17 }, // UDP
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 24 }, // flags and fragment offset
	{ BPF_JMP | BPF_JSET | BPF_K, 21, 0, 0x1fff }, // a fragment
	{ BPF_LDX | BPF_B | BPF_MSH, 0, 0, 18 }, // X = IPv4 header length
	{ BPF_LD | BPF_H | BPF_IND, 0, 0, 20 }, // UDP destination port
	{ BPF_JMP | BPF_JEQ | BPF_K, 0, 18, 319 }, // PTP event port
	{ BPF_LD | BPF_H | BPF_IND, 0, 0, 26 }, // first word of the PTP header
	{ BPF_ALU | BPF_AND | BPF_K, 0, 0, 15 }, // version
	{ BPF_ALU | BPF_OR | BPF_K, 0, 0, PTP_CLASS_VLAN | PTP_CLASS_IPV4 },
	{ BPF_RET | BPF_A, 0, 0, 0 },
	{ BPF_LD | BPF_B | BPF_ABS, 0, 0, 24 }, // IPv6 next header
	{ BPF_JMP | BPF_JEQ | BPF_K, 0, 12, 17 }, // UDP
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 60 }, // UDP destination port
	{ BPF_JMP | BPF_JEQ | BPF_K, 0, 10, 319 }, // PTP event port
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 66 }, // first word of the PTP header
	{ BPF_ALU | BPF_AND | BPF_K, 0, 0, 15 }, // version
	{ BPF_ALU | BPF_OR | BPF_K, 0, 0, PTP_CLASS_VLAN | PTP_CLASS_IPV6 },
	{ BPF_RET | BPF_A, 0, 0, 0 },
	{ BPF_LD | BPF_B | BPF_ABS, 0, 0, 18 }, // message type
	{ BPF_JMP | BPF_JSET | BPF_K, 4, 0, 8 }, // a general message
	{ BPF_LD | BPF_H | BPF_ABS, 0, 0, 18 }, // first word of the PTP header
	{ BPF_ALU | BPF_AND | BPF_K, 0, 0, 15 }, // version
	{ BPF_ALU | BPF_OR | BPF_K, 0, 0, PTP_CLASS_VLAN | PTP_CLASS_L2 },
	{ BPF_RET | BPF_A, 0, 0, 0 },
	{ BPF_RET | BPF_K, 0, 0, PTP_CLASS_NONE },
};

void __init ptp_classifier_init(void)
{
	static const struct sock_fprog_kern ptp_prog = {
		ARRAY_SIZE(ptp_filter), (struct sock_filter *)ptp_filter,
	};

	BUG_ON(bpf_prog_create(&ptp_insns, &ptp_prog));
}
