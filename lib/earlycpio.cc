// Finds a file in a cpio archive in memory, for start-up code that runs before any file system
// (early microcode loading).
//
// The archive is outside data: every header field is checked as hexadecimal, every offset against
// the archive's end (in integer arithmetic, so that a huge size cannot wrap a pointer), and an
// entry's name must end with its NUL inside its field before it can match and be read as a string.
#include <norvo/earlycpio.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>

enum cpio_fields {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};

// 6 characters of magic, then 13 fields of 8 hexadecimal characters.
static const size_t cpio_header_len = 8 * C_NFIELDS - 2;
static_assert(8 * C_NFIELDS - 2 == 110);

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	struct cpio_data cd = { NULL, 0, "" };
	size_t mypathsize = strlen(path);
	const char *p = (const char *)data;
	unsigned int ch[C_NFIELDS];

	while (len > cpio_header_len) {
		if (!*p) {
			// Headers are 4-byte aligned: padding is skipped a word at a time.
			p += 4;
			len -= 4;
			continue;
		}

		int width = 6; // the magic field is only 6 characters
		for (int i = 0; i < C_NFIELDS; i++) {
			unsigned int v = 0;

			while (width--) {
				unsigned char c = *p++, x;

				v <<= 4;
				x = c - '0';
				if (x < 10) {
					v += x;
					continue;
				}
				x = (c | 0x20) - 'a';
				if (x < 6) {
					v += x + 10;
					continue;
				}
				return cd; // not hexadecimal
			}
			ch[i] = v;
			width = 8;
		}

		if (ch[C_MAGIC] - 0x070701 > 1)
			return cd; // neither "070701" nor "070702"

		len -= cpio_header_len;

		// Offsets from the name: the data, then the next entry, each 4-byte aligned.
		unsigned long base = (unsigned long)p;
		u64 data_off = ((u64)base + ch[C_NAMESIZE] + 3) / 4 * 4 - base;
		u64 next_off = ((u64)base + data_off + ch[C_FILESIZE] + 3) / 4 * 4 - base;

		if (next_off > len)
			return cd; // the entry runs past the end

		// A name that does not end inside its field is never read as a string: no match.
		if ((ch[C_MODE] & 0170000) == 0100000 && ch[C_NAMESIZE] >= mypathsize &&
		    ch[C_NAMESIZE] && p[ch[C_NAMESIZE] - 1] == '\0' && !memcmp(p, path, mypathsize)) {
			*nextoff = (long)(base + next_off - (unsigned long)data);
			if (ch[C_NAMESIZE] - mypathsize >= MAX_CPIO_FILE_NAME)
				pr_warn("File %s exceeding MAX_CPIO_FILE_NAME [%d]\n", p,
					MAX_CPIO_FILE_NAME);
			strlcpy(cd.name, p + mypathsize, MAX_CPIO_FILE_NAME);
			cd.data = (void *)(base + (unsigned long)data_off);
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		len -= next_off;
		p += next_off;
	}
	return cd;
}
