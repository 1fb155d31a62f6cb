// The pseudo-terminal file system: where the slave nodes of pseudo terminals live.
#pragma once
#include <norvo/types.h>
#include <norvo/fs.h>

struct inode;

#define DEVPTS_SUPER_MAGIC 0x1cd1

extern "C" {
int devpts_new_index(struct inode *ptmx_inode);
void devpts_kill_index(struct inode *ptmx_inode, int idx);
struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv);
void *devpts_get_priv(struct inode *pts_inode);
void devpts_pty_kill(struct inode *inode);
extern int pty_limit;
extern int pty_reserve;
extern int pty_count;
}
