// Native asynchronous I/O. A context owns a completion ring: pages of a file on the internal
// "aio" file system, mapped shared into the process, whose header user space may read and whose
// head it may advance. The process finds its contexts by handle (the ring's address) through the
// per-address-space table, read under RCU and changed under mm->ioctx_lock.
//
// Per context: ctx_lock (interrupt-safe) guards active_reqs; completion_lock (interrupt-safe)
// serialises writers of the ring tail; ring_lock (a mutex) serialises ring readers. Completions
// only advance the tail and readers only the head, so the two never need each other. Free ring
// slots are counted per CPU (with interrupts off) and moved req_batch at a time to and from the
// shared reqs_available. `users` counts handles in use (its base stands for the table entry);
// `reqs` counts requests in flight; aio_nr (aio_nr_lock) sums the charges of live contexts.
#include <norvo/aio.h>
#include <norvo/atomic.h>
#include <norvo/completion.h>
#include <norvo/dcache.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/eventfd.h>
#include <norvo/fcntl.h>
#include <norvo/file.h>
#include <norvo/fs.h>
#include <norvo/highmem.h>
#include <norvo/hrtimer.h>
#include <norvo/init.h>
#include <norvo/mm.h>
#include <norvo/mman.h>
#include <norvo/mm_types.h>
#include <norvo/mount.h>
#include <norvo/mutex.h>
#include <norvo/pagemap.h>
#include <norvo/panic.h>
#include <norvo/percpu.h>
#include <norvo/percpu-refcount.h>
#include <norvo/printk.h>
#include <norvo/rcupdate.h>
#include <norvo/sched.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/sysctl.h>
#include <norvo/timekeeping.h>
#include <norvo/uaccess.h>
#include <norvo/uio.h>
#include <norvo/workqueue.h>
#include <norvo/cred.h>

#define AIO_RING_PAGES 8
#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(struct io_event))
#define AIO_EVENTS_OFFSET (sizeof(struct aio_ring) / sizeof(struct io_event))
#define AIO_FS_MAGIC 0xa10a10a1
// The largest doubled request count whose ring fits in 0x10000000 bytes.
#define AIO_MAX_REQS (0x10000000U / sizeof(struct io_event))
// The largest pointer count of io_submit whose array fits in 0x7fffffff bytes.
#define AIO_MAX_SUBMIT (0x7fffffffL / (long)sizeof(struct iocb *))
// ki_cancel of a request that has been cancelled.
#define KIOCB_CANCELLED ((kiocb_cancel_fn *)(~0UL))

struct kioctx_table {
	struct rcu_head rcu;
	unsigned nr;
	struct kioctx *table[];
};

struct kioctx_cpu {
	unsigned reqs_available;
};

struct ctx_rq_wait {
	struct completion comp;
	atomic_t count;
};

struct kioctx {
	struct percpu_ref users;
	atomic_t dead;
	struct percpu_ref reqs;
	unsigned long user_id;
	struct kioctx_cpu __percpu *cpu;
	unsigned req_batch;
	unsigned max_reqs;
	unsigned nr_events;
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct page **ring_pages;
	long nr_pages;
	struct work_struct free_work;
	struct ctx_rq_wait *rq_wait;

	alignas(SMP_CACHE_BYTES) atomic_t reqs_available;

	alignas(SMP_CACHE_BYTES) spinlock_t ctx_lock;
	struct list_head active_reqs;

	alignas(SMP_CACHE_BYTES) struct mutex ring_lock;
	wait_queue_head_t wait;

	alignas(SMP_CACHE_BYTES) unsigned tail;
	unsigned completed_events;
	spinlock_t completion_lock;

	struct page *internal_pages[AIO_RING_PAGES];
	struct file *aio_ring_file;
	unsigned id;
};

struct aio_kiocb {
	struct kiocb common;
	struct kioctx *ki_ctx;
	kiocb_cancel_fn *ki_cancel;
	struct iocb __user *ki_user_iocb;
	u64 ki_user_data;
	struct list_head ki_list;
	struct eventfd_ctx *ki_eventfd;
};

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
static DEFINE_SPINLOCK(aio_nr_lock);

static struct kmem_cache *kiocb_cachep;
static struct kmem_cache *kioctx_cachep;
static struct vfsmount *aio_mnt;

static int aio_ring_mmap(struct file *file, struct vm_area_struct *vma);

static const struct file_operations aio_ring_fops = {
	.mmap = aio_ring_mmap,
};

// ---- the ring file ----

static char *aio_dname(struct dentry *dentry, char *buffer, int buflen)
{
	// The ring file has no name in any directory: it shows as deleted in the process's maps.
	return dynamic_dname(dentry, buffer, buflen, "/%s (deleted)", dentry->d_name.name);
}

static const struct dentry_operations aio_dentry_ops = {
	.d_dname = aio_dname,
};

static struct dentry *aio_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "aio:", nullptr, &aio_dentry_ops, AIO_FS_MAGIC);
}

static struct file_system_type aio_fs_type = {
	.name = "aio",
	.mount = aio_mount,
	.kill_sb = kill_anon_super,
};

// The ring pages live only in memory: dirtying them needs no write-back.
static const struct address_space_operations aio_ctx_aops = {
	.set_page_dirty = __set_page_dirty_no_writeback,
};

static struct file *aio_private_file(struct kioctx *ctx, long nr_pages)
{
	struct qstr name = { .hash = 0, .len = 5, .name = (const unsigned char *)"[aio]" };
	struct inode *inode = new_inode_pseudo(aio_mnt->mnt_sb);
	struct path path;
	struct file *file;

	if (!inode)
		return (struct file *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFREG | S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= S_PRIVATE;
	inode->i_mapping->a_ops = &aio_ctx_aops;
	inode->i_mapping->private_data = ctx;
	inode->i_size = PAGE_SIZE * nr_pages;

	path.dentry = d_alloc_pseudo(aio_mnt->mnt_sb, &name);
	if (!path.dentry) {
		iput(inode);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	path.mnt = mntget(aio_mnt);
	d_instantiate(path.dentry, inode);
	file = alloc_file(&path, FM_READ | FM_WRITE, &aio_ring_fops);
	if (IS_ERR(file)) {
		path_put(&path);
		return file;
	}
	file->f_flags = O_RDWR;
	return file;
}

static int aio_ring_mmap(struct file *file, struct vm_area_struct *vma)
{
	// The ring pages are always in the cache: the generic fault path finds them and never
	// needs to read one in.
	vma->vm_flags |= VMF_DONT_EXPAND;
	file_accessed(file);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

static void put_aio_ring_file(struct kioctx *ctx)
{
	struct file *aio_ring_file = ctx->aio_ring_file;

	if (!aio_ring_file)
		return;
	truncate_setsize(file_inode(aio_ring_file), 0);
	// Whatever reaches the context through the mapping from now on finds none.
	WRITE_ONCE(aio_ring_file->f_inode->i_mapping->private_data, (void *)NULL);
	ctx->aio_ring_file = NULL;
	fput(aio_ring_file);
}

static void aio_free_ring(struct kioctx *ctx)
{
	put_aio_ring_file(ctx);
	for (long i = 0; i < ctx->nr_pages; i++) {
		if (ctx->ring_pages[i]) {
			put_page(ctx->ring_pages[i]);
			ctx->ring_pages[i] = NULL;
		}
	}
	if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages) {
		kfree(ctx->ring_pages);
		ctx->ring_pages = NULL;
	}
}

static int aio_setup_ring(struct kioctx *ctx)
{
	struct aio_ring *ring;
	unsigned nr_events = ctx->max_reqs + 2;
	size_t size = sizeof(struct aio_ring) + nr_events * sizeof(struct io_event);
	long nr_pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct file *file;
	long i;

	file = aio_private_file(ctx, nr_pages);
	if (IS_ERR(file)) {
		ctx->aio_ring_file = NULL;
		return -ENOMEM;
	}
	ctx->aio_ring_file = file;
	nr_events = (unsigned)((PAGE_SIZE * nr_pages - sizeof(struct aio_ring)) /
			       sizeof(struct io_event));

	ctx->ring_pages = ctx->internal_pages;
	if (nr_pages > AIO_RING_PAGES) {
		ctx->ring_pages = (struct page **)kcalloc((size_t)nr_pages, sizeof(struct page *),
							  GFP_KERNEL);
		if (!ctx->ring_pages) {
			put_aio_ring_file(ctx);
			return -ENOMEM;
		}
	}
	for (i = 0; i < nr_pages; i++) {
		struct page *page = find_or_create_page(file->f_mapping, (unsigned long)i,
							GFP_HIGHUSER | __GFP_ZERO);
		if (!page)
			break;
		SetPageUptodate(page);
		unlock_page(page);
		ctx->ring_pages[i] = page;
	}
	ctx->nr_pages = i;
	if (unlikely(i != nr_pages)) {
		aio_free_ring(ctx);
		return -ENOMEM;
	}

	ctx->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
	ctx->mmap_base = vm_mmap(ctx->aio_ring_file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE,
				 MAP_SHARED, 0);
	if (IS_ERR((void *)ctx->mmap_base)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return -ENOMEM;
	}
	ctx->user_id = ctx->mmap_base;
	ctx->nr_events = nr_events;

	ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
	ring->nr = nr_events;
	ring->id = ~0U;
	ring->head = ring->tail = 0;
	ring->magic = AIO_RING_MAGIC;
	ring->compat_features = AIO_RING_COMPAT_FEATURES;
	ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
	ring->header_length = sizeof(struct aio_ring);
	kunmap_atomic(ring);
	return 0;
}

// ---- the table of contexts ----

static int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
	struct kioctx_table *table, *old;
	struct aio_ring *ring;

	spin_lock(&mm->ioctx_lock);
	table = (struct kioctx_table *)mm->ioctx_table;
	for (;;) {
		if (table) {
			for (unsigned i = 0; i < table->nr; i++) {
				if (!table->table[i]) {
					ctx->id = i;
					table->table[i] = ctx;
					spin_unlock(&mm->ioctx_lock);
					// The header is user memory; the kernel mapping of the page is not.
					ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
					ring->id = ctx->id;
					kunmap_atomic(ring);
					return 0;
				}
			}
		}
		unsigned new_nr = (table ? table->nr : 1) * 4;
		spin_unlock(&mm->ioctx_lock);

		table = (struct kioctx_table *)kzalloc(sizeof(*table) +
						       sizeof(struct kioctx *) * new_nr, GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		table->nr = new_nr;

		spin_lock(&mm->ioctx_lock);
		old = (struct kioctx_table *)mm->ioctx_table;
		if (!old) {
			rcu_assign_pointer(mm->ioctx_table, (void *)table);
		} else if (table->nr > old->nr) {
			memcpy(table->table, old->table, old->nr * sizeof(struct kioctx *));
			rcu_assign_pointer(mm->ioctx_table, (void *)table);
			kfree_rcu(old, rcu);
		} else {
			kfree(table);
			table = old;
		}
	}
}

static void aio_nr_sub(unsigned nr)
{
	spin_lock(&aio_nr_lock);
	if (WARN_ON(aio_nr - nr > aio_nr))
		aio_nr = 0;
	else
		aio_nr -= nr;
	spin_unlock(&aio_nr_lock);
}

// A referenced live context of the current process by handle, or NULL.
static struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
	struct aio_ring __user *ring = (struct aio_ring __user *)ctx_id;
	struct mm_struct *mm = current->mm;
	struct kioctx *ctx, *ret = NULL;
	struct kioctx_table *table;
	unsigned id;

	if (get_user(id, &ring->id))
		return NULL;
	rcu_read_lock();
	table = (struct kioctx_table *)rcu_dereference(mm->ioctx_table);
	if (!table || id >= table->nr)
		goto out;
	ctx = READ_ONCE(table->table[id]);
	// A dying context is not handed out again.
	if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
		ret = ctx;
out:
	rcu_read_unlock();
	return ret;
}

// ---- slot accounting ----

static void put_reqs_available(struct kioctx *ctx, unsigned nr)
{
	struct kioctx_cpu *kcpu;
	unsigned long flags;

	local_irq_save(flags);
	kcpu = this_cpu_ptr(ctx->cpu);
	kcpu->reqs_available += nr;
	while (kcpu->reqs_available >= ctx->req_batch * 2) {
		kcpu->reqs_available -= ctx->req_batch;
		atomic_add((int)ctx->req_batch, &ctx->reqs_available);
	}
	local_irq_restore(flags);
}

static bool get_reqs_available(struct kioctx *ctx)
{
	struct kioctx_cpu *kcpu;
	bool ret = false;
	unsigned long flags;

	local_irq_save(flags);
	kcpu = this_cpu_ptr(ctx->cpu);
	if (!kcpu->reqs_available) {
		int old, avail = atomic_read(&ctx->reqs_available);

		do {
			if (avail < (int)ctx->req_batch)
				goto out;
			old = avail;
			avail = atomic_cmpxchg(&ctx->reqs_available, avail, avail - (int)ctx->req_batch);
		} while (avail != old);
		kcpu->reqs_available += ctx->req_batch;
	}
	ret = true;
	kcpu->reqs_available--;
out:
	local_irq_restore(flags);
	return ret;
}

// completion_lock held. Events user space consumed give their slots back.
static void refill_reqs_available(struct kioctx *ctx, unsigned head, unsigned tail)
{
	unsigned events_in_ring, completed;

	// User space may have written anything into head.
	head %= ctx->nr_events;
	if (head <= tail)
		events_in_ring = tail - head;
	else
		events_in_ring = ctx->nr_events - (head - tail);

	completed = ctx->completed_events;
	if (events_in_ring < completed)
		completed -= events_in_ring;
	else
		completed = 0;
	if (!completed)
		return;
	ctx->completed_events -= completed;
	put_reqs_available(ctx, completed);
}

static void user_refill_reqs_available(struct kioctx *ctx)
{
	spin_lock_irq(&ctx->completion_lock);
	if (ctx->completed_events) {
		struct aio_ring *ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
		unsigned head = ring->head;

		kunmap_atomic(ring);
		refill_reqs_available(ctx, head, ctx->tail);
	}
	spin_unlock_irq(&ctx->completion_lock);
}

// ---- teardown ----

static void free_ioctx(struct work_struct *work)
{
	struct kioctx *ctx = container_of(work, struct kioctx, free_work);

	aio_free_ring(ctx);
	free_percpu(ctx->cpu);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
}

static void free_ioctx_reqs(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, reqs);

	if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
		complete(&ctx->rq_wait->comp);
	INIT_WORK(&ctx->free_work, free_ioctx);
	schedule_work(&ctx->free_work);
}

static int kiocb_cancel(struct aio_kiocb *kiocb)
{
	kiocb_cancel_fn *old, *cancel;

	// Whoever swaps in the marker owns the cancel.
	cancel = READ_ONCE(kiocb->ki_cancel);
	do {
		if (!cancel || cancel == KIOCB_CANCELLED)
			return -EINVAL;
		old = cancel;
		cancel = cmpxchg(&kiocb->ki_cancel, old, KIOCB_CANCELLED);
	} while (cancel != old);
	return cancel(&kiocb->common);
}

// The last handle reference is gone: cancel what can be cancelled, then wait for the requests.
static void free_ioctx_users(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, users);
	struct aio_kiocb *req;

	spin_lock_irq(&ctx->ctx_lock);
	while (!list_empty(&ctx->active_reqs)) {
		req = list_first_entry(&ctx->active_reqs, struct aio_kiocb, ki_list);
		list_del_init(&req->ki_list);
		kiocb_cancel(req);
	}
	spin_unlock_irq(&ctx->ctx_lock);
	percpu_ref_kill(&ctx->reqs);
	percpu_ref_put(&ctx->reqs);
}

static int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *wait)
{
	struct kioctx_table *table;

	spin_lock(&mm->ioctx_lock);
	if (atomic_xchg(&ctx->dead, 1)) {
		spin_unlock(&mm->ioctx_lock);
		return -EINVAL;
	}
	table = (struct kioctx_table *)mm->ioctx_table;
	WARN_ON(ctx != table->table[ctx->id]);
	table->table[ctx->id] = NULL;
	spin_unlock(&mm->ioctx_lock);

	// Waiters in io_getevents see the context dead.
	wake_up_all(&ctx->wait);
	// The charge is given back now: the context may linger until its requests finish.
	aio_nr_sub(ctx->max_reqs);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	ctx->rq_wait = wait;
	percpu_ref_kill(&ctx->users);
	return 0;
}

static noinline void exit_aio_table(struct mm_struct *mm, struct kioctx_table *table)
{
	struct ctx_rq_wait wait;
	int skipped = 0;

	atomic_set(&wait.count, (int)table->nr);
	init_completion(&wait.comp);
	for (unsigned i = 0; i < table->nr; i++) {
		struct kioctx *ctx = table->table[i];

		if (!ctx) {
			skipped++;
			continue;
		}
		// The address space is going away with its mappings: nothing to unmap.
		ctx->mmap_size = 0;
		kill_ioctx(mm, ctx, &wait);
	}
	if (!atomic_sub_and_test(skipped, &wait.count))
		wait_for_completion(&wait.comp);
	RCU_INIT_POINTER(mm->ioctx_table, NULL);
	kfree(table);
}

// Every address space's teardown comes here, and most never had a context: that test runs
// before the frame and the stack-protector check of the waiting.
notrace void exit_aio(struct mm_struct *mm)
{
	struct kioctx_table *table = (struct kioctx_table *)rcu_dereference_raw(mm->ioctx_table);

	if (table)
		exit_aio_table(mm, table);
}

// ---- io_setup and io_destroy ----

// The caches come with the first context: each costs per-CPU memory that start-up, whose first
// per-CPU chunk may be all there is, cannot spare for a facility most systems never use.
static int aio_create_caches(void)
{
	static DEFINE_MUTEX(aio_caches_mutex);
	int ret = 0;

	if (likely(smp_load_acquire(&kioctx_cachep)))
		return 0;
	mutex_lock(&aio_caches_mutex);
	if (!kiocb_cachep)
		kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(struct aio_kiocb), 0,
						 SLAB_HWCACHE_ALIGN, NULL);
	if (kiocb_cachep && !kioctx_cachep) {
		struct kmem_cache *c = kmem_cache_create("kioctx", sizeof(struct kioctx), 64,
							 SLAB_HWCACHE_ALIGN, NULL);
		// Pairs with the acquire above: a cache seen is a cache fully made.
		smp_store_release(&kioctx_cachep, c);
	}
	if (!kioctx_cachep)
		ret = -ENOMEM;
	mutex_unlock(&aio_caches_mutex);
	return ret;
}

static struct kioctx *ioctx_alloc(unsigned nr_events)
{
	struct mm_struct *mm = current->mm;
	struct kioctx *ctx;
	unsigned cpus = num_possible_cpus();
	int err = -ENOMEM;

	// Slots are cached per CPU; twice as many are reserved so that the caches cannot starve
	// the request count asked for.
	nr_events = max(nr_events, cpus * 4);
	nr_events *= 2;
	if (nr_events > AIO_MAX_REQS)
		return (struct kioctx *)ERR_PTR(-EINVAL);
	if ((unsigned long)nr_events > aio_max_nr * 2)
		return (struct kioctx *)ERR_PTR(-EAGAIN);

	if (aio_create_caches())
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	ctx = (struct kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
	if (!ctx)
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	ctx->max_reqs = nr_events;
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->completion_lock);
	mutex_init(&ctx->ring_lock);
	// Held through set-up so that nothing reads a half-built ring.
	mutex_lock(&ctx->ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);

	if (percpu_ref_init(&ctx->users, free_ioctx_users, 0, GFP_KERNEL))
		goto err;
	if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs, 0, GFP_KERNEL))
		goto err;
	ctx->cpu = alloc_percpu(struct kioctx_cpu);
	if (!ctx->cpu)
		goto err;

	err = aio_setup_ring(ctx);
	if (err < 0)
		goto err;

	atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);
	ctx->req_batch = (ctx->nr_events - 1) / (cpus * 4);
	if (ctx->req_batch < 1)
		ctx->req_batch = 1;

	spin_lock(&aio_nr_lock);
	if (aio_nr + nr_events > aio_max_nr * 2 || aio_nr + nr_events < aio_nr) {
		spin_unlock(&aio_nr_lock);
		err = -EAGAIN;
		goto err_ctx;
	}
	aio_nr += ctx->max_reqs;
	spin_unlock(&aio_nr_lock);

	percpu_ref_get(&ctx->users);	// io_setup drops this one
	percpu_ref_get(&ctx->reqs);	// the base, dropped at teardown

	err = ioctx_add_table(ctx, mm);
	if (err)
		goto err_cleanup;
	mutex_unlock(&ctx->ring_lock);
	return ctx;

err_cleanup:
	aio_nr_sub(ctx->max_reqs);
err_ctx:
	atomic_set(&ctx->dead, 1);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	aio_free_ring(ctx);
err:
	mutex_unlock(&ctx->ring_lock);
	free_percpu(ctx->cpu);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
	return (struct kioctx *)ERR_PTR(err);
}

SYSCALL_DEFINE2(io_setup, unsigned, nr_events, aio_context_t __user *, ctxp)
{
	struct kioctx *ioctx;
	unsigned long ctx;
	long ret;

	if (get_user(ctx, ctxp))
		return -EFAULT;
	if (unlikely(ctx || nr_events == 0))
		return -EINVAL;
	ioctx = ioctx_alloc(nr_events);
	ret = PTR_ERR(ioctx);
	if (!IS_ERR(ioctx)) {
		ret = put_user(ioctx->user_id, ctxp);
		if (ret)
			kill_ioctx(current->mm, ioctx, NULL);
		percpu_ref_put(&ioctx->users);
	}
	return ret;
}

SYSCALL_DEFINE1(io_destroy, aio_context_t, ctx)
{
	struct kioctx *ioctx = lookup_ioctx(ctx);
	struct ctx_rq_wait wait;
	int ret;

	if (!ioctx)
		return -EINVAL;
	init_completion(&wait.comp);
	atomic_set(&wait.count, 1);
	ret = kill_ioctx(current->mm, ioctx, &wait);
	percpu_ref_put(&ioctx->users);
	// User buffers are not touched once this returns.
	if (!ret)
		wait_for_completion(&wait.comp);
	return ret;
}

// ---- requests ----

static inline struct aio_kiocb *aio_get_req(struct kioctx *ctx)
{
	struct aio_kiocb *req;

	if (!get_reqs_available(ctx)) {
		user_refill_reqs_available(ctx);
		if (!get_reqs_available(ctx))
			return NULL;
	}
	req = (struct aio_kiocb *)kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL);
	if (unlikely(!req)) {
		put_reqs_available(ctx, 1);
		return NULL;
	}
	percpu_ref_get(&ctx->reqs);
	req->ki_ctx = ctx;
	return req;
}

static void kiocb_free(struct aio_kiocb *req)
{
	if (req->common.ki_filp)
		fput(req->common.ki_filp);
	if (req->ki_eventfd)
		eventfd_ctx_put(req->ki_eventfd);
	kmem_cache_free(kiocb_cachep, req);
}

void kiocb_set_cancel_fn(struct kiocb *iocb, kiocb_cancel_fn *cancel)
{
	struct aio_kiocb *req = container_of(iocb, struct aio_kiocb, common);
	struct kioctx *ctx = req->ki_ctx;
	unsigned long flags;

	spin_lock_irqsave(&ctx->ctx_lock, flags);
	if (!req->ki_list.next)
		list_add(&req->ki_list, &ctx->active_reqs);
	req->ki_cancel = cancel;
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

// The ki_complete of every request; may run in interrupt context.
static void aio_complete(struct kiocb *kiocb, long res, long res2)
{
	struct aio_kiocb *iocb = container_of(kiocb, struct aio_kiocb, common);
	struct kioctx *ctx = iocb->ki_ctx;
	struct aio_ring *ring;
	struct io_event *ev_page, *event;
	unsigned tail, pos, head;
	unsigned long flags;

	BUG_ON(!kiocb->ki_complete);

	// Linked once a cancel function was registered; a context being torn down may have
	// unlinked it already.
	if (READ_ONCE(iocb->ki_list.next)) {
		spin_lock_irqsave(&ctx->ctx_lock, flags);
		if (!list_empty(&iocb->ki_list))
			list_del_init(&iocb->ki_list);
		spin_unlock_irqrestore(&ctx->ctx_lock, flags);
	}

	spin_lock_irqsave(&ctx->completion_lock, flags);
	tail = ctx->tail;
	pos = tail + AIO_EVENTS_OFFSET;
	if (++tail >= ctx->nr_events)
		tail = 0;
	ev_page = (struct io_event *)kmap_atomic(ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE]);
	event = ev_page + pos % AIO_EVENTS_PER_PAGE;
	event->obj = (u64)(unsigned long)iocb->ki_user_iocb;
	event->data = iocb->ki_user_data;
	event->res = res;
	event->res2 = res2;
	kunmap_atomic(ev_page);
	// The event must be visible before the tail that publishes it.
	smp_wmb();
	ctx->tail = tail;
	ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
	head = ring->head;
	ring->tail = tail;
	kunmap_atomic(ring);
	ctx->completed_events++;
	if (ctx->completed_events > 1)
		refill_reqs_available(ctx, head, tail);
	spin_unlock_irqrestore(&ctx->completion_lock, flags);

	if (iocb->ki_eventfd)
		eventfd_signal(iocb->ki_eventfd, 1);
	kiocb_free(iocb);

	// Pairs with the waiter's queueing in read_events: either it sees the new tail or this
	// sees it waiting.
	smp_mb();
	if (waitqueue_active(&ctx->wait))
		wake_up(&ctx->wait);
	percpu_ref_put(&ctx->reqs);
}

static ssize_t aio_setup_vectored_rw(int rw, char __user *buf, size_t len, struct iovec **iovec,
				     struct iov_iter *iter)
{
	return import_iovec(rw, (const struct iovec __user *)buf, (unsigned int)len, UIO_FASTIOV,
			    iovec, iter);
}

static ssize_t aio_run_iocb(struct kiocb *req, unsigned opcode, char __user *buf, size_t len)
{
	struct file *file = req->ki_filp;
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	ssize_t (*iter_op)(struct kiocb *, struct iov_iter *);
	struct iov_iter iter;
	ssize_t ret;
	int rw;
	fmode_t mode;

	switch (opcode) {
	case IOCB_CMD_PREAD:
	case IOCB_CMD_PREADV:
		mode = FM_READ;
		rw = READ;
		iter_op = file->f_op->read_iter;
		goto rw_common;
	case IOCB_CMD_PWRITE:
	case IOCB_CMD_PWRITEV:
		mode = FM_WRITE;
		rw = WRITE;
		iter_op = file->f_op->write_iter;
rw_common:
		if (unlikely(!(file->f_mode & mode)))
			return -EBADF;
		if (!iter_op)
			return -EINVAL;
		if (opcode == IOCB_CMD_PREADV || opcode == IOCB_CMD_PWRITEV)
			ret = aio_setup_vectored_rw(rw, buf, len, &iovec, &iter);
		else
			ret = import_single_range(rw, buf, len, iovec, &iter);
		if (!ret)
			ret = rw_verify_area(rw, file, &req->ki_pos, iov_iter_count(&iter));
		if (ret < 0) {
			if (iovec != inline_vecs)
				kfree(iovec);
			return ret;
		}
		len = (size_t)ret;
		if (rw == WRITE)
			file_start_write(file);
		ret = iter_op(req, &iter);
		if (rw == WRITE)
			file_end_write(file);
		if (iovec != inline_vecs)
			kfree(iovec);
		break;
	case IOCB_CMD_FDSYNC:
		if (!file->f_op->aio_fsync)
			return -EINVAL;
		ret = file->f_op->aio_fsync(req, 1);
		break;
	case IOCB_CMD_FSYNC:
		if (!file->f_op->aio_fsync)
			return -EINVAL;
		ret = file->f_op->aio_fsync(req, 0);
		break;
	default:
		return -EINVAL;
	}

	if (ret != -EIOCBQUEUED) {
		// A restart cannot be offered to a request that completes asynchronously.
		if (unlikely(ret == -ERESTARTSYS || ret == -ERESTARTNOINTR ||
			     ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK))
			ret = -EINTR;
		aio_complete(req, (long)ret, 0);
	}
	return 0;
}

static int io_submit_one(struct kioctx *ctx, struct iocb __user *user_iocb, struct iocb *iocb)
{
	struct aio_kiocb *req;
	ssize_t ret;

	if (unlikely(iocb->aio_reserved1 || iocb->aio_reserved2))
		return -EINVAL;
	// Buffers and counts must fit this machine; a count is a signed 32-bit size.
	if (unlikely((iocb->aio_buf != (unsigned long)iocb->aio_buf) ||
		     (iocb->aio_nbytes != (size_t)iocb->aio_nbytes) ||
		     ((ssize_t)iocb->aio_nbytes < 0)))
		return -EINVAL;

	req = aio_get_req(ctx);
	if (unlikely(!req))
		return -EAGAIN;

	req->common.ki_filp = fget(iocb->aio_fildes);
	if (unlikely(!req->common.ki_filp)) {
		ret = -EBADF;
		goto out_put_req;
	}
	req->common.ki_pos = iocb->aio_offset;
	req->common.ki_complete = aio_complete;
	if (req->common.ki_filp->f_flags & O_APPEND)
		req->common.ki_flags |= KIOCB_APPEND;
	if (req->common.ki_filp->f_flags & O_DIRECT)
		req->common.ki_flags |= KIOCB_DIRECT;

	if (iocb->aio_flags & IOCB_RESFD_FLAG) {
		req->ki_eventfd = eventfd_ctx_fdget((int)iocb->aio_resfd);
		if (IS_ERR(req->ki_eventfd)) {
			ret = PTR_ERR(req->ki_eventfd);
			req->ki_eventfd = NULL;
			goto out_put_req;
		}
		req->common.ki_flags |= KIOCB_EVENTFD;
	}

	ret = put_user(0U, &user_iocb->aio_key);
	if (unlikely(ret))
		goto out_put_req;
	req->ki_user_iocb = user_iocb;
	req->ki_user_data = iocb->aio_data;

	ret = aio_run_iocb(&req->common, iocb->aio_lio_opcode,
			   (char __user *)(unsigned long)iocb->aio_buf, (size_t)iocb->aio_nbytes);
	if (ret)
		goto out_put_req;
	return 0;

out_put_req:
	put_reqs_available(ctx, 1);
	percpu_ref_put(&ctx->reqs);
	kiocb_free(req);
	return (int)ret;
}

SYSCALL_DEFINE3(io_submit, aio_context_t, ctx_id, long, nr, struct iocb __user * __user *, iocbpp)
{
	struct kioctx *ctx;
	long ret = 0;
	long i = 0;

	if (unlikely(nr < 0))
		return -EINVAL;
	if (unlikely(nr > AIO_MAX_SUBMIT))
		nr = AIO_MAX_SUBMIT;
	if (unlikely(!access_ok(VERIFY_READ, iocbpp, nr * sizeof(*iocbpp))))
		return -EFAULT;
	ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx))
		return -EINVAL;

	for (i = 0; i < nr; i++) {
		struct iocb __user *user_iocb;
		struct iocb tmp;

		if (unlikely(get_user(user_iocb, iocbpp + i))) {
			ret = -EFAULT;
			break;
		}
		if (unlikely(copy_from_user(&tmp, user_iocb, sizeof(tmp)))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_iocb, &tmp);
		if (ret)
			break;
	}
	percpu_ref_put(&ctx->users);
	return i ? i : ret;
}

SYSCALL_DEFINE3(io_cancel, aio_context_t, ctx_id, struct iocb __user *, iocb,
		struct io_event __user *, result)
{
	struct kioctx *ctx;
	struct aio_kiocb *kiocb, *found = NULL;
	u32 key;
	int ret;

	(void)result;
	if (unlikely(get_user(key, &iocb->aio_key)))
		return -EFAULT;
	if (unlikely(key != 0))
		return -EINVAL;
	ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx))
		return -EINVAL;

	spin_lock_irq(&ctx->ctx_lock);
	list_for_each_entry(kiocb, &ctx->active_reqs, ki_list) {
		if (kiocb->ki_user_iocb == iocb) {
			found = kiocb;
			break;
		}
	}
	ret = found ? kiocb_cancel(found) : -EINVAL;
	spin_unlock_irq(&ctx->ctx_lock);
	// The completion event still arrives through the ring.
	if (!ret)
		ret = -EINPROGRESS;
	percpu_ref_put(&ctx->users);
	return ret;
}

// ---- io_getevents ----

static long aio_read_events_ring(struct kioctx *ctx, struct io_event __user *event, long nr)
{
	struct aio_ring *ring;
	unsigned head, tail;
	long ret = 0;

	mutex_lock(&ctx->ring_lock);
	ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
	head = ring->head;
	tail = ring->tail;
	kunmap_atomic(ring);
	// Pairs with the barrier before the tail is published.
	smp_rmb();
	if (head == tail)
		goto out;
	head %= ctx->nr_events;
	tail %= ctx->nr_events;

	while (ret < nr) {
		long avail;
		struct io_event *ev;
		struct page *page;
		unsigned pos;
		unsigned long copy_ret;

		if (head == tail)
			break;
		avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
		avail = min(avail, nr - ret);
		avail = min(avail, (long)(AIO_EVENTS_PER_PAGE -
					  ((head + AIO_EVENTS_OFFSET) % AIO_EVENTS_PER_PAGE)));
		pos = head + AIO_EVENTS_OFFSET;
		page = ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE];
		pos %= AIO_EVENTS_PER_PAGE;

		ev = (struct io_event *)kmap(page);
		copy_ret = copy_to_user(event + ret, ev + pos, sizeof(*ev) * (size_t)avail);
		kunmap(page);
		if (unlikely(copy_ret)) {
			ret = -EFAULT;
			goto out;
		}
		ret += avail;
		head += (unsigned)avail;
		head %= ctx->nr_events;
	}

	ring = (struct aio_ring *)kmap_atomic(ctx->ring_pages[0]);
	ring->head = head;
	kunmap_atomic(ring);
out:
	mutex_unlock(&ctx->ring_lock);
	return ret;
}

// One attempt; whether the wait should stop.
static bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event,
			    long *i)
{
	long ret = aio_read_events_ring(ctx, event + *i, nr - *i);

	if (ret > 0)
		*i += ret;
	if (unlikely(atomic_read(&ctx->dead)))
		ret = -EINVAL;
	if (!*i)
		*i = ret;
	return ret < 0 || *i >= min_nr;
}

static long read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event,
			struct timespec __user *timeout)
{
	ktime_t until = KTIME_MAX, expires;
	long ret = 0;

	if (timeout) {
		struct timespec ts;

		if (unlikely(copy_from_user(&ts, timeout, sizeof(ts))))
			return -EFAULT;
		until = ktime_set(ts.tv_sec, ts.tv_nsec);
	}

	if (until == 0) {
		aio_read_events(ctx, min_nr, nr, event, &ret);
	} else {
		// The condition takes ring_lock, so it runs with the task awake; the woken flag
		// keeps a completion between the check and the sleep from being lost.
		DEFINE_WAIT_FUNC(wait, woken_wake_function);
		bool timed = until != KTIME_MAX;

		expires = timed ? ktime_add(ktime_get(), until) : 0;
		add_wait_queue(&ctx->wait, &wait);
		for (;;) {
			if (aio_read_events(ctx, min_nr, nr, event, &ret))
				break;
			if (signal_pending(current))
				break;
			set_current_state(TASK_INTERRUPTIBLE);
			if (!(wait.flags & WQ_FLAG_WOKEN)) {
				if (timed) {
					if (!schedule_hrtimeout_range(&expires, current->timer_slack_ns,
								      HRTIMER_MODE_ABS)) {
						__set_current_state(TASK_RUNNING);
						break;
					}
				} else {
					schedule();
				}
			}
			__set_current_state(TASK_RUNNING);
			// Pairs with the barrier of woken_wake_function.
			wait.flags &= ~WQ_FLAG_WOKEN;
			smp_mb();
		}
		remove_wait_queue(&ctx->wait, &wait);
	}
	if (!ret && signal_pending(current))
		ret = -EINTR;
	return ret;
}

SYSCALL_DEFINE5(io_getevents, aio_context_t, ctx_id, long, min_nr, long, nr,
		struct io_event __user *, events, struct timespec __user *, timeout)
{
	struct kioctx *ioctx = lookup_ioctx(ctx_id);
	long ret = -EINVAL;

	if (likely(ioctx)) {
		if (likely(min_nr <= nr && min_nr >= 0))
			ret = read_events(ioctx, min_nr, nr, events, timeout);
		percpu_ref_put(&ioctx->users);
	}
	return ret;
}

// ---- start-up ----

static unsigned long ulong_zero;

static struct ctl_table aio_sysctls[] = {
	{ .procname = "aio-nr", .data = &aio_nr, .maxlen = sizeof(aio_nr), .mode = 0444,
	  .proc_handler = proc_doulongvec_minmax },
	{ .procname = "aio-max-nr", .data = &aio_max_nr, .maxlen = sizeof(aio_max_nr),
	  .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = &ulong_zero },
	{},
};

static int __init aio_setup(void)
{
	if (register_filesystem(&aio_fs_type))
		panic("Failed to create aio fs mount.");
	aio_mnt = kern_mount(&aio_fs_type);
	if (IS_ERR(aio_mnt))
		panic("Failed to create aio fs mount.");
	register_sysctl("fs", aio_sysctls);
	return 0;
}
device_initcall(aio_setup);
