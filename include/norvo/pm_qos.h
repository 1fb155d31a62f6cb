// Quality-of-service requests: the classes of the system-wide constraints, what a request does
// to its class's target, and the kinds of a device's constraints.
#pragma once

enum {
	PM_QOS_RESERVED = 0,
	PM_QOS_CPU_DMA_LATENCY = 1,
	PM_QOS_NETWORK_LATENCY = 2,
	PM_QOS_NETWORK_THROUGHPUT = 3,
};

// Fixed underlying types: the records show them as unsigned fields of their own type.
enum pm_qos_req_action : unsigned int {
	PM_QOS_ADD_REQ = 0,
	PM_QOS_UPDATE_REQ = 1,
	PM_QOS_REMOVE_REQ = 2,
};

enum dev_pm_qos_req_type : unsigned int {
	DEV_PM_QOS_RESUME_LATENCY = 1,
	DEV_PM_QOS_LATENCY_TOLERANCE = 2,
	DEV_PM_QOS_FLAGS = 3,
};
