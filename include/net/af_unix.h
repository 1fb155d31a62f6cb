// Unix-domain sockets: the socket record, its shared address, the per-buffer control block and
// the interface between the socket code (af_unix.cc) and the collector of descriptors in flight
// (garbage.cc).
//
// A unix_sock begins with its generic sock, so that one pointer is both. Its peer, state, path
// and shutdown mask are guarded by `lock`; its `link`, `inflight` and `gc_flags` by
// unix_gc_lock; the name table by unix_table_lock.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/atomic.h>
#include <norvo/atomic-long.h>
#include <norvo/wait.h>
#include <norvo/path.h>
#include <norvo/uidgid.h>
#include <net/sock.h>
#include <net/scm.h>

extern "C" {

struct file;
struct pid;
struct sk_buff;

#define UNIX_PATH_MAX 108

struct sockaddr_un {
	u16 sun_family; // AF_UNIX
	char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(struct sockaddr_un) == 110);

// Name-table slots: 0..255 bound names, 256..511 unbound sockets.
#define UNIX_HASH_SIZE 256
#define UNIX_HASH_BITS 8
// The `hash` of an address bound to a file-system path: the table slot comes from the inode.
#define UNIX_HASH_FS UNIX_HASH_SIZE

struct unix_address {
	atomic_t refcnt;
	int len;
	unsigned int hash;
	struct sockaddr_un name[0];
};

struct unix_skb_parms {
	struct pid *pid;
	kuid_t uid;
	kgid_t gid;
	struct scm_fp_list *fp;
	u32 secid;
	u32 consumed;
};

#define UNIXCB(skb) (*(struct unix_skb_parms *)&((skb)->cb))

struct unix_sock {
	struct sock sk;
	struct unix_address *addr;
	struct path path;
	struct mutex readlock;
	struct sock *peer;
	struct list_head link;
	atomic_long_t inflight;
	spinlock_t lock;
	unsigned char recursion_level;
	unsigned long gc_flags;
#define UNIX_GC_CANDIDATE 0
#define UNIX_GC_MAYBE_CYCLE 1
	struct socket_wq peer_wq;
	// A small buffer this socket sent, read by the peer and handed back for the next write.
	struct sk_buff *spare;
	// Likewise the fragment blocks of big buffers, for the next writes of whole blocks: four, the
	// blocks of the two 64 KiB writes a writer usually has in flight when its reader frees them.
	// They count with what is in flight against the send buffer, and reclaim takes them back.
#define UNIX_SPARE_BLOCKS 4
	struct page *spare_block[UNIX_SPARE_BLOCKS];
};

static inline struct unix_sock *unix_sk(const struct sock *sk)
{
	return (struct unix_sock *)sk;
}

#define unix_state_lock(s) spin_lock(&unix_sk(s)->lock)
#define unix_state_unlock(s) spin_unlock(&unix_sk(s)->lock)

// The deepest nesting of sockets passed inside messages queued on one socket.
#define MAX_RECURSION_LEVEL 4

extern struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock_t unix_table_lock;

// af_unix.cc
struct sock *unix_peer_get(struct sock *s);
long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);

// unix_msg.cc. read(2) and write(2) of one buffer that fits a stream buffer's linear part reach a
// stream socket's message calls here, with the socket layer's message built in front of the
// family's step instead of a call away, and the bytes copied straight to or from the buffer;
// longer ones, whose buffers carry fragments, are the general message's.
#define UNIX_SKB_HEAD_MAX 3904
struct msghdr;
struct socket;
int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
ssize_t unix_stream_read(struct file *file, char __user *buf, size_t len);
ssize_t unix_stream_write(struct file *file, const char __user *buf, size_t len);
// The longer ones: the socket layer's message and cursor, with the stream calls' bodies inline.
ssize_t unix_stream_read_long(struct file *file, char __user *buf, size_t len);
ssize_t unix_stream_write_long(struct file *file, const char __user *buf, size_t len);

// garbage.cc
// Beyond this many references in flight a sender collects before it adds more.
#define UNIX_INFLIGHT_TRIGGER_GC 16000
extern unsigned int unix_tot_inflight;
extern bool unix_gc_in_progress;
extern spinlock_t unix_gc_lock;
struct sock *unix_get_socket(struct file *filp);
void unix_inflight(struct file *fp);
void unix_notinflight(struct file *fp);
void unix_gc(void);
void __wait_for_unix_gc(void);

// sysctl_net_unix.cc
struct net;
int unix_sysctl_register(struct net *net);
void unix_sysctl_unregister(struct net *net);

} // extern "C"
