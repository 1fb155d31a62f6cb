// Test helper of the block suites: a disk's "change" uevents heard on a kernel-object netlink
// socket, as udev hears them.
#pragma once
#include <norvo/ktest.h>
#include <norvo/net.h>
#include <norvo/socket.h>
#include <norvo/uio.h>
#include <norvo/netlink.h>
#include <norvo/string.h>

// A socket in the uevent group, or NULL with the failure recorded.
static inline struct socket *kt_uevent_listen(struct ktest *t)
{
	struct sockaddr_nl addr = { AF_NETLINK, 0, 0, 1 };
	struct socket *s = NULL;

	KTEST_EXPECT_EQ(t, sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT, &s), 0);
	if (s && kernel_bind(s, (struct sockaddr *)&addr, sizeof(addr))) {
		KTEST_EXPECT(t, false);
		sock_release(s);
		s = NULL;
	}
	return s;
}

// Takes every datagram waiting on s; for each "change" of a device path ending in /disk, one
// line in out with its DISK_* keys in the order sent, separated by spaces. Returns the number of
// such datagrams.
static inline int kt_uevents_of(struct socket *s, const char *disk, char *out, size_t size)
{
	static char buf[1024];
	char tail[48];
	int n = 0;

	out[0] = '\0';
	snprintf(tail, sizeof(tail), "/%s", disk);
	for (;;) {
		struct msghdr msg = {};
		struct kvec v = { buf, sizeof(buf) - 1 };
		int len = kernel_recvmsg(s, &msg, &v, 1, sizeof(buf) - 1, MSG_DONTWAIT);
		size_t hl, tl = strlen(tail);

		if (len <= 0)
			break;
		buf[len] = '\0';
		hl = strlen(buf);
		if (strncmp(buf, "change@", 7) || hl < tl || strcmp(buf + hl - tl, tail))
			continue;
		if (n)
			strlcat(out, "\n", size);
		n++;
		bool first = true;
		for (int off = 0; off < len; off += (int)strlen(buf + off) + 1) {
			if (strncmp(buf + off, "DISK_", 5))
				continue;
			if (!first)
				strlcat(out, " ", size);
			strlcat(out, buf + off, size);
			first = false;
		}
	}
	return n;
}
