// What the power suites share: a device's power directory, in the sysfs a suite mounted at `mnt`,
// read and written as text.
#pragma once
#include <norvo/ktest_file.h>
#include <norvo/kernel.h>
#include <norvo/string.h>

// The file's text, or "error N" when it cannot be read; valid until the next read.
static inline const char *power_file_read(const char *mnt, const char *dev, const char *file)
{
	static char buf[128];
	char path[96];
	long n;

	snprintf(path, sizeof(path), "%s/devices/%s/power/%s", mnt, dev, file);
	n = ktest_read_file(path, buf, sizeof(buf));
	if (n < 0)
		snprintf(buf, sizeof(buf), "error %ld", n);
	return buf;
}

static inline long power_file_write(const char *mnt, const char *dev, const char *file,
				    const char *text)
{
	char path[96];

	snprintf(path, sizeof(path), "%s/devices/%s/power/%s", mnt, dev, file);
	return ktest_write_file(path, text, strlen(text));
}
