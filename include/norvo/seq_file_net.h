// Sequence files of a network namespace's /proc/net: the private record starts with the
// namespace, which the open takes a reference on and the release drops.
#pragma once
#include <norvo/seq_file.h>

struct net;
struct inode;
struct file;

struct seq_net_private {
	struct net *net;
};

extern "C" {
int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops,
		 int size);
int single_open_net(struct inode *inode, struct file *file,
		    int (*show)(struct seq_file *, void *));
int seq_release_net(struct inode *inode, struct file *file);
int single_release_net(struct inode *inode, struct file *file);
}

static inline struct net *seq_file_net(struct seq_file *seq)
{
	return ((struct seq_net_private *)seq->private_)->net;
}

// A single_open_net file keeps the namespace itself as the private pointer.
static inline struct net *seq_file_single_net(struct seq_file *seq)
{
	return (struct net *)seq->private_;
}
