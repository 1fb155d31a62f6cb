// The per-namespace setting net.unix.max_dgram_qlen: the backlog limit (pending connections of
// a listener, queued datagrams of a receiver) handed to sockets created afterwards. Each
// namespace has its own copy of the table, pointing at its own value.
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <norvo/sysctl.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/user_namespace.h>
#include <norvo/errno.h>

extern "C" {

static struct ctl_table unix_table[] = {
	{
		.procname = "max_dgram_qlen",
		.data = &init_net.unx.sysctl_max_dgram_qlen,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

int unix_sysctl_register(struct net *net)
{
	struct ctl_table *table;

	table = (struct ctl_table *)kmalloc(sizeof(unix_table), GFP_KERNEL);
	if (table == NULL)
		goto err_alloc;
	memcpy(table, unix_table, sizeof(unix_table));

	// A namespace owned by another user namespace does not show the file: its owner could
	// otherwise size every new socket's queue for the whole system.
	if (net->user_ns != &init_user_ns)
		table[0].procname = NULL;

	table[0].data = &net->unx.sysctl_max_dgram_qlen;
	net->unx.ctl = register_net_sysctl(net, "net/unix", table);
	if (net->unx.ctl == NULL)
		goto err_reg;
	return 0;

err_reg:
	kfree(table);
err_alloc:
	return -ENOMEM;
}

void unix_sysctl_unregister(struct net *net)
{
	struct ctl_table *table = net->unx.ctl->ctl_table_arg;

	unregister_net_sysctl_table(net->unx.ctl);
	kfree(table);
}

} // extern "C"
