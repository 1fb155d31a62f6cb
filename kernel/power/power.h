// Shared by the files of system sleep: the transition lock and the control directory.
#pragma once

#include <norvo/mutex.h>
#include <norvo/kobject.h>

extern "C" {
extern struct mutex pm_mutex;
extern struct kobject *power_kobj;
extern struct workqueue_struct *pm_wq;
}
