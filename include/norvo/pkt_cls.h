// Traffic-control classification as user space sees it: action verdicts, the attributes of action
// and extended-match messages, and the fixed headers those messages carry.
//
// Every layout here crosses the user-kernel boundary.
#pragma once
#include <norvo/types.h>

// Verdicts of actions and classifiers. Some are also defined by the discipline header with the
// same values.
#define TC_ACT_UNSPEC (-1)
#define TC_ACT_OK 0
#define TC_ACT_RECLASSIFY 1
#define TC_ACT_SHOT 2
#define TC_ACT_PIPE 3
#define TC_ACT_STOLEN 4
#define TC_ACT_QUEUED 5
#define TC_ACT_REPEAT 6
#define TC_ACT_REDIRECT 7

// Bits of a packet's traffic-control verdict word (skb->tc_verd).
#define TC_MUNGED 0x1U
#define TC_OK2MUNGE 0x2U
// The classification verdict bits, 2 to 5: how often the packet has been reclassified.
#define TC_VERD_SHIFT 2
#define TC_VERD_MASK (0xFU << TC_VERD_SHIFT)
#define G_TC_VERD(v) (((v) & TC_VERD_MASK) >> TC_VERD_SHIFT)
#define SET_TC_VERD(v, n) (((v) & ~TC_VERD_MASK) | (((n) << TC_VERD_SHIFT) & TC_VERD_MASK))
// Classification is skipped once for a packet carrying this bit.
#define TC_NCLS 0x100U

// The reclassification count at which a packet is dropped.
#define MAX_REC_LOOP 4

// Action kinds are numbered by their modules; this type marks an old-style policer.
#define TCA_OLD_COMPAT 6

// Members of an action table are numbered 1..TCA_ACT_MAX_PRIO.
#define TCA_ACT_MAX_PRIO 32

// Attributes of one action.
enum {
	TCA_ACT_UNSPEC = 0,
	TCA_ACT_KIND = 1,
	TCA_ACT_OPTIONS = 2,
	TCA_ACT_INDEX = 3,
	TCA_ACT_STATS = 4,
};
#define TCA_ACT_MAX 4

// Attributes of an action message after its header.
enum {
	TCA_ROOT_UNSPEC = 0,
	TCA_ACT_TAB = 1,
};
#define TCAA_MAX 4

// The header of an action message.
struct tcamsg {
	unsigned char tca_family;
	unsigned char tca__pad1;
	unsigned short tca__pad2;
};
static_assert(sizeof(struct tcamsg) == 4);

#define TA_DATA(r) ((struct nlattr *)(((char *)(r)) + NLMSG_ALIGN(sizeof(struct tcamsg))))

// ---- extended matches ---------------------------------------------------------------------------

struct tcf_ematch_tree_hdr {
	u16 nmatches;
	u16 progid;
};
static_assert(sizeof(struct tcf_ematch_tree_hdr) == 4);

enum {
	TCA_EMATCH_TREE_UNSPEC = 0,
	TCA_EMATCH_TREE_HDR = 1,
	TCA_EMATCH_TREE_LIST = 2,
};
#define TCA_EMATCH_TREE_MAX 2

struct tcf_ematch_hdr {
	u16 matchid;
	u16 kind;
	u16 flags;
	u16 pad;
};
static_assert(sizeof(struct tcf_ematch_hdr) == 8);
static_assert(__builtin_offsetof(struct tcf_ematch_hdr, flags) == 4);

// Relation of a match to the next one, in the low two bits of its flags.
#define TCF_EM_REL_END 0
#define TCF_EM_REL_AND 1
#define TCF_EM_REL_OR 2
#define TCF_EM_REL_MASK 3
#define TCF_EM_REL_VALID(v) (((v) & TCF_EM_REL_MASK) != TCF_EM_REL_MASK)
#define TCF_EM_INVERT 0x4
#define TCF_EM_SIMPLE 0x8

// Kind 0 is the container.
#define TCF_EM_CONTAINER 0
