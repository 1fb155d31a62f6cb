// The fixed power button's object and an ACPI driver bound to it: binding takes the button's
// fixed event, unbinding gives it back, and a press reaches the driver's notify as the event a
// control-method button would send.
#include "internal.h"
#include <norvo/acpi.h>
#include <norvo/delay.h>
#include <norvo/ktest.h>
#include <norvo/reboot.h>
#include <norvo/string.h>

static const struct acpi_device_id button_ids[] = { { ACPI_BUTTON_HID_POWERF, 0 }, { "", 0 } };

static struct {
	int adds, removes, notifies;
	u32 event;
	struct acpi_device *adev;
} button;

static int button_add(struct acpi_device *adev)
{
	button.adds++;
	button.adev = adev;
	return 0;
}

static int button_remove(struct acpi_device *)
{
	button.removes++;
	return 0;
}

static void button_notify(struct acpi_device *adev, u32 event)
{
	if (adev != button.adev)
		return;
	button.event = event;
	WRITE_ONCE(button.notifies, button.notifies + 1);
}

static struct acpi_driver button_driver = {
	.name = "nvo_test_button",
	.ids = button_ids,
	.ops = { .add = button_add, .remove = button_remove, .notify = button_notify },
};

static u32 other_handler(void *)
{
	return ACPI_INTERRUPT_HANDLED;
}

static int find_power_button(struct device *dev, void *data)
{
	struct acpi_device *adev = to_acpi_device(dev);

	if (adev->device_type != ACPI_BUS_TYPE_POWER_BUTTON)
		return 0;
	*(struct acpi_device **)data = adev;
	return 1;
}

static struct acpi_device *power_button(void)
{
	struct acpi_device *adev = NULL;

	bus_for_each_dev(&acpi_bus_type, NULL, &adev, find_power_button);
	return adev;
}

static void binding_takes_the_fixed_event(struct ktest *t)
{
	acpi_scan_init();
	// QEMU's FADT has the power button as a fixed feature.
	KTEST_ASSERT(t, !(acpi_gbl_FADT.flags & ACPI_FADT_POWER_BUTTON));
	struct acpi_device *pwrf = power_button();
	KTEST_ASSERT(t, pwrf);

	memset(&button, 0, sizeof(button));
	KTEST_ASSERT(t, acpi_bus_register_driver(&button_driver) == 0);
	KTEST_EXPECT_EQ(t, button.adds, 1);
	KTEST_EXPECT_EQ(t, pwrf->driver, &button_driver);
	KTEST_EXPECT_EQ(t, acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, other_handler,
							    NULL),
			AE_ALREADY_EXISTS);
	acpi_event_status status = 0;
	KTEST_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &status), AE_OK);
	KTEST_EXPECT(t, status & ACPI_EVENT_FLAG_HAS_HANDLER);

	acpi_bus_unregister_driver(&button_driver);
	KTEST_EXPECT_EQ(t, button.removes, 1);
	KTEST_EXPECT(t, !pwrf->driver);
	KTEST_EXPECT_EQ(t, acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, other_handler,
							    NULL),
			AE_OK);
	acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, other_handler);
	KTEST_EXPECT_EQ(t, button.notifies, 0);
}

KTEST_SUITE(acpi_fixed_button, KTEST_CASE(binding_takes_the_fixed_event));

// Pressed by the host when the guest asks for it; the machine then powers off. Only its own boot
// runs this.
static void press_reaches_the_driver(struct ktest *t)
{
	acpi_scan_init();
	memset(&button, 0, sizeof(button));
	KTEST_ASSERT(t, acpi_bus_register_driver(&button_driver) == 0);
	KTEST_ASSERT(t, button.adds == 1);
	printk("acpi: press the power button\n");
	KTEST_WAIT_FOR_HOST(READ_ONCE(button.notifies));
	KTEST_EXPECT_EQ(t, button.notifies, 1);
	KTEST_EXPECT_EQ(t, button.event, 0x100u);
	acpi_bus_unregister_driver(&button_driver);
	if (t->failed)
		return;
	printk("acpi: power button event 0x%x reached the driver\n", button.event);
	kernel_power_off();
}

KTEST_SUITE(crash_acpi_button_driver, KTEST_CASE(press_reaches_the_driver));
