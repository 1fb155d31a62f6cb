// Display adapters found by their ACPI video methods, the backlight methods of their outputs at
// any depth, and the backlight choice of a machine without either.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <acpi/acpixf.h>
#include "../../platform/acpica/aml_kit.h"
#include "internal.h"

AML_TEST_TABLE(video);

static void video_devices_by_their_methods(struct ktest *t)
{
	static const struct {
		const char *path;
		long caps;
		int bqc_warnings;
	} cases[] = {
		// Output switching, a ROM, and an output with _BCM and _BCL but no _BQC.
		{ "\\VDT.VGA1", 0x1 | 0x4 | 0x8, 1 },
		// An output with _BCL alone is no backlight.
		{ "\\VDT.VGA2", 0x1, 0 },
		{ "\\VDT.VGA3", 0x2, 0 },
		// Outputs are looked for only below a display adapter.
		{ "\\VDT.VGA4", 0, 0 },
		// Two levels down, with _BQC: no warning.
		{ "\\VDT.VGA5", 0x1 | 0x8, 0 },
	};

	KTEST_ASSERT(t, aml_kit_load(t, aml_video));
	for (const auto &c : cases) {
		struct ktest_log log;
		acpi_handle h;

		KTEST_ASSERT(t, acpi_get_handle(NULL, c.path, &h) == AE_OK);
		ktest_log_start(&log);
		long caps = acpi_is_video_device(h);
		KTEST_EXPECT_MSG(t, caps == c.caps, "%s: 0x%lx, not 0x%lx", c.path, caps, c.caps);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "No _BQC method, cannot determine initial brightness"),
				c.bqc_warnings);
	}
	aml_kit_unload(t, "\\VDT");
}

// This machine has no display adapter with video methods on a PCI device: the ACPI interface
// does not drive the backlight, before and after the machine quirk's vendor switch, and the
// firmware asked for no Windows 8 interface.
static void backlight_choice_without_video_devices(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, acpi_video_get_capabilities(NULL), 0L);
	KTEST_EXPECT_EQ(t, acpi_video_backlight_support(), 0);
	acpi_video_dmi_promote_vendor();
	KTEST_EXPECT_EQ(t, acpi_video_backlight_support(), 0);
	acpi_video_dmi_demote_vendor();
	KTEST_EXPECT_EQ(t, acpi_video_backlight_support(), 0);
	KTEST_EXPECT(t, !acpi_osi_is_win8());
}

KTEST_SUITE(acpi_video_detect, KTEST_CASE(video_devices_by_their_methods),
	    KTEST_CASE(backlight_choice_without_video_devices));
