// The "nop" tracer: current when no other is selected, records nothing itself, and carries two
// options that show a tracer accepting and refusing an option change.
#include <norvo/trace.h>
#include <norvo/printk.h>
#include <norvo/errno.h>

enum {
	TRACE_NOP_OPT_ACCEPT = 0x1,
	TRACE_NOP_OPT_REFUSE = 0x2,
};

static struct tracer_opt nop_opts[] = {
	{ "test_nop_accept", TRACE_NOP_OPT_ACCEPT },
	{ "test_nop_refuse", TRACE_NOP_OPT_REFUSE },
	{ nullptr, 0 },
};

static struct tracer_flags nop_flags = { .val = 0, .opts = nop_opts };

static struct trace_array *ctx_trace;

static int nop_trace_init(struct trace_array *tr)
{
	ctx_trace = tr;
	return 0;
}

static void nop_trace_reset(struct trace_array *)
{
}

// The core stores the new value itself once this accepts.
static int nop_set_flag(struct trace_array *, u32, u32 bit, int set)
{
	if (bit == TRACE_NOP_OPT_ACCEPT) {
		printk(KERN_DEBUG "nop_test_accept flag set to %d: we accept."
				  " Now cat trace_options to see the result\n", set);
		return 0;
	}
	if (bit == TRACE_NOP_OPT_REFUSE) {
		printk(KERN_DEBUG "nop_test_refuse flag set to %d: we refuse."
				  "Now cat trace_options to see the result\n", set);
		return -EINVAL;
	}
	return 0;
}

struct tracer nop_trace = {
	.name = "nop",
	.init = nop_trace_init,
	.reset = nop_trace_reset,
	.set_flag = nop_set_flag,
	.flags = &nop_flags,
	.allow_instances = true,
};
