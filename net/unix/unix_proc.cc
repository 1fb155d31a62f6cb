// /proc/net/unix: every socket of the namespace, walked list by list of unix_socket_table
// under unix_table_lock, held from start to stop of one read.
#include "af_unix_internal.h"
#include <net/net_namespace.h>
#include <net/tcp_states.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>

extern "C" {

// A position is (table list << 16) | (1-based index within the list); 0 is the header.
// The flags column's bit for a listener.
#define UNIX_PROC_LISTENING (1 << 16)

#define UNIX_POS_BUCKET(pos) ((pos) >> 16)
#define UNIX_POS_OFFSET(pos) ((pos) & 0xffff)
#define UNIX_POS(bucket, offset) (((loff_t)(bucket) << 16) | (offset))

static struct sock *unix_from_bucket(struct seq_file *seq, loff_t *pos)
{
	unsigned long offset = UNIX_POS_OFFSET(*pos);
	unsigned long bucket = UNIX_POS_BUCKET(*pos);
	unsigned long count = 0;
	struct sock *sk;

	hlist_for_each_entry(sk, &unix_socket_table[bucket], sk_node) {
		if (sock_net(sk) != seq_file_net(seq))
			continue;
		if (++count == offset)
			return sk;
	}
	return NULL;
}

static struct sock *unix_next_socket(struct seq_file *seq, struct sock *sk, loff_t *pos)
{
	if (sk) {
		// The rest of this socket's list first; the position already counts the next one.
		while ((sk = hlist_entry_safe(sk->sk_node.next, struct sock, sk_node)) != NULL)
			if (sock_net(sk) == seq_file_net(seq))
				return sk;
		*pos = UNIX_POS(UNIX_POS_BUCKET(*pos) + 1, 1);
	}

	while (UNIX_POS_BUCKET(*pos) < ARRAY_SIZE(unix_socket_table)) {
		sk = unix_from_bucket(seq, pos);
		if (sk)
			return sk;
		*pos = UNIX_POS(UNIX_POS_BUCKET(*pos) + 1, 1);
	}
	return NULL;
}

static void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	spin_lock(&unix_table_lock);

	if (!*pos)
		return SEQ_START_TOKEN;

	if (UNIX_POS_BUCKET(*pos) >= ARRAY_SIZE(unix_socket_table))
		return NULL;

	return unix_next_socket(seq, NULL, pos);
}

static void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return unix_next_socket(seq, NULL, pos);
	return unix_next_socket(seq, (struct sock *)v, pos);
}

static void unix_seq_stop(struct seq_file *, void *)
{
	spin_unlock(&unix_table_lock);
}

static int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}

	struct sock *s = (struct sock *)v;
	struct unix_sock *u = unix_sk(s);
	unsigned int st;

	unix_state_lock(s);
	if (s->sk_socket)
		st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
	else
		st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;

	seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, atomic_read(&s->sk_refcnt), 0,
		   s->sk_state == TCP_LISTEN ? UNIX_PROC_LISTENING : 0, s->sk_type, st, sock_i_ino(s));

	if (u->addr) {
		int len = u->addr->len - sizeof(short);

		seq_putc(seq, ' ');
		if (UNIX_ABSTRACT(s)) {
			// The name's own NUL bytes are part of it and print as they are.
			seq_putc(seq, '@');
			for (int i = 1; i < len; i++)
				seq_putc(seq, u->addr->name->sun_path[i]);
		} else {
			// The stored length counts the terminating NUL.
			len--;
			for (int i = 0; i < len; i++)
				seq_putc(seq, u->addr->name->sun_path[i]);
		}
	}
	unix_state_unlock(s);
	seq_putc(seq, '\n');
	return 0;
}

static const struct seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

static int unix_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &unix_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations unix_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unix_seq_open,
	.release = seq_release_net,
};

} // extern "C"
