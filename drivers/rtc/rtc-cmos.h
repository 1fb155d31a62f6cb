// What the CMOS clock's suite may see of the driver's single state.
#pragma once
#include <norvo/rtc.h>
#include <norvo/sysfs.h>

struct cmos_rtc_test_view {
	struct rtc_device *rtc;
	int irq;
	bool *alarm_disable_quirk;
	struct bin_attribute *nvram;
	struct device *dev;
	u8 *century;
};

extern "C" void cmos_rtc_test_view(struct cmos_rtc_test_view *v);
