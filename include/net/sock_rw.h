// read(2) and write(2) of one buffer on a socket, in line in the calls themselves: the family's
// and the transport's tests below are all a socket's transfer does before its protocol's step,
// and as a function of its own they took a frame for a single scratch register, the three
// arguments being what the step it jumps to takes.
#pragma once
#include <norvo/fs.h>
#include <norvo/net.h>
#include <net/sock.h>
#include <net/af_unix.h>
#include <net/inet_common.h>
#include <net/tcp.h>

// The message builders of every other socket, out of line.
extern "C" {
ssize_t sock_read_msg(struct file *file, char __user *buf, size_t len);
ssize_t sock_write_msg(struct file *file, const char __user *buf, size_t len);
}

// The read of one buffer once the position has passed its test.
static __always_inline ssize_t sock_read_buf(struct file *file, char __user *buf, size_t len)
{
	struct socket *sock = (struct socket *)file->private_data;

	if (!len)
		return 0;
	// A short read or write on a Unix stream, the socket most of them are made on, builds the
	// message in front of its own step. Other families' calls are sock_recvmsg's and
	// sock_sendmsg's through the slot looked at here.
	const struct proto_ops *ops = sock->ops;

	if (likely(ops->recvmsg == unix_stream_recvmsg)) {
		if (likely(len <= UNIX_SKB_HEAD_MAX))
			return unix_stream_read(file, buf, len);
		return unix_stream_read_long(file, buf, len);
	}
	// A TCP socket's read goes to its receive with the message built there: one frame less,
	// and none of the flag tests that read(2)'s flags cannot meet. The slot and the socket are
	// read again here (neither changes): held from the Unix test in registers, they cost that
	// test a move and a saved register. The slot is compared where it lies, after a barrier
	// rather than through a volatile read, which loaded it into a register first.
	barrier();
	if (likely(ops->recvmsg == inet_recvmsg) &&
	    ((struct socket *)READ_ONCE(file->private_data))->sk->sk_prot->recvmsg == tcp_recvmsg)
		return tcp_read_user(file, buf, len);
	return sock_read_msg(file, buf, len);
}

static __always_inline ssize_t sock_write_buf(struct file *file, const char __user *buf,
					      size_t len)
{
	// The socket is looked up after the position's test, as in the read: loaded before it, it
	// takes a third saved register for the test's two words.
	const struct proto_ops *ops = ((struct socket *)file->private_data)->ops;

	if (likely(ops->sendmsg == unix_stream_sendmsg)) {
		if (likely(len <= UNIX_SKB_HEAD_MAX))
			return unix_stream_write(file, buf, len);
		return unix_stream_write_long(file, buf, len);
	}
	// A TCP socket's write goes to its send with the buffer as it is, as its read does: no
	// message, cursor or family step (a TCP socket never needs binding to send). The slot and
	// the socket are read again for the reason the read gives.
	barrier();
	if (likely(ops->sendmsg == inet_sendmsg) &&
	    ((struct socket *)READ_ONCE(file->private_data))->sk->sk_prot->sendmsg == tcp_sendmsg)
		return tcp_write_user(file, buf, len);
	return sock_write_msg(file, buf, len);
}

// The position's two words compared in place: loaded and combined in a register, the test took
// one of the registers the socket's lookup needs, and the transfers below a second saved one.
static __always_inline bool sock_file_pos_set(const struct file *file)
{
	bool set;

	asm("cmpl $0, %1\n\t"
	    "jne 1f\n\t"
	    "cmpl $0, %2\n"
	    "1:"
	    : "=@ccnz"(set)
	    : "m"(((const u32 *)&file->f_pos)[0]), "m"(((const u32 *)&file->f_pos)[1]));
	return set;
}
