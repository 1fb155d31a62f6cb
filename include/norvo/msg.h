// System V message queues: the records user space reads and writes, and the message a queue
// holds (also the message of the POSIX queues).
#pragma once
#include <norvo/ipc.h>
#include <norvo/list.h>

// Receive flags.
#define MSG_NOERROR 010000
#define MSG_EXCEPT 020000
#define MSG_COPY 040000

#define MSG_STAT 11
#define MSG_INFO 12

struct msgbuf {
	long mtype;
	char mtext[1];
};

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	unsigned long msg_stime;
	unsigned long __unused1;
	unsigned long msg_rtime;
	unsigned long __unused2;
	unsigned long msg_ctime;
	unsigned long __unused3;
	unsigned long msg_cbytes;
	unsigned long msg_qnum;
	unsigned long msg_qbytes;
	int msg_lspid;
	int msg_lrpid;
	unsigned long __unused4;
	unsigned long __unused5;
};
static_assert(sizeof(struct msqid64_ds) == 88);

struct msqid_ds {
	struct ipc_perm msg_perm;
	u32 msg_first;
	u32 msg_last;
	int msg_stime;
	int msg_rtime;
	int msg_ctime;
	unsigned long msg_lcbytes;
	unsigned long msg_lqbytes;
	unsigned short msg_cbytes;
	unsigned short msg_qnum;
	unsigned short msg_qbytes;
	unsigned short msg_lspid;
	unsigned short msg_lrpid;
};
static_assert(sizeof(struct msqid_ds) == 56);

struct msginfo {
	int msgpool;
	int msgmap;
	int msgmax;
	int msgmnb;
	int msgmni;
	int msgssz;
	int msgtql;
	unsigned short msgseg;
};
static_assert(sizeof(struct msginfo) == 32);

// One message: this header and the first part of the text share a page, further text goes in
// page-sized segments.
struct msg_msgseg;
struct msg_msg {
	struct list_head m_list;
	long m_type;
	size_t m_ts;
	struct msg_msgseg *next;
	void *security;
};

extern "C" {
struct msg_msg *load_msg(const void __user *src, size_t len);
int store_msg(void __user *dest, struct msg_msg *msg, size_t len);
struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst);
void free_msg(struct msg_msg *msg);
}
