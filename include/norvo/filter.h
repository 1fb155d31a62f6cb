// Classic packet-filter programs (net/core/filter.cc): the instruction format shared by socket
// filters and secure computing, the checker every program passes before it runs, and the
// converter into the internal form the eBPF interpreter runs (norvo/bpf.h).
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

struct sock_filter {
	u16 code;
	u8 jt;
	u8 jf;
	u32 k;
};
static_assert(sizeof(struct sock_filter) == 8);

struct sock_fprog {
	unsigned short len;
	struct sock_filter __user *filter;
};
static_assert(sizeof(struct sock_fprog) == 8);

#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16

// Instruction classes, sizes, modes, operations and sources (user ABI).
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_RET 0x06
#define BPF_MISC 0x07
#define BPF_SIZE(code) ((code) & 0x18)
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_MODE(code) ((code) & 0xe0)
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0
#define BPF_OP(code) ((code) & 0xf0)
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_MOD 0x90
#define BPF_XOR 0xa0
#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40
#define BPF_SRC(code) ((code) & 0x08)
#define BPF_K 0x00
#define BPF_X 0x08
#define BPF_RVAL(code) ((code) & 0x18)
#define BPF_A 0x10
#define BPF_MISCOP(code) ((code) & 0xf8)
#define BPF_TAX 0x00
#define BPF_TXA 0x80

// The ancillary area of absolute loads: packet metadata instead of packet data.
#define SKF_AD_OFF (-0x1000)
#define SKF_AD_PROTOCOL 0
#define SKF_AD_PKTTYPE 4
#define SKF_AD_IFINDEX 8
#define SKF_AD_NLATTR 12
#define SKF_AD_NLATTR_NEST 16
#define SKF_AD_MARK 20
#define SKF_AD_QUEUE 24
#define SKF_AD_HATYPE 28
#define SKF_AD_RXHASH 32
#define SKF_AD_CPU 36
#define SKF_AD_ALU_XOR_X 40
#define SKF_AD_VLAN_TAG 44
#define SKF_AD_VLAN_TAG_PRESENT 48
#define SKF_AD_PAY_OFFSET 52
#define SKF_AD_RANDOM 56
#define SKF_AD_VLAN_TPID 60
// Negative offsets of packet loads relative to the network and the link-layer header.
#define SKF_NET_OFF (-0x100000)
#define SKF_LL_OFF (-0x200000)

// A 32-bit load of the run's context record at offset k. System-call filters rewrite their loads
// to it after the checker has run, so that the converted program reads the record itself; the
// checker never accepts it from user space.
#define BPF_LDX_CTX_W (BPF_LDX | BPF_W | BPF_ABS)

struct bpf_insn;
struct bpf_prog;
struct sock_fprog_kern;
struct sock;
struct sk_buff;
struct sk_filter;

extern "C" {
// 0 when the program is safe to run: known opcodes, jumps inside the program, no constant
// division by zero, scratch words written before read on every path, a return at the end.
int bpf_check_classic(const struct sock_filter *filter, unsigned int flen);
// Converts a checked program to the internal form; with `new_prog` null only its length is
// computed into *new_len, else the program is written (its length must be that one).
int bpf_convert_filter(const struct sock_filter *prog, int len, struct bpf_insn *new_prog,
		       int *new_len);
// A program for kernel users from a kernel copy of a classic one: checked, converted, ready
// to run. No classic copy is kept.
int bpf_prog_create(struct bpf_prog **pfp, const struct sock_fprog_kern *fprog);
void bpf_prog_destroy(struct bpf_prog *fp);

// Socket filters. Attach, detach and read back run with the sock owned
// by the caller; running the filter needs no lock of the caller's.
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_attach_bpf(u32 ufd, struct sock *sk);
int sk_detach_filter(struct sock *sk);
int sk_get_filter(struct sock *sk, struct sock_filter __user *ubuf, unsigned int len);
// 0 when the attached filter takes the packet, trimmed to what it kept but never below `cap`
// bytes; -EPERM when it drops it, -ENOMEM for an emergency-reserve buffer on a sock that does
// not serve reclaim, or the trim's error.
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);
int sk_filter(struct sock *sk, struct sk_buff *skb);
// The sock pays for a filter out of its option memory: false when that would reach
// sysctl_optmem_max. Uncharging drops the reference that charging took.
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);
}
