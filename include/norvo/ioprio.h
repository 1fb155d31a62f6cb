// I/O priorities: class in bits 13-15, level in bits 0-12 of a 16-bit value.
#pragma once
#include <norvo/types.h>

struct task_struct;

#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1UL << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(mask) ((mask) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(mask) ((mask) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(class, data) (((class) << IOPRIO_CLASS_SHIFT) | (data))
#define ioprio_valid(mask) (IOPRIO_PRIO_CLASS((mask)) != IOPRIO_CLASS_NONE)

enum {
	IOPRIO_CLASS_NONE,
	IOPRIO_CLASS_RT,
	IOPRIO_CLASS_BE,
	IOPRIO_CLASS_IDLE,
};

#define IOPRIO_BE_NR 8 // levels of the real-time and best-effort classes
#define IOPRIO_NORM 4 // what a task without a context reports (class none, level 4)

enum {
	IOPRIO_WHO_PROCESS = 1,
	IOPRIO_WHO_PGRP,
	IOPRIO_WHO_USER,
};

extern "C" {
int ioprio_best(unsigned short aprio, unsigned short bprio);
int set_task_ioprio(struct task_struct *task, int ioprio);
int get_task_ioprio(struct task_struct *p);
int ioprio_check_cap(int ioprio);
}
