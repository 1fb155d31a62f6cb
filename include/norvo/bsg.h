// bsg: a character device per request-based queue (node "bsg/NAME") through which programs send
// protocol command blocks described by sg_io_v4 headers, synchronously by ioctl or
// asynchronously by writing headers and reading the completed ones back.
#pragma once
#include <norvo/types.h>
#include <norvo/kref.h>

struct device;
struct request_queue;

#define BSG_GUARD 'Q'
#define BSG_PROTOCOL_SCSI 0
#define BSG_SUB_PROTOCOL_SCSI_CMD 0
#define BSG_SUB_PROTOCOL_SCSI_TMF 1
#define BSG_SUB_PROTOCOL_SCSI_TRANSPORT 2
#define BSG_FLAG_Q_AT_TAIL 0x10

// Ioctls of bsg's own (the others are the pass-through ones).
enum {
	BSG_GET_COMMAND_Q = 0x2270,
	BSG_SET_COMMAND_Q = 0x2271,
};

// User memory; pointers are 64-bit fields of which the low 32 bits are used.
struct sg_io_v4 {
	s32 guard;
	u32 protocol;
	u32 subprotocol;
	u32 request_len;
	u64 request;
	u64 request_tag;
	u32 request_attr;
	u32 request_priority;
	u32 request_extra;
	u32 max_response_len;
	u64 response;
	u32 dout_iovec_count;
	u32 dout_xfer_len;
	u32 din_iovec_count;
	u32 din_xfer_len;
	u64 dout_xferp;
	u64 din_xferp;
	u32 timeout; // milliseconds
	u32 flags;
	u64 usr_ptr;
	u32 spare_in;
	u32 driver_status;
	u32 transport_status;
	u32 device_status;
	u32 retry_delay;
	u32 info;
	u32 duration; // milliseconds; the start time in jiffies while queued
	u32 response_len;
	s32 din_resid;
	s32 dout_resid;
	u64 generated_tag;
	u32 spare_out;
	u32 padding;
} __attribute__((aligned(4)));
static_assert(sizeof(struct sg_io_v4) == 160);
static_assert(__builtin_offsetof(struct sg_io_v4, request) == 16);
static_assert(__builtin_offsetof(struct sg_io_v4, max_response_len) == 44);
static_assert(__builtin_offsetof(struct sg_io_v4, dout_xfer_len) == 60);
static_assert(__builtin_offsetof(struct sg_io_v4, din_xferp) == 80);
static_assert(__builtin_offsetof(struct sg_io_v4, usr_ptr) == 96);
static_assert(__builtin_offsetof(struct sg_io_v4, driver_status) == 108);
static_assert(__builtin_offsetof(struct sg_io_v4, info) == 124);
static_assert(__builtin_offsetof(struct sg_io_v4, din_resid) == 136);
static_assert(__builtin_offsetof(struct sg_io_v4, generated_tag) == 144);

// A queue's bsg registration, embedded in the queue. (bsg_mutex) for all but ref.
struct bsg_class_device {
	struct device *class_dev; // NULL when not registered
	struct device *parent; // referenced while registered or open
	int minor;
	struct request_queue *queue;
	struct kref ref; // the registration plus every open
	void (*release)(struct device *parent);
};

extern "C" {
int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
		       void (*release)(struct device *));
void bsg_unregister_queue(struct request_queue *q);
}
