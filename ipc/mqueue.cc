// POSIX message queues.
#include "util.h"
#include <norvo/mqueue.h>
#include <norvo/init.h>

DEFINE_SPINLOCK(mq_lock);

int mq_init_ns(struct ipc_namespace *ns)
{
	ns->mq_queues_count = 0;
	ns->mq_queues_max = DFLT_QUEUESMAX;
	ns->mq_msg_max = DFLT_MSGMAX;
	ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
	ns->mq_msg_default = DFLT_MSG;
	ns->mq_msgsize_default = DFLT_MSGSIZE;
	ns->mq_mnt = NULL;
	return 0;
}

void mq_clear_sbinfo(struct ipc_namespace *)
{
}

void mq_put_mnt(struct ipc_namespace *)
{
}

static int __init init_mqueue_fs(void)
{
	return mq_init_ns(&init_ipc_ns);
}
device_initcall(init_mqueue_fs);
