// Machine-check records in the firmware's persistent error store: each record wrapped in a
// one-section platform error record before a panic, and read back (and cleared) after the
// reboot ahead of the in-memory log. Firmware-reported memory errors become records here too.
#include "mce-internal.h"
#include <norvo/errno.h>
#include <norvo/string.h>
#include <acpi/apei.h>

// The record this code writes: one section holding the machine-check record as it is.
#define CPER_RECORD_LEN 288
#define CPER_SECTION_OFFSET 200

// The creator of the records this code writes.
static const struct uuid_le creator_mce =
	UUID_LE(0x75A574E3, 0x5052, 0x4B29, 0x8A, 0x8E, 0xBE, 0x2C, 0x64, 0x90, 0xB8, 0x9D);
// A machine-check exception.
static const struct uuid_le notify_mce =
	UUID_LE(0xE8F56FFE, 0x919C, 0x4CC5, 0xBA, 0x88, 0x65, 0xAB, 0xE1, 0x49, 0x13, 0xBB);
// The section holds an x86 machine-check record.
static const struct uuid_le section_mce =
	UUID_LE(0xFE08FFBE, 0x95E4, 0x4BE7, 0xBC, 0x73, 0x40, 0x96, 0x04, 0x4A, 0x38, 0xFC);

struct cper_mce_record {
	struct cper_record_header hdr;
	struct cper_section_descriptor sec_hdr;
	struct mce mce;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct cper_mce_record) == CPER_RECORD_LEN, "the record is the firmware's");
static_assert(offsetof(struct cper_mce_record, mce) == CPER_SECTION_OFFSET, "the section follows");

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
	memcpy(rcd.hdr.signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
	rcd.hdr.revision = CPER_RECORD_REV;
	rcd.hdr.signature_end = CPER_SIG_END;
	rcd.hdr.section_count = 1;
	rcd.hdr.error_severity = CPER_SEV_FATAL;
	rcd.hdr.validation_bits = 0;
	rcd.hdr.record_length = sizeof(rcd);
	rcd.hdr.creator_id = creator_mce;
	rcd.hdr.notification_type = notify_mce;
	rcd.hdr.record_id = mce_erst->next_record_id();
	rcd.hdr.flags = CPER_HW_ERROR_FLAGS_PREVERR;

	rcd.sec_hdr.section_offset = CPER_SECTION_OFFSET;
	rcd.sec_hdr.section_length = sizeof(struct mce);
	rcd.sec_hdr.revision = CPER_SEC_REV;
	rcd.sec_hdr.validation_bits = 0;
	rcd.sec_hdr.flags = CPER_SEC_PRIMARY;
	rcd.sec_hdr.section_type = section_mce;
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
		if (len != sizeof(rcd) || memcmp(&rcd.hdr.creator_id, &creator_mce, sizeof(creator_mce)))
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
