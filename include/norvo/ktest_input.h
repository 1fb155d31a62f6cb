// Input fixtures of the in-kernel tests (test image only): a handler that records events takes
// each device it matches through one plain handle, named after the handler.
#pragma once
#include <norvo/input.h>
#include <norvo/slab.h>
#include <norvo/errno.h>

static inline int ktest_input_connect(struct input_handler *handler, struct input_dev *dev,
				      const struct input_device_id *)
{
	struct input_handle *handle = (struct input_handle *)kzalloc(sizeof(*handle), GFP_KERNEL);
	int error;

	if (!handle)
		return -ENOMEM;
	handle->dev = dev;
	handle->handler = handler;
	handle->name = handler->name;
	error = input_register_handle(handle);
	if (error)
		goto free_handle;
	error = input_open_device(handle);
	if (error)
		goto unregister;
	return 0;

unregister:
	input_unregister_handle(handle);
free_handle:
	kfree(handle);
	return error;
}

static inline void ktest_input_disconnect(struct input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}
