// The write-back settings under /proc/sys/vm: their defaults, a value written and read back, and
// the values refused (negative, or so large that the interval would wrap in jiffies).
#include "utest.h"
#include "files.h"

namespace {
constexpr int O_RDONLY = 0, O_WRONLY = 1;
constexpr long EINVAL = 22;

// The setting's text, without its newline; empty when it cannot be read.
void read_setting(const char *path, char *buf, size_t size)
{
	long n = read_file(path, buf, size);

	if (n <= 0)
		buf[0] = 0;
	else if (buf[n - 1] == '\n')
		buf[n - 1] = 0;
}
} // namespace

UTEST(interval_settings)
{
	static const struct {
		const char *path, *initial, *too_big;
	} settings[] = {
		{ "/proc/sys/vm/dirty_writeback_centisecs", "500", "429496730" },
		{ "/proc/sys/vm/dirty_expire_centisecs", "3000", "429496730" },
		{ "/proc/sys/vm/dirtytime_expire_seconds", "43200", "4294968" },
	};
	char buf[32];

	UASSERT(mount_proc());
	for (const auto &s : settings) {
		read_setting(s.path, buf, sizeof(buf));
		UEXPECT(!strcmp(buf, s.initial));
		UEXPECT_EQ(write_file(s.path, "250\n"), 4);
		UEXPECT_EQ(write_file(s.path, "-1\n"), -EINVAL);
		UEXPECT_EQ(write_file(s.path, s.too_big), -EINVAL);
		read_setting(s.path, buf, sizeof(buf));
		UEXPECT(!strcmp(buf, "250"));
		UEXPECT_EQ(write_file(s.path, s.initial), (long)strlen(s.initial));
		read_setting(s.path, buf, sizeof(buf));
		UEXPECT(!strcmp(buf, s.initial));
	}
}

int main(int argc, char **argv, char **)
{
	return utest_main(argc, argv);
}
