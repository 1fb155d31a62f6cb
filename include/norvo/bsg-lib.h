// The bsg job library: a transport driver whose queue bsg_setup_queue prepared receives each
// command as a job with its payloads as scatter lists, and ends it with bsg_job_done.
#pragma once
#include <norvo/bsg.h>
#include <norvo/blkdev.h>

struct scatterlist;

struct bsg_buffer {
	unsigned int payload_len;
	int sg_cnt;
	struct scatterlist *sg_list;
};

struct bsg_job {
	struct device *dev;
	struct request *req;
	void *request; // the command block
	void *reply; // the request's sense buffer
	unsigned int request_len;
	unsigned int reply_len;
	struct bsg_buffer request_payload;
	struct bsg_buffer reply_payload;
	void *dd_data; // the driver's private area, or NULL when it has none
};

typedef int(bsg_job_fn)(struct bsg_job *job);

extern "C" {
int bsg_setup_queue(struct device *dev, struct request_queue *q, const char *name,
		    bsg_job_fn *job_fn, int dd_job_size);
void bsg_request_fn(struct request_queue *q);
void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len);
}
