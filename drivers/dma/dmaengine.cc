// The registry of slave DMA controllers and the hand-out of their channels to clients.
// STAND-IN: the DMA engine core is reduced to the registry and private channel requests:
// no public channel sharing, no channel tables in firmware (a named request finds none), no
// sysfs class.
#include <norvo/dmaengine.h>
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/mutex.h>
#include <norvo/device.h>

static LIST_HEAD(dma_device_list);
static DEFINE_MUTEX(dma_list_mutex);

int dma_async_device_register(struct dma_device *device)
{
	struct dma_chan *chan;
	int id = 0;

	if (!device || !device->device_issue_pending || !device->device_tx_status)
		return -EINVAL;
	list_for_each_entry(chan, &device->channels, device_node) {
		chan->device = device;
		chan->chan_id = id++;
		chan->client_count = 0;
	}
	mutex_lock(&dma_list_mutex);
	list_add_tail(&device->global_node, &dma_device_list);
	mutex_unlock(&dma_list_mutex);
	return 0;
}

void dma_async_device_unregister(struct dma_device *device)
{
	mutex_lock(&dma_list_mutex);
	list_del(&device->global_node);
	mutex_unlock(&dma_list_mutex);
}

// A channel goes to one client at a time; the filter sees only channels still free.
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
	struct dma_device *device;
	struct dma_chan *chan;

	mutex_lock(&dma_list_mutex);
	list_for_each_entry(device, &dma_device_list, global_node) {
		if (mask && (*mask & ~device->cap_mask))
			continue;
		list_for_each_entry(chan, &device->channels, device_node) {
			if (chan->client_count)
				continue;
			if (fn && !fn(chan, fn_param))
				continue;
			chan->client_count = 1;
			mutex_unlock(&dma_list_mutex);
			return chan;
		}
	}
	mutex_unlock(&dma_list_mutex);
	return NULL;
}

struct dma_chan *dma_request_slave_channel(struct device *, const char *)
{
	return NULL;
}

void dma_release_channel(struct dma_chan *chan)
{
	mutex_lock(&dma_list_mutex);
	chan->client_count = 0;
	if (chan->device->device_free_chan_resources)
		chan->device->device_free_chan_resources(chan);
	chan->private_ = NULL;
	mutex_unlock(&dma_list_mutex);
}
