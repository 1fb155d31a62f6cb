// Control messages of the socket level on their way through a send: the cookie that carries the
// sender's passed descriptors and credentials to the receiving family, and the helpers that fill
// it from a message and hand it back out on receive.
#pragma once
#include <norvo/types.h>
#include <norvo/uidgid.h>
#include <norvo/net.h>
#include <norvo/socket.h>

struct pid;
struct file;
struct cred;

// The most descriptors one message may pass.
#define SCM_MAX_FD 253

struct scm_creds {
	u32 pid;
	kuid_t uid;
	kgid_t gid;
};

struct scm_fp_list {
	short count;
	short max;
	struct file *fp[SCM_MAX_FD];
};

struct scm_cookie {
	struct pid *pid; // the claimed sender's pid, with a reference
	struct scm_fp_list *fp;
	struct scm_creds creds;
	u32 secid;
};

extern "C" {
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
void scm_detach_fds_compat(struct msghdr *msg, struct scm_cookie *scm);
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
// Fills the cookie with the caller's own credentials, then the message's claims (scm.cc).
int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds);
// Delivers what the cookie holds to a receiver, and empties it (scm.cc).
void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);
// Replaces the cookie's pid and credentials.
void scm_set_cred(struct scm_cookie *scm, struct pid *pid, kuid_t uid, kgid_t gid);
void scm_destroy_cred(struct scm_cookie *scm);
}

static inline void scm_destroy(struct scm_cookie *scm)
{
	scm_destroy_cred(scm);
	if (scm->fp)
		__scm_destroy(scm);
}
