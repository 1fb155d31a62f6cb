// The socket ioctls: owner and process group of a socket file, the bridge, VLAN and DLCI
// requests that their modules hook in (each hook under its own mutex, the module loaded on the
// first request), then the family's own, then the device ioctls.
#include <norvo/net.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/fs.h>
#include <norvo/file.h>
#include <norvo/pid.h>
#include <norvo/sched.h>
#include <norvo/mutex.h>
#include <norvo/uaccess.h>
#include <norvo/umh.h>
#include <norvo/netdevice.h>
#include <norvo/export.h>
#include "socket_internal.h"

// Sorts a socket file's requests by number: sock_ioctl sends two ranges straight to the device
// layer, handles ownership itself, passes the hooked numbers to a registered function and leaves
// the rest to the family. Each hook pointer is written and called only under its own mutex.
static DEFINE_MUTEX(br_ioctl_mutex);
static int (*br_ioctl_hook)(struct net *, unsigned int cmd, void __user *arg);
static DEFINE_MUTEX(vlan_ioctl_mutex);
static int (*vlan_ioctl_hook)(struct net *, void __user *arg);
static DEFINE_MUTEX(dlci_ioctl_mutex);
static int (*dlci_ioctl_hook)(unsigned int, void __user *);

// Taking the mutex waits out a hook call in progress, so once brioctl_set(NULL) returns, no
// request is still inside the old hook. The other two setters work the same way.
void brioctl_set(int (*hook)(struct net *, unsigned int, void __user *))
{
	mutex_lock(&br_ioctl_mutex);
	br_ioctl_hook = hook;
	mutex_unlock(&br_ioctl_mutex);
}
EXPORT_SYMBOL(brioctl_set);

void vlan_ioctl_set(int (*hook)(struct net *, void __user *))
{
	mutex_lock(&vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
	mutex_unlock(&vlan_ioctl_mutex);
}
EXPORT_SYMBOL(vlan_ioctl_set);

void dlci_ioctl_set(int (*hook)(unsigned int, void __user *))
{
	mutex_lock(&dlci_ioctl_mutex);
	dlci_ioctl_hook = hook;
	mutex_unlock(&dlci_ioctl_mutex);
}
EXPORT_SYMBOL(dlci_ioctl_set);

// A negative number names a process group: -42 becomes PIDTYPE_PGID with 42. Zero passes a null
// pid, which clears the owner.
static void sock_set_owner(struct file *file, int who)
{
	enum pid_type type = PIDTYPE_PID;
	struct pid *pid;

	if (who < 0) {
		type = PIDTYPE_PGID;
		who = -who;
	}
	// find_vpid takes no reference, so __f_setown must use the pid before this read section ends.
	rcu_read_lock();
	pid = who > 0 ? find_vpid(who) : NULL;
	__f_setown(file, pid, type, 1);
	rcu_read_unlock();
}

static int sock_get_owner(struct file *file)
{
	int pid;

	// Under the lock, pid and pid_type belong to the same setting.
	read_lock(&file->f_owner.lock);
	pid = pid_vnr(file->f_owner.pid);
	if (file->f_owner.pid_type == PIDTYPE_PGID)
		pid = -pid;
	read_unlock(&file->f_owner.lock);
	return pid;
}

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	void __user *argp = (void __user *)arg;
	struct net *net = sock->sk ? sock_net(sock->sk) : &init_net;
	int pid, err;

	if ((cmd >= 0x89F0 && cmd <= 0x89FF) || (cmd >= 0x8B00 && cmd <= 0x8BFF))
		return dev_ioctl(net, cmd, argp);
	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP:
		if (get_user(pid, (int __user *)argp))
			return -EFAULT;
		sock_set_owner(file, pid);
		return 0;
	case FIOGETOWN:
	case SIOCGPGRP:
		return put_user(sock_get_owner(file), (int __user *)argp);
	case 0x8940: // SIOCGIFBR
	case 0x8941: // SIOCSIFBR
	case 0x89A0: // SIOCBRADDBR
	case 0x89A1: // SIOCBRDELBR
		// This unlocked test only decides whether to load the module; the hook is read again under
		// the mutex. Loading comes before the lock because a module registering as it starts needs
		// that mutex.
		if (!br_ioctl_hook)
			request_module("bridge");
		mutex_lock(&br_ioctl_mutex);
		err = br_ioctl_hook ? br_ioctl_hook(net, cmd, argp) : -ENOPKG;
		mutex_unlock(&br_ioctl_mutex);
		return err;
	case 0x8982: // SIOCGIFVLAN
	case 0x8983: // SIOCSIFVLAN
		if (!vlan_ioctl_hook)
			request_module("8021q");
		mutex_lock(&vlan_ioctl_mutex);
		err = vlan_ioctl_hook ? vlan_ioctl_hook(net, argp) : -ENOPKG;
		mutex_unlock(&vlan_ioctl_mutex);
		return err;
	case 0x8980: // SIOCADDDLCI
	case 0x8981: // SIOCDELDLCI
		if (!dlci_ioctl_hook)
			request_module("dlci");
		mutex_lock(&dlci_ioctl_mutex);
		err = dlci_ioctl_hook ? dlci_ioctl_hook(cmd, argp) : -ENOPKG;
		mutex_unlock(&dlci_ioctl_mutex);
		return err;
	}
	// Only -ENOIOCTLCMD passes the request on to dev_ioctl; any other result, errors included, is
	// final.
	err = sock->ops->ioctl(sock, cmd, arg);
	if (err == -ENOIOCTLCMD)
		err = dev_ioctl(net, cmd, argp);
	return err;
}

