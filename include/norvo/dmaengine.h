// Slave DMA channels: a controller driver registers a dma_device with its channels and
// operations; a client takes a private channel, configures it for its device's register, and
// runs single-buffer transfers whose completion callback runs in the controller's callback
// context.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/errno.h>

struct device;
struct dma_chan;
struct dma_device;

enum dma_transfer_direction {
	DMA_MEM_TO_MEM = 0,
	DMA_MEM_TO_DEV = 1,
	DMA_DEV_TO_MEM = 2,
	DMA_DEV_TO_DEV = 3,
	DMA_TRANS_NONE = 4,
};

enum dma_slave_buswidth {
	DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
	DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
	DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
	DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
};

enum dma_status {
	DMA_COMPLETE = 0,
	DMA_IN_PROGRESS = 1,
	DMA_PAUSED = 2,
	DMA_ERROR = 3,
};

enum dma_transaction_type {
	DMA_MEMCPY = 0,
	DMA_SLAVE = 1,
	DMA_PRIVATE = 2,
};

typedef unsigned int dma_cap_mask_t;
#define dma_cap_zero(mask) ((mask) = 0)
#define dma_cap_set(tx, mask) ((mask) |= 1u << (tx))
#define dma_has_cap(tx, mask) (((mask) >> (tx)) & 1u)

// Descriptor flags.
#define DMA_PREP_INTERRUPT (1u << 0)
#define DMA_CTRL_ACK (1u << 1)

typedef s32 dma_cookie_t;

struct dma_slave_config {
	enum dma_transfer_direction direction;
	dma_addr_t src_addr;
	dma_addr_t dst_addr;
	enum dma_slave_buswidth src_addr_width;
	enum dma_slave_buswidth dst_addr_width;
	u32 src_maxburst;
	u32 dst_maxburst;
};

struct dma_tx_state {
	dma_cookie_t last;
	dma_cookie_t used;
	u32 residue;
};

typedef void (*dma_async_tx_callback)(void *param);

struct dma_async_tx_descriptor {
	dma_cookie_t cookie;
	unsigned int flags;
	struct dma_chan *chan;
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	dma_async_tx_callback callback;
	void *callback_param;
};

struct dma_chan {
	struct dma_device *device;
	struct list_head device_node;
	int chan_id;
	int client_count; // taken by a client
	void *private_;	  // what the client's filter stored
};

struct dma_device {
	struct list_head global_node;
	struct list_head channels;
	dma_cap_mask_t cap_mask;
	struct device *dev;
	int (*device_config)(struct dma_chan *chan, struct dma_slave_config *config);
	struct dma_async_tx_descriptor *(*device_prep_slave_single)(struct dma_chan *chan,
								     dma_addr_t buf, size_t len,
								     enum dma_transfer_direction dir,
								     unsigned long flags);
	void (*device_issue_pending)(struct dma_chan *chan);
	int (*device_pause)(struct dma_chan *chan);
	int (*device_terminate_all)(struct dma_chan *chan);
	enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie,
					    struct dma_tx_state *state);
	void (*device_free_chan_resources)(struct dma_chan *chan);
};

typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

extern "C" {
int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name);
void dma_release_channel(struct dma_chan *chan);
}

static inline int dmaengine_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
	if (chan->device->device_config)
		return chan->device->device_config(chan, config);
	return -ENOSYS; // the controller takes no configuration
}

static inline struct dma_async_tx_descriptor *
dmaengine_prep_slave_single(struct dma_chan *chan, dma_addr_t buf, size_t len,
			    enum dma_transfer_direction dir, unsigned long flags)
{
	if (!chan->device->device_prep_slave_single)
		return NULL;
	return chan->device->device_prep_slave_single(chan, buf, len, dir, flags);
}

static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc)
{
	return desc->tx_submit(desc);
}

static inline void dma_async_issue_pending(struct dma_chan *chan)
{
	chan->device->device_issue_pending(chan);
}

static inline int dmaengine_pause(struct dma_chan *chan)
{
	if (chan->device->device_pause)
		return chan->device->device_pause(chan);
	return -ENOSYS;
}

static inline int dmaengine_terminate_all(struct dma_chan *chan)
{
	if (chan->device->device_terminate_all)
		return chan->device->device_terminate_all(chan);
	return -ENOSYS;
}

static inline enum dma_status dmaengine_tx_status(struct dma_chan *chan, dma_cookie_t cookie,
						  struct dma_tx_state *state)
{
	return chan->device->device_tx_status(chan, cookie, state);
}
