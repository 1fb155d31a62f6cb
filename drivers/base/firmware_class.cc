// The firmware loader: images from the built-in table, from a buffer another request already
// loaded, from files under the search paths, or (asynchronous requests without a uevent) from
// user space through a temporary device of the class "firmware" with its loading and data files.
//
// One firmware_buf exists per name while anyone holds it; it is created loading-less and ends
// done or aborted, and a done buffer never changes again. Each request holds a reference, the
// cache one more for the names it keeps across system sleep.
//
// Locks: fw_lock (mutex) serialises buffer status changes, the pending list, the loading/data
// files and firmware_priv.buf; fw_cache.lock (spinlock) the buffer list and the final reference
// drop; fw_cache.name_lock (spinlock) the cache's name list. fw_lock is taken before
// fw_cache.lock. Waiters sleep on a buffer's completion with neither held.
//
// Trust boundary: the loading, data and timeout files take text and bytes from user space, and
// firmware files come in with sizes of their own; every size, offset and count from there is
// bounded by fw_max_size before it sizes an allocation or indexes the page array.
#include <norvo/firmware.h>
#include <norvo/device.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/highmem.h>
#include <norvo/mm.h>
#include <norvo/fs.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/err.h>
#include <norvo/errno.h>
#include <norvo/string.h>
#include <norvo/kref.h>
#include <norvo/list.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/completion.h>
#include <norvo/workqueue.h>
#include <norvo/jiffies.h>
#include <norvo/capability.h>
#include <norvo/umh.h>
#include <norvo/reboot.h>
#include <norvo/notifier.h>
#include <norvo/syscore_ops.h>
#include <norvo/suspend.h>
#include <norvo/async.h>
#include <norvo/init.h>
#include <norvo/sysfs.h>
#include <norvo/kobject.h>
#include <norvo/devres.h>

#define MODULE_PARAM_PREFIX "firmware_class."
#include <norvo/moduleparam.h>
#include <norvo/module.h>

#include "firmware_class.h"

// ---- request options and buffer state ------------------------------------------------------

#define FW_REQ_UEVENT 1u
#define FW_REQ_NOWAIT 2u
#define FW_REQ_USERHELPER 4u
#define FW_REQ_NO_WARN 8u

#define FW_STATUS_LOADING 0
#define FW_STATUS_DONE 1
#define FW_STATUS_ABORT 2

#define FW_CACHE_IDLE 0
#define FW_CACHE_ACTIVE 1

#define FW_PATH_MAX 4096

struct firmware_cache {
	spinlock_t lock;
	struct list_head head;
	int state;
	spinlock_t name_lock;
	struct list_head fw_names;
	struct delayed_work work;
	struct notifier_block pm_notify;
};

struct firmware_buf {
	struct kref ref;
	struct list_head list;
	struct completion completion;
	struct firmware_cache *fwc;
	unsigned long status;		// (f): fw_lock
	void *data;			// (f)
	size_t size;			// (f)
	bool is_paged_buf;
	bool need_uevent;
	struct page **pages;		// (f)
	int nr_pages;			// (f)
	int page_array_size;		// (f)
	struct list_head pending_list;	// (f)
	char fw_id[];
};

struct fw_cache_entry {
	struct list_head list;
	char name[];
};

// A firmware name a device used, kept on the device as a managed resource so that the cache
// knows what to bring in before the next sleep. The magic tells the loader's own records apart.
struct fw_name_devm {
	unsigned long magic;
	char name[];
};

struct firmware_priv {
	bool nowait;
	struct device dev;
	struct firmware_buf *buf;	// (f) cleared when the load is aborted
	struct firmware *fw;
};

struct firmware_work {
	struct work_struct work;
	struct module *module;
	const char *name;
	struct device *device;
	void *context;
	void (*cont)(const struct firmware *fw, void *context);
	unsigned int opt_flags;
};

static DEFINE_MUTEX(fw_lock);
static LIST_HEAD(pending_fw_head);
// Seconds; 0 means wait without limit. Written by the class's timeout file and by caching.
int loading_timeout = 60;
static ASYNC_DOMAIN_EXCLUSIVE(fw_cache_domain);
static struct firmware_cache fw_cache;

static char fw_path_para[256];
module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

static const char *const fw_path[] = {
	fw_path_para,
	"/lib/firmware/updates/" NORVO_RELEASE,
	"/lib/firmware/updates",
	"/lib/firmware/" NORVO_RELEASE,
	"/lib/firmware",
};

// No image is linked in; the terminating entry keeps the table's shape for when one is.
static constexpr struct builtin_fw builtin_fws[] = {
	{ .name = nullptr, .data = nullptr, .size = 0 },
};

// The requester's callback lives in its module, which must stay until the callback has run.
static inline bool fw_module_get(struct module *owner) { return try_module_get(owner); }
static inline void fw_module_put(struct module *owner) { module_put(owner); }

static inline bool fw_status_is(const struct firmware_buf *buf, int bit)
{
	return buf->status & (1UL << bit);
}

static inline void fw_status_set(struct firmware_buf *buf, int bit)
{
	buf->status |= 1UL << bit;
}

static inline void fw_status_clear(struct firmware_buf *buf, int bit)
{
	buf->status &= ~(1UL << bit);
}

// Error-level lines name the device when there is one.
#define fw_err(dev, fmt, ...)                                              \
	do {                                                               \
		if (dev)                                                   \
			dev_err(dev, fmt, ##__VA_ARGS__);                  \
		else                                                       \
			pr_err(fmt, ##__VA_ARGS__);                        \
	} while (0)
#define fw_warn(dev, fmt, ...)                                             \
	do {                                                               \
		if (dev)                                                   \
			dev_warn(dev, fmt, ##__VA_ARGS__);                 \
		else                                                       \
			pr_warn(fmt, ##__VA_ARGS__);                       \
	} while (0)
#define fw_info(dev, fmt, ...)                                             \
	do {                                                               \
		if (dev)                                                   \
			dev_info(dev, fmt, ##__VA_ARGS__);                 \
		else                                                       \
			pr_info(fmt, ##__VA_ARGS__);                       \
	} while (0)

// ---- limits --------------------------------------------------------------------------------

// The user-space wait in jiffies. The product of seconds and HZ is formed in a type that holds
// it and clamped to the largest offset a timer takes: a large timeout write must mean "long",
// never wrap into a short or negative wait.
long fw_loading_wait_jiffies(int seconds)
{
	if (seconds <= 0 || (long long)seconds * HZ >= MAX_JIFFY_OFFSET)
		return MAX_JIFFY_OFFSET;
	return (long)seconds * HZ;
}

// The end of a range of an image: false when offset + count would pass fw_max_size (or wrap).
bool fw_range_ok(loff_t offset, size_t count)
{
	if (offset < 0 || (unsigned long long)offset > fw_max_size)
		return false;
	return count <= fw_max_size - (size_t)offset;
}

// ---- buffers -------------------------------------------------------------------------------

static struct firmware_buf *__allocate_fw_buf(const char *fw_name, struct firmware_cache *fwc)
{
	size_t len = strlen(fw_name) + 1;
	struct firmware_buf *buf;

	buf = (struct firmware_buf *)kzalloc(sizeof(*buf) + len, GFP_ATOMIC);
	if (!buf)
		return NULL;
	kref_init(&buf->ref);
	memcpy(buf->fw_id, fw_name, len);
	buf->fwc = fwc;
	init_completion(&buf->completion);
	INIT_LIST_HEAD(&buf->pending_list);
	pr_debug("%s: fw-%s buf=%p\n", __func__, fw_name, buf);
	return buf;
}

static struct firmware_buf *__fw_lookup_buf(const char *fw_name)
{
	struct firmware_buf *tmp;

	list_for_each_entry(tmp, &fw_cache.head, list)
		if (!strcmp(tmp->fw_id, fw_name))
			return tmp;
	return NULL;
}

// 1 with *out the existing buffer (referenced), 0 with a new one, or -ENOMEM.
static int fw_lookup_and_allocate_buf(const char *fw_name, struct firmware_cache *fwc,
				      struct firmware_buf **out)
{
	struct firmware_buf *tmp;

	spin_lock(&fwc->lock);
	tmp = __fw_lookup_buf(fw_name);
	if (tmp) {
		kref_get(&tmp->ref);
		spin_unlock(&fwc->lock);
		*out = tmp;
		return 1;
	}
	tmp = __allocate_fw_buf(fw_name, fwc);
	if (tmp)
		list_add(&tmp->list, &fwc->head);
	spin_unlock(&fwc->lock);
	*out = tmp;
	return tmp ? 0 : -ENOMEM;
}

static void fw_free_pages(struct firmware_buf *buf)
{
	for (int i = 0; i < buf->nr_pages; i++)
		__free_page(buf->pages[i]);
	vfree(buf->pages);
	buf->pages = NULL;
	buf->nr_pages = 0;
	buf->page_array_size = 0;
}

// Called with fwc->lock held by kref_put; drops it before freeing, which may sleep.
static void __fw_free_buf(struct kref *ref)
{
	struct firmware_buf *buf = container_of(ref, struct firmware_buf, ref);
	struct firmware_cache *fwc = buf->fwc;

	pr_debug("%s: fw-%s buf=%p data=%p size=%u\n", __func__, buf->fw_id, buf, buf->data,
		 (unsigned int)buf->size);
	list_del(&buf->list);
	spin_unlock(&fwc->lock);
	if (buf->is_paged_buf) {
		if (buf->data)
			vunmap(buf->data);
		fw_free_pages(buf);
	} else {
		vfree(buf->data);
	}
	kfree(buf);
}

static void fw_free_buf(struct firmware_buf *buf)
{
	struct firmware_cache *fwc = buf->fwc;

	spin_lock(&fwc->lock);
	if (!kref_put(&buf->ref, __fw_free_buf))
		spin_unlock(&fwc->lock);
}

// Under fw_lock. Waiters on an aborted buffer see -ENOENT, its requester -EAGAIN.
static void __fw_load_abort(struct firmware_buf *buf)
{
	if (fw_status_is(buf, FW_STATUS_DONE))
		return;
	list_del_init(&buf->pending_list);
	fw_status_set(buf, FW_STATUS_ABORT);
	complete_all(&buf->completion);
}

static void fw_load_abort(struct firmware_priv *fw_priv)
{
	struct firmware_buf *buf = fw_priv->buf;

	__fw_load_abort(buf);
	fw_priv->buf = NULL;
}

static bool is_fw_load_aborted(struct firmware_buf *buf)
{
	return fw_status_is(buf, FW_STATUS_ABORT);
}

// Waits until another request's load of this buffer ends; 0 when it is done.
static int sync_cached_firmware_buf(struct firmware_buf *buf)
{
	int ret = 0;

	mutex_lock(&fw_lock);
	while (!fw_status_is(buf, FW_STATUS_DONE)) {
		if (is_fw_load_aborted(buf)) {
			ret = -ENOENT;
			break;
		}
		mutex_unlock(&fw_lock);
		ret = wait_for_completion_interruptible(&buf->completion);
		mutex_lock(&fw_lock);
		if (ret)
			break;
	}
	mutex_unlock(&fw_lock);
	return ret;
}

static void fw_set_page_data(struct firmware_buf *buf, struct firmware *fw)
{
	fw->priv = buf;
	fw->pages = buf->pages;
	fw->size = buf->size;
	fw->data = (const u8 *)buf->data;
}

// ---- the names devices used ------------------------------------------------------------------

static void fw_name_devm_release(struct device *dev, void *res)
{
	struct fw_name_devm *fwn = (struct fw_name_devm *)res;

	if (fwn->magic == (unsigned long)&fw_cache)
		pr_debug("%s: fw_name-%s devm-%p released\n", dev_name(dev), fwn->name, res);
}

static int fw_devm_match(struct device *, void *res, void *match_data)
{
	struct fw_name_devm *fwn = (struct fw_name_devm *)res;

	return fwn->magic == (unsigned long)&fw_cache && !strcmp(fwn->name, (const char *)match_data);
}

static struct fw_name_devm *fw_find_devm_name(struct device *dev, const char *name)
{
	return (struct fw_name_devm *)devres_find(dev, fw_name_devm_release, fw_devm_match,
						  (void *)name);
}

// Called with fw_lock held, which keeps two requests of one device from adding the name twice.
static int fw_add_devm_name(struct device *dev, const char *name)
{
	struct fw_name_devm *fwn;
	size_t len = strlen(name) + 1;

	if (fw_find_devm_name(dev, name))
		return 0;
	fwn = (struct fw_name_devm *)devres_alloc(fw_name_devm_release, sizeof(*fwn) + len,
						  GFP_KERNEL);
	if (!fwn)
		return -ENOMEM;
	fwn->magic = (unsigned long)&fw_cache;
	memcpy(fwn->name, name, len);
	devres_add(dev, fwn);
	return 0;
}

// ---- the cache across system sleep -----------------------------------------------------------

static struct fw_cache_entry *alloc_fw_cache_entry(const char *name)
{
	size_t len = strlen(name) + 1;
	struct fw_cache_entry *fce;

	fce = (struct fw_cache_entry *)kzalloc(sizeof(*fce) + len, GFP_ATOMIC);
	if (fce)
		memcpy(fce->name, name, len);
	return fce;
}

static bool __fw_entry_found(const char *name)
{
	struct fw_cache_entry *fce;

	list_for_each_entry(fce, &fw_cache.fw_names, list)
		if (!strcmp(fce->name, name))
			return true;
	return false;
}

// A request that completes while the cache is active keeps its buffer for the cache too.
static void fw_cache_piggyback_on_request(const char *name)
{
	struct firmware_cache *fwc = &fw_cache;
	struct fw_cache_entry *fce;

	spin_lock(&fwc->name_lock);
	if (__fw_entry_found(name))
		goto found;
	fce = alloc_fw_cache_entry(name);
	if (fce) {
		struct firmware_buf *buf;

		list_add(&fce->list, &fwc->fw_names);
		spin_lock(&fwc->lock);
		buf = __fw_lookup_buf(name);
		if (buf)
			kref_get(&buf->ref);
		spin_unlock(&fwc->lock);
		pr_debug("%s: fw: %s\n", __func__, name);
	}
found:
	spin_unlock(&fwc->name_lock);
}

static void uncache_firmware(const char *fw_name)
{
	struct firmware_buf *buf;

	pr_debug("%s: %s\n", __func__, fw_name);
	spin_lock(&fw_cache.lock);
	buf = __fw_lookup_buf(fw_name);
	spin_unlock(&fw_cache.lock);
	if (buf)
		fw_free_buf(buf);
}

static void device_uncache_fw_images(void)
{
	struct firmware_cache *fwc = &fw_cache;

	pr_debug("%s\n", __func__);
	spin_lock(&fwc->name_lock);
	while (!list_empty(&fwc->fw_names)) {
		struct fw_cache_entry *fce =
			list_first_entry(&fwc->fw_names, struct fw_cache_entry, list);

		list_del(&fce->list);
		spin_unlock(&fwc->name_lock);
		uncache_firmware(fce->name);
		kfree(fce);
		spin_lock(&fwc->name_lock);
	}
	spin_unlock(&fwc->name_lock);
}

static void device_uncache_fw_images_work(struct work_struct *)
{
	device_uncache_fw_images();
}

static void device_uncache_fw_images_delay(unsigned long delay_ms)
{
	queue_delayed_work(system_power_efficient_wq, &fw_cache.work, msecs_to_jiffies(delay_ms));
}

static void kill_requests_without_uevent(void)
{
	struct firmware_buf *buf, *next;

	mutex_lock(&fw_lock);
	list_for_each_entry_safe(buf, next, &pending_fw_head, pending_list)
		if (!buf->need_uevent)
			__fw_load_abort(buf);
	mutex_unlock(&fw_lock);
}

// Brings one recorded name in; on success the cache keeps the buffer's reference that the
// request took.
static int cache_firmware(const char *fw_name)
{
	const struct firmware *fw;
	int ret;

	pr_debug("%s: %s\n", __func__, fw_name);
	ret = request_firmware(&fw, fw_name, NULL);
	if (!ret)
		kfree(fw);
	pr_debug("%s: %s ret=%d\n", __func__, fw_name, ret);
	return ret;
}

static void __async_dev_cache_fw_image(void *fw_entry, async_cookie_t)
{
	struct fw_cache_entry *fce = (struct fw_cache_entry *)fw_entry;

	if (cache_firmware(fce->name)) {
		spin_lock(&fw_cache.name_lock);
		list_del(&fce->list);
		spin_unlock(&fw_cache.name_lock);
		kfree(fce);
	}
}

// Called with the device's resource lock held: the entry is allocated atomically.
static void dev_create_fw_entry(struct device *, void *res, void *data)
{
	struct fw_name_devm *fwn = (struct fw_name_devm *)res;
	struct list_head *head = (struct list_head *)data;
	struct fw_cache_entry *fce = alloc_fw_cache_entry(fwn->name);

	if (fce)
		list_add(&fce->list, head);
}

static int devm_name_match(struct device *, void *res, void *match_data)
{
	return ((struct fw_name_devm *)res)->magic == (unsigned long)match_data;
}

// Every device's recorded names, in the order the devices were registered, one cache entry and
// one asynchronous request per name not cached yet. The requests run outside the device list's
// lock.
static void device_cache_fw_images(void)
{
	LIST_HEAD(todo);
	struct fw_cache_entry *fce, *fce_next;
	struct kobject *kobj;
	int old_timeout;

	pr_debug("%s\n", __func__);
	cancel_delayed_work_sync(&fw_cache.work);
	old_timeout = loading_timeout;
	loading_timeout = 10;
	mutex_lock(&fw_lock);
	fw_cache.state = FW_CACHE_ACTIVE;
	mutex_unlock(&fw_lock);

	spin_lock(&devices_kset->list_lock);
	list_for_each_entry(kobj, &devices_kset->list, entry)
		devres_for_each_res(kobj_to_dev(kobj), fw_name_devm_release, devm_name_match,
				    &fw_cache, dev_create_fw_entry, &todo);
	spin_unlock(&devices_kset->list_lock);
	// Entries were added at the head: walk back to keep the devices' order.
	list_for_each_entry_safe_reverse(fce, fce_next, &todo, list) {
		list_del(&fce->list);
		spin_lock(&fw_cache.name_lock);
		if (!__fw_entry_found(fce->name)) {
			list_add(&fce->list, &fw_cache.fw_names);
		} else {
			kfree(fce);
			fce = NULL;
		}
		spin_unlock(&fw_cache.name_lock);
		if (fce)
			async_schedule_domain(__async_dev_cache_fw_image, fce, &fw_cache_domain);
	}
	async_synchronize_full_domain(&fw_cache_domain);
	loading_timeout = old_timeout;
}

int fw_pm_notify(struct notifier_block *, unsigned long mode, void *)
{
	switch (mode) {
	case PM_HIBERNATION_PREPARE:
	case PM_SUSPEND_PREPARE:
	case PM_RESTORE_PREPARE:
		kill_requests_without_uevent();
		device_cache_fw_images();
		break;
	case PM_POST_HIBERNATION:
	case PM_POST_SUSPEND:
	case PM_POST_RESTORE:
		mutex_lock(&fw_lock);
		fw_cache.state = FW_CACHE_IDLE;
		mutex_unlock(&fw_lock);
		device_uncache_fw_images_delay(10000);
		break;
	}
	return 0;
}

static int fw_suspend(void)
{
	fw_cache.state = FW_CACHE_IDLE;
	return 0;
}

static struct syscore_ops fw_syscore_ops = {
	.suspend = fw_suspend,
};

// ---- direct loading from the search paths ----------------------------------------------------

static int fw_read_file_contents(struct file *file, struct firmware_buf *fw_buf)
{
	loff_t size;
	char *buf;
	ssize_t rc;

	if (!S_ISREG(file_inode(file)->i_mode))
		return -ENOTTY;
	size = i_size_read(file_inode(file));
	if (size <= 0)
		return -EINVAL;
	// The file's own size is not trusted to fit the kernel's address space.
	if ((unsigned long long)size > fw_max_size)
		return -EFBIG;
	buf = (char *)vmalloc((unsigned long)size);
	if (!buf)
		return -ENOMEM;
	rc = kernel_read(file, 0, buf, (unsigned long)size);
	if (rc != size) {
		vfree(buf);
		return rc < 0 ? (int)rc : -EIO;
	}
	fw_buf->data = buf;
	fw_buf->size = (size_t)size;
	return 0;
}

static int fw_get_filesystem_firmware(struct device *device, struct firmware_buf *buf)
{
	int rc = -ENOENT;
	char *path;

	path = (char *)kmalloc(FW_PATH_MAX, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	for (size_t i = 0; i < ARRAY_SIZE(fw_path); i++) {
		struct file *file;

		if (!fw_path[i][0])
			continue;
		if (snprintf(path, FW_PATH_MAX, "%s/%s", fw_path[i], buf->fw_id) >= FW_PATH_MAX) {
			rc = -ENAMETOOLONG;
			continue;
		}
		file = filp_open(path, O_RDONLY, 0);
		if (IS_ERR(file)) {
			rc = (int)PTR_ERR(file);
			continue;
		}
		rc = fw_read_file_contents(file, buf);
		filp_close(file, NULL);
		if (rc)
			pr_debug("firmware, attempted to load %s, but failed with error %d\n", path,
				 rc);
		else
			break;
	}
	kfree(path);

	if (!rc) {
		fw_info(device, "firmware: direct-loading firmware %s\n", buf->fw_id);
		mutex_lock(&fw_lock);
		fw_status_set(buf, FW_STATUS_DONE);
		complete_all(&buf->completion);
		mutex_unlock(&fw_lock);
	}
	return rc;
}

// ---- the class and its files -----------------------------------------------------------------

static inline struct firmware_priv *to_firmware_priv(struct device *dev)
{
	return container_of(dev, struct firmware_priv, dev);
}

static ssize_t timeout_show(struct class_ *, struct class_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", loading_timeout);
}

static ssize_t timeout_store(struct class_ *, struct class_attribute *, const char *buf,
			     size_t count)
{
	long tmp = simple_strtol(buf, NULL, 10);

	loading_timeout = tmp < 0 ? 0 : (int)min_t(long, tmp, INT_MAX);
	return (ssize_t)count;
}

static struct class_attribute firmware_class_attrs[] = {
	__ATTR_RW(timeout),
	{ .attr = { .name = NULL, .mode = 0 }, .show = NULL, .store = NULL },
};

static void fw_dev_release(struct device *dev)
{
	kfree(to_firmware_priv(dev));
}

static int do_firmware_uevent(struct firmware_priv *fw_priv, struct kobj_uevent_env *env)
{
	if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->buf->fw_id))
		return -ENOMEM;
	if (add_uevent_var(env, "TIMEOUT=%i", loading_timeout))
		return -ENOMEM;
	if (add_uevent_var(env, "ASYNC=%d", fw_priv->nowait))
		return -ENOMEM;
	return 0;
}

static int firmware_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	int err = 0;

	mutex_lock(&fw_lock);
	if (fw_priv->buf)
		err = do_firmware_uevent(fw_priv, env);
	mutex_unlock(&fw_lock);
	return err;
}

static struct class_ firmware_class = {
	.name = "firmware",
	.class_attrs = firmware_class_attrs,
	.dev_uevent = firmware_uevent,
	.dev_release = fw_dev_release,
};

static ssize_t firmware_loading_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	int loading = 0;

	mutex_lock(&fw_lock);
	if (fw_priv->buf)
		loading = fw_status_is(fw_priv->buf, FW_STATUS_LOADING);
	mutex_unlock(&fw_lock);
	return sprintf(buf, "%d\n", loading);
}

static int fw_map_pages_buf(struct firmware_buf *buf)
{
	if (buf->data)
		vunmap(buf->data);
	buf->data = NULL;
	if (!buf->nr_pages)
		return 0;
	buf->data = vmap(buf->pages, (unsigned int)buf->nr_pages, 0, PAGE_KERNEL_RO);
	return buf->data ? 0 : -ENOMEM;
}

static ssize_t firmware_loading_store(struct device *dev, struct device_attribute *,
				      const char *buf, size_t count)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	struct firmware_buf *fw_buf;
	ssize_t written = (ssize_t)count;
	long loading = simple_strtol(buf, NULL, 10);

	mutex_lock(&fw_lock);
	fw_buf = fw_priv->buf;
	if (!fw_buf)
		goto out;

	switch (loading) {
	case 1:
		if (!fw_status_is(fw_buf, FW_STATUS_DONE)) {
			if (fw_buf->data)
				vunmap(fw_buf->data);
			fw_buf->data = NULL;
			fw_free_pages(fw_buf);
			fw_buf->size = 0;
			fw_status_set(fw_buf, FW_STATUS_LOADING);
		}
		break;
	case 0:
		if (fw_status_is(fw_buf, FW_STATUS_LOADING)) {
			fw_status_set(fw_buf, FW_STATUS_DONE);
			fw_status_clear(fw_buf, FW_STATUS_LOADING);
			if (fw_map_pages_buf(fw_buf)) {
				dev_err(dev, "%s: map pages failed\n", __func__);
				list_del_init(&fw_buf->pending_list);
				fw_status_set(fw_buf, FW_STATUS_ABORT);
				complete_all(&fw_buf->completion);
				written = -ENOMEM;
				break;
			}
			list_del_init(&fw_buf->pending_list);
			complete_all(&fw_buf->completion);
			break;
		}
		dev_err(dev, "%s: unexpected value (%d)\n", __func__, (int)loading);
		fw_load_abort(fw_priv);
		break;
	default:
		dev_err(dev, "%s: unexpected value (%d)\n", __func__, (int)loading);
		[[fallthrough]];
	case -1:
		fw_load_abort(fw_priv);
		break;
	}
out:
	mutex_unlock(&fw_lock);
	return written;
}

static DEVICE_ATTR(loading, 0644, firmware_loading_show, firmware_loading_store);

static ssize_t firmware_data_read(struct file *, struct kobject *kobj, struct bin_attribute *,
				  char *buffer, loff_t offset, size_t count)
{
	struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
	struct firmware_buf *buf;
	ssize_t ret_count;

	mutex_lock(&fw_lock);
	buf = fw_priv->buf;
	if (!buf || fw_status_is(buf, FW_STATUS_DONE)) {
		ret_count = -ENODEV;
		goto out;
	}
	if (offset < 0 || (unsigned long long)offset >= buf->size) {
		ret_count = 0;
		goto out;
	}
	count = min_t(size_t, count, buf->size - (size_t)offset);
	ret_count = (ssize_t)count;
	while (count) {
		size_t page_nr = (size_t)offset >> PAGE_SHIFT;
		size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
		size_t n = min_t(size_t, PAGE_SIZE - page_ofs, count);
		void *page_data = kmap(buf->pages[page_nr]);

		memcpy(buffer, (char *)page_data + page_ofs, n);
		kunmap(buf->pages[page_nr]);
		buffer += n;
		offset += (loff_t)n;
		count -= n;
	}
out:
	mutex_unlock(&fw_lock);
	return ret_count;
}

// Grows the page array and its pages to hold min_size bytes; min_size is within fw_max_size,
// so the page count fits an int.
static int fw_realloc_buffer(struct firmware_priv *fw_priv, size_t min_size)
{
	struct firmware_buf *buf = fw_priv->buf;
	int pages_needed = (int)(PAGE_ALIGN(min_size) >> PAGE_SHIFT);

	if (pages_needed > buf->page_array_size) {
		int new_array_size = max(pages_needed, buf->page_array_size * 2);
		struct page **new_pages;

		new_pages = (struct page **)vmalloc((unsigned long)new_array_size *
						    sizeof(void *));
		if (!new_pages) {
			fw_load_abort(fw_priv);
			return -ENOMEM;
		}
		if (buf->nr_pages)
			memcpy(new_pages, buf->pages, (size_t)buf->nr_pages * sizeof(void *));
		memset(&new_pages[buf->nr_pages], 0,
		       (size_t)(new_array_size - buf->nr_pages) * sizeof(void *));
		vfree(buf->pages);
		buf->pages = new_pages;
		buf->page_array_size = new_array_size;
	}
	while (buf->nr_pages < pages_needed) {
		buf->pages[buf->nr_pages] = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
		if (!buf->pages[buf->nr_pages]) {
			fw_load_abort(fw_priv);
			return -ENOMEM;
		}
		buf->nr_pages++;
	}
	return 0;
}

static ssize_t firmware_data_write(struct file *, struct kobject *kobj, struct bin_attribute *,
				   char *buffer, loff_t offset, size_t count)
{
	struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
	struct firmware_buf *buf;
	ssize_t retval;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;

	mutex_lock(&fw_lock);
	buf = fw_priv->buf;
	if (!buf || fw_status_is(buf, FW_STATUS_DONE)) {
		retval = -ENODEV;
		goto out;
	}
	if (!fw_range_ok(offset, count)) {
		retval = -EINVAL;
		goto out;
	}
	retval = fw_realloc_buffer(fw_priv, (size_t)offset + count);
	if (retval)
		goto out;
	retval = (ssize_t)count;
	while (count) {
		size_t page_nr = (size_t)offset >> PAGE_SHIFT;
		size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
		size_t n = min_t(size_t, PAGE_SIZE - page_ofs, count);
		void *page_data = kmap(buf->pages[page_nr]);

		memcpy((char *)page_data + page_ofs, buffer, n);
		kunmap(buf->pages[page_nr]);
		buffer += n;
		offset += (loff_t)n;
		count -= n;
	}
	buf->size = max_t(size_t, (size_t)offset, buf->size);
out:
	mutex_unlock(&fw_lock);
	return retval;
}

static struct bin_attribute firmware_attr_data = {
	.attr = { .name = "data", .mode = 0644 },
	.size = 0,
	.private_ = NULL,
	.read = firmware_data_read,
	.write = firmware_data_write,
	.mmap = NULL,
};

static struct attribute *fw_dev_attrs[] = {
	&dev_attr_loading.attr,
	NULL,
};

static struct bin_attribute *fw_dev_bin_attrs[] = {
	&firmware_attr_data,
	NULL,
};

static const struct attribute_group fw_dev_attr_group = {
	.name = NULL,
	.is_visible = NULL,
	.attrs = fw_dev_attrs,
	.bin_attrs = fw_dev_bin_attrs,
};

static const struct attribute_group *fw_dev_attr_groups[] = {
	&fw_dev_attr_group,
	NULL,
};

// ---- loading from user space -----------------------------------------------------------------

static struct firmware_priv *fw_create_instance(struct firmware *firmware, const char *fw_name,
						struct device *device, unsigned int opt_flags)
{
	struct firmware_priv *fw_priv;
	struct device *f_dev;

	fw_priv = (struct firmware_priv *)kzalloc(sizeof(*fw_priv), GFP_KERNEL);
	if (!fw_priv)
		return (struct firmware_priv *)ERR_PTR(-ENOMEM);
	fw_priv->nowait = !!(opt_flags & FW_REQ_NOWAIT);
	fw_priv->fw = firmware;
	f_dev = &fw_priv->dev;
	device_initialize(f_dev);
	dev_set_name(f_dev, "%s", fw_name);
	f_dev->parent = device;
	f_dev->class_ = &firmware_class;
	f_dev->groups = fw_dev_attr_groups;
	return fw_priv;
}

static int _request_firmware_load(struct firmware_priv *fw_priv, unsigned int opt_flags,
				  long timeout)
{
	struct device *f_dev = &fw_priv->dev;
	struct firmware_buf *buf = fw_priv->buf;
	long ret;
	int retval;

	buf->is_paged_buf = true;
	// The uevent goes out only once the files exist and the buffer is pending.
	f_dev->kobj.uevent_suppress = 1;
	retval = device_add(f_dev);
	if (retval) {
		dev_err(f_dev, "%s: device_register failed\n", __func__);
		goto err_put_dev;
	}

	mutex_lock(&fw_lock);
	list_add(&buf->pending_list, &pending_fw_head);
	mutex_unlock(&fw_lock);

	if (opt_flags & FW_REQ_UEVENT) {
		buf->need_uevent = true;
		f_dev->kobj.uevent_suppress = 0;
		pr_debug("firmware: requesting %s\n", buf->fw_id);
		kobject_uevent(&f_dev->kobj, KOBJ_ADD);
	} else {
		timeout = MAX_JIFFY_OFFSET;
	}

	ret = wait_for_completion_interruptible_timeout(&buf->completion,
							(unsigned long)timeout);
	if (ret <= 0) {
		mutex_lock(&fw_lock);
		if (fw_priv->buf)
			fw_load_abort(fw_priv);
		mutex_unlock(&fw_lock);
	}

	mutex_lock(&fw_lock);
	if (is_fw_load_aborted(buf))
		retval = -EAGAIN;
	else if (!buf->data)
		retval = -ENOMEM;
	else
		retval = 0;
	mutex_unlock(&fw_lock);

	device_del(f_dev);
err_put_dev:
	put_device(f_dev);
	return retval;
}

static int fw_load_from_user_helper(struct firmware *firmware, const char *name,
				    struct device *device, unsigned int opt_flags, long timeout)
{
	struct firmware_priv *fw_priv;

	fw_priv = fw_create_instance(firmware, name, device, opt_flags);
	if (IS_ERR(fw_priv))
		return (int)PTR_ERR(fw_priv);
	fw_priv->buf = (struct firmware_buf *)firmware->priv;
	return _request_firmware_load(fw_priv, opt_flags, timeout);
}

// ---- requests --------------------------------------------------------------------------------

static bool fw_get_builtin_firmware(struct firmware *fw, const char *name)
{
	for (const struct builtin_fw *b = builtin_fws; b->name; b++) {
		if (strcmp(name, b->name) == 0) {
			fw->size = b->size;
			fw->data = (const u8 *)b->data;
			return true;
		}
	}
	return false;
}

static bool fw_is_builtin_firmware(const struct firmware *fw)
{
	for (const struct builtin_fw *b = builtin_fws; b->name; b++)
		if (fw->data == b->data)
			return true;
	return false;
}

// 1 when the record already holds the image (built in, or a buffer another request loaded),
// 0 when the caller must load it into the record's new buffer, or a negative error.
static int _request_firmware_prepare(struct firmware **firmware_p, const char *name)
{
	struct firmware *firmware;
	struct firmware_buf *buf;
	int ret;

	*firmware_p = firmware = (struct firmware *)kzalloc(sizeof(*firmware), GFP_KERNEL);
	if (!firmware) {
		pr_err("%s: kmalloc(struct firmware) failed\n", __func__);
		return -ENOMEM;
	}
	if (fw_get_builtin_firmware(firmware, name)) {
		pr_info("firmware: using built-in firmware %s\n", name);
		return 1;
	}
	ret = fw_lookup_and_allocate_buf(name, &fw_cache, &buf);
	if (ret < 0)
		return ret;
	firmware->priv = buf;
	if (ret > 0) {
		ret = sync_cached_firmware_buf(buf);
		if (!ret) {
			fw_set_page_data(buf, firmware);
			return 1;
		}
		return ret;
	}
	return 0;
}

static int assign_firmware_buf(struct firmware *fw, struct device *device,
			       unsigned int opt_flags)
{
	struct firmware_buf *buf = (struct firmware_buf *)fw->priv;

	mutex_lock(&fw_lock);
	if (!buf->size || is_fw_load_aborted(buf)) {
		mutex_unlock(&fw_lock);
		return -ENOENT;
	}
	// The name stays on the device, for the cache to bring the image in before the next
	// sleep; a failed record only loses that.
	if (device && (opt_flags & FW_REQ_UEVENT))
		fw_add_devm_name(device, buf->fw_id);
	if (fw_cache.state == FW_CACHE_ACTIVE)
		fw_cache_piggyback_on_request(buf->fw_id);
	fw_set_page_data(buf, fw);
	mutex_unlock(&fw_lock);
	return 0;
}

static void _release_firmware(struct firmware *fw, bool ended_in_failure)
{
	struct firmware_buf *buf = (struct firmware_buf *)fw->priv;

	if (buf && ended_in_failure) {
		// Requests that joined this buffer must not wait for a load nobody will finish.
		mutex_lock(&fw_lock);
		__fw_load_abort(buf);
		mutex_unlock(&fw_lock);
	}
	if (buf)
		fw_free_buf(buf);
	kfree(fw);
}

static int _request_firmware(const struct firmware **firmware_p, const char *name,
			     struct device *device, unsigned int opt_flags)
{
	struct firmware *fw = NULL;
	long timeout;
	int ret;
	bool own_load = false;

	if (!firmware_p)
		return -EINVAL;
	if (!name || name[0] == '\0')
		return -EINVAL;

	ret = _request_firmware_prepare(&fw, name);
	if (ret != 0) {
		if (ret > 0)
			ret = 0;
		goto out;
	}
	own_load = true;

	timeout = fw_loading_wait_jiffies(loading_timeout);
	if (opt_flags & FW_REQ_NOWAIT) {
		timeout = usermodehelper_read_lock_wait(timeout);
		if (!timeout) {
			pr_err("firmware: %s loading timed out\n", name);
			ret = -EBUSY;
			goto out;
		}
	} else {
		ret = usermodehelper_read_trylock();
		if (WARN_ON(ret)) {
			pr_err("firmware: %s will not be loaded\n", name);
			goto out;
		}
	}

	ret = fw_get_filesystem_firmware(device, (struct firmware_buf *)fw->priv);
	if (ret) {
		fw_err(device, "firmware: failed to load %s (%d)\n", name, ret);
		if (!(opt_flags & FW_REQ_NO_WARN))
			fw_warn(device, "Direct firmware load for %s failed with error %d\n", name,
				ret);
		if (opt_flags & FW_REQ_USERHELPER) {
			fw_warn(device, "Falling back to user helper\n");
			ret = fw_load_from_user_helper(fw, name, device, opt_flags, timeout);
		}
	}
	if (!ret)
		ret = assign_firmware_buf(fw, device, opt_flags);
	usermodehelper_read_unlock();

out:
	if (ret < 0) {
		if (fw)
			_release_firmware(fw, own_load);
		fw = NULL;
	}
	*firmware_p = fw;
	return ret;
}

int request_firmware(const struct firmware **firmware_p, const char *name,
		     struct device *device)
{
	return _request_firmware(firmware_p, name, device, FW_REQ_UEVENT);
}

int request_firmware_direct(const struct firmware **firmware_p, const char *name,
			    struct device *device)
{
	return _request_firmware(firmware_p, name, device, FW_REQ_UEVENT | FW_REQ_NO_WARN);
}

void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	if (!fw_is_builtin_firmware(fw))
		_release_firmware((struct firmware *)fw, false);
	else
		kfree(fw);
}

static void request_firmware_work_func(struct work_struct *work)
{
	struct firmware_work *fw_work = container_of(work, struct firmware_work, work);
	const struct firmware *fw;

	_request_firmware(&fw, fw_work->name, fw_work->device, fw_work->opt_flags);
	fw_work->cont(fw, fw_work->context);
	put_device(fw_work->device);
	fw_module_put(fw_work->module);
	kfree(fw_work);
}

int request_firmware_nowait(struct module *module, bool uevent, const char *name,
			    struct device *device, gfp_t gfp, void *context,
			    void (*cont)(const struct firmware *fw, void *context))
{
	struct firmware_work *fw_work;

	fw_work = (struct firmware_work *)kzalloc(sizeof(*fw_work), gfp);
	if (!fw_work)
		return -ENOMEM;
	fw_work->module = module;
	fw_work->name = name;
	fw_work->device = device;
	fw_work->context = context;
	fw_work->cont = cont;
	fw_work->opt_flags = FW_REQ_NOWAIT | (uevent ? FW_REQ_UEVENT : FW_REQ_USERHELPER);
	if (!fw_module_get(module)) {
		kfree(fw_work);
		return -EFAULT;
	}
	get_device(fw_work->device);
	INIT_WORK(&fw_work->work, request_firmware_work_func);
	schedule_work(&fw_work->work);
	return 0;
}

// ---- start-up and going down ---------------------------------------------------------------

static void kill_pending_fw_fallback_reqs(void)
{
	struct firmware_buf *buf, *next;

	mutex_lock(&fw_lock);
	list_for_each_entry_safe(buf, next, &pending_fw_head, pending_list)
		__fw_load_abort(buf);
	mutex_unlock(&fw_lock);
}

int fw_shutdown_notify(struct notifier_block *, unsigned long, void *)
{
	// Nobody will answer a load once the machine goes down; holding up the reboot for the
	// timeout helps no one.
	kill_pending_fw_fallback_reqs();
	return NOTIFY_DONE;
}

static struct notifier_block fw_shutdown_nb = {
	.notifier_call = fw_shutdown_notify,
};

static int __init firmware_class_init(void)
{
	spin_lock_init(&fw_cache.lock);
	INIT_LIST_HEAD(&fw_cache.head);
	fw_cache.state = FW_CACHE_IDLE;
	spin_lock_init(&fw_cache.name_lock);
	INIT_LIST_HEAD(&fw_cache.fw_names);
	INIT_DELAYED_WORK(&fw_cache.work, device_uncache_fw_images_work);
	fw_cache.pm_notify.notifier_call = fw_pm_notify;
	register_pm_notifier(&fw_cache.pm_notify);
	register_syscore_ops(&fw_syscore_ops);
	register_reboot_notifier(&fw_shutdown_nb);
	return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);
