// Machine-check records in the firmware's persistent error store: each record wrapped in a
// one-section platform error record before a panic, and read back (and cleared) after the
// reboot ahead of the in-memory log. Firmware-reported memory errors become records here too.
#include "mce-internal.h"
#include <norvo/errno.h>
#include <norvo/string.h>
#include <acpi/apei.h>

#define CPER_SIG_RECORD "CPER"
#define CPER_RECORD_REV 0x0100
#define CPER_SIG_END 0xffffffffu
#define CPER_SEV_FATAL 1
#define CPER_RECORD_LEN 288
#define CPER_SECTION_OFFSET 200
#define CPER_SEC_REV 0x0100
#define CPER_SEC_PRIMARY 1
#define CPER_HW_ERROR_FLAGS_PREVERR 2

// 75A574E3-5052-4B29-8A8E-BE2C6490B89D, the creator of the records this code writes.
static const u8 creator_mce[16] = { 0xe3, 0x74, 0xa5, 0x75, 0x52, 0x50, 0x29, 0x4b,
				    0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d };
// E8F56FFE-919C-4CC5-BA88-65ABE14913BB: a machine-check exception.
static const u8 notify_mce[16] = { 0xfe, 0x6f, 0xf5, 0xe8, 0x9c, 0x91, 0xc5, 0x4c,
				   0xba, 0x88, 0x65, 0xab, 0xe1, 0x49, 0x13, 0xbb };
// FE08FFBE-95E4-4BE7-BC73-4096044A38FC: the section holds an x86 machine-check record.
static const u8 section_mce[16] = { 0xbe, 0xff, 0x08, 0xfe, 0xe4, 0x95, 0xe7, 0x4b,
				    0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc };

struct cper_record_header {
	char signature[4];
	u16 revision;
	u32 signature_end;
	u16 section_count;
	u32 error_severity;
	u32 validation_bits;
	u32 record_length;
	u64 timestamp;
	u8 platform_id[16];
	u8 partition_id[16];
	u8 creator_id[16];
	u8 notification_type[16];
	u64 record_id;
	u32 flags;
	u64 persistence_information;
	u8 reserved[12];
} __attribute__((packed, aligned(4)));

struct cper_section_descriptor {
	u32 section_offset;
	u32 section_length;
	u16 revision;
	u8 validation_bits;
	u8 reserved;
	u32 flags;
	u8 section_type[16];
	u8 fru_id[16];
	u32 section_severity;
	u8 fru_text[20];
} __attribute__((packed, aligned(4)));

struct cper_mce_record {
	struct cper_record_header hdr;
	struct cper_section_descriptor sec_hdr;
	struct mce mce;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct cper_record_header) == 128, "the header is the firmware's");
static_assert(sizeof(struct cper_mce_record) == CPER_RECORD_LEN, "the record is the firmware's");

// The store: the firmware's error-record store once it is up (apei_mce_erst_ready), or a test's
// own; without one every operation answers -ENODEV and /dev/mcelog reads only its own log.
const struct mce_erst_ops *mce_erst;

static int erst_next(int *pos, u64 *record_id)
{
	return erst_get_record_id_next(pos, record_id);
}

static ssize_t erst_read_any(u64 record_id, void *record, size_t buflen)
{
	return erst_read(record_id, (struct cper_record_header *)record, buflen);
}

static int erst_write_any(const void *record, size_t)
{
	return erst_write((const struct cper_record_header *)record);
}

static const struct mce_erst_ops erst_store = {
	.get_record_id_begin = erst_get_record_id_begin,
	.get_record_id_next = erst_next,
	.get_record_id_end = erst_get_record_id_end,
	.read = erst_read_any,
	.write = erst_write_any,
	.clear = erst_clear,
	.get_record_count = erst_get_record_count,
	.next_record_id = cper_next_record_id,
};

void apei_mce_erst_ready(void)
{
	mce_erst = &erst_store;
}

int apei_write_mce(struct mce *m)
{
	struct cper_mce_record rcd;

	if (!mce_erst)
		return -ENODEV;
	memset(&rcd, 0, sizeof(rcd));
	memcpy(rcd.hdr.signature, CPER_SIG_RECORD, 4);
	rcd.hdr.revision = CPER_RECORD_REV;
	rcd.hdr.signature_end = CPER_SIG_END;
	rcd.hdr.section_count = 1;
	rcd.hdr.error_severity = CPER_SEV_FATAL;
	rcd.hdr.validation_bits = 0;
	rcd.hdr.record_length = sizeof(rcd);
	memcpy(rcd.hdr.creator_id, creator_mce, 16);
	memcpy(rcd.hdr.notification_type, notify_mce, 16);
	rcd.hdr.record_id = mce_erst->next_record_id();
	rcd.hdr.flags = CPER_HW_ERROR_FLAGS_PREVERR;

	rcd.sec_hdr.section_offset = CPER_SECTION_OFFSET;
	rcd.sec_hdr.section_length = sizeof(struct mce);
	rcd.sec_hdr.revision = CPER_SEC_REV;
	rcd.sec_hdr.validation_bits = 0;
	rcd.sec_hdr.flags = CPER_SEC_PRIMARY;
	memcpy(rcd.sec_hdr.section_type, section_mce, 16);
	rcd.sec_hdr.section_severity = CPER_SEV_FATAL;

	memcpy(&rcd.mce, m, sizeof(*m));
	return mce_erst->write(&rcd, sizeof(rcd));
}

ssize_t apei_read_mce(struct mce *m, u64 *record_id)
{
	struct cper_mce_record rcd;
	int rc, pos;

	if (!mce_erst)
		return -ENODEV;
	rc = mce_erst->get_record_id_begin(&pos);
	if (rc)
		return rc;
	for (;;) {
		ssize_t len;

		rc = mce_erst->get_record_id_next(&pos, record_id);
		if (rc)
			break;
		if (*record_id == APEI_ERST_INVALID_RECORD_ID) {
			rc = 0;
			break;
		}
		len = mce_erst->read(*record_id, &rcd, sizeof(rcd));
		// Taken by somebody else meanwhile.
		if (len == -ENOENT)
			continue;
		if (len < 0) {
			rc = (int)len;
			break;
		}
		if (len != sizeof(rcd) || memcmp(rcd.hdr.creator_id, creator_mce, 16))
			continue;
		memcpy(m, &rcd.mce, sizeof(*m));
		rc = sizeof(*m);
		break;
	}
	mce_erst->get_record_id_end();
	return rc;
}

ssize_t apei_check_mce(void)
{
	if (!mce_erst)
		return 0;
	return mce_erst->get_record_count();
}

int apei_clear_mce(u64 record_id)
{
	if (!mce_erst)
		return -ENODEV;
	return mce_erst->clear(record_id);
}

// A memory error reported by firmware: only one with a physical address can be logged.
void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err)
{
	struct mce m;

	if (!(mem_err->validation_bits & CPER_MEM_VALID_PA))
		return;
	mce_setup(&m);
	m.bank = 1;
	m.status = MCI_STATUS_VAL | MCI_STATUS_EN | MCI_STATUS_ADDRV | 0x9f;
	if (severity >= 2)
		m.status |= MCI_STATUS_UC;
	if (severity >= 3)
		m.status |= MCI_STATUS_PCC;
	m.addr = mem_err->physical_addr;
	mce_log(&m);
	mce_notify_irq();
}
