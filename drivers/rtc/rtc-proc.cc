// /proc/driver/rtc: the state of rtc0 in text, one record per open.
#include "rtc-core.h"
#include <norvo/proc_fs.h>
#include <norvo/seq_file.h>
#include <norvo/fs.h>
#include <norvo/string.h>

// Builds one text report from a clock's time, alarm and interrupt settings, for the clock with id
// 0 only. Adding the device creates the entry with the rtc pointer as its data; open hands that
// pointer to the seq_file, and the show routine formats everything from it in one pass. A failed
// time or alarm read leaves out its lines and the report goes on.
#define NAME_SIZE 10

static bool is_rtc_hctosys(struct rtc_device *rtc)
{
	char name[NAME_SIZE];
	int size = snprintf(name, NAME_SIZE, "rtc%d", rtc->id);

	if (size > NAME_SIZE)
		return false;
	return strncmp(name, "rtc0", NAME_SIZE) == 0;
}

static const char *yes_no(int v)
{
	return v ? "yes" : "no";
}

static int rtc_proc_show(struct seq_file *seq, void *)
{
	struct rtc_device *rtc = (struct rtc_device *)seq->private_;
	const struct rtc_class_ops *ops = rtc->ops;
	struct rtc_wkalrm alrm;
	struct rtc_time tm;

	if (rtc_read_time(rtc, &tm) == 0)
		seq_printf(seq, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\n",
			   tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1,
			   tm.tm_mday);

	if (rtc_read_alarm(rtc, &alrm) == 0) {
		// Fields a chip cannot hold read as stars.
		seq_printf(seq, "alrm_time\t: ");
		// The cast turns -1 into a huge value, so one upper bound also catches negative fields: -1
		// prints stars.
		if ((unsigned int)alrm.time.tm_hour <= 24)
			seq_printf(seq, "%02d:", alrm.time.tm_hour);
		else
			seq_printf(seq, "**:");
		if ((unsigned int)alrm.time.tm_min <= 59)
			seq_printf(seq, "%02d:", alrm.time.tm_min);
		else
			seq_printf(seq, "**:");
		if ((unsigned int)alrm.time.tm_sec <= 59)
			seq_printf(seq, "%02d\n", alrm.time.tm_sec);
		else
			seq_printf(seq, "**\n");

		seq_printf(seq, "alrm_date\t: ");
		// Years count from 1900: 115 prints 2015, and a year past 2100 prints stars.
		if ((unsigned int)alrm.time.tm_year <= 200)
			seq_printf(seq, "%04d-", alrm.time.tm_year + 1900);
		else
			seq_printf(seq, "****-");
		if ((unsigned int)alrm.time.tm_mon <= 11)
			seq_printf(seq, "%02d-", alrm.time.tm_mon + 1);
		else
			seq_printf(seq, "**-");
		// Days start at 1, so zero needs its own test.
		if (alrm.time.tm_mday && (unsigned int)alrm.time.tm_mday <= 31)
			seq_printf(seq, "%02d\n", alrm.time.tm_mday);
		else
			seq_printf(seq, "**\n");
		seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alrm.enabled));
		seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alrm.pending));
		seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->uie_rtctimer.enabled));
		seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->pie_enabled));
		seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
		seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
	}

	seq_printf(seq, "24hr\t\t: yes\n");

	// The driver's hook is optional; it gets the parent device and adds its lines after the common
	// ones.
	if (ops && ops->proc)
		ops->proc(rtc->dev.parent, seq);
	return 0;
}

static int rtc_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, rtc_proc_show, PDE_DATA(inode));
}

// single_release frees what single_open allocated, so the two must stay paired.
static const struct file_operations rtc_proc_fops = {
	.owner = NULL,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rtc_proc_open,
	.release = single_release,
};

void rtc_proc_add_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		proc_create_data("driver/rtc", 0444, NULL, &rtc_proc_fops, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc)
{
	// The same test as on adding keeps other clocks from removing rtc0's entry.
	if (is_rtc_hctosys(rtc))
		remove_proc_entry("driver/rtc", NULL);
}
