// A module that registers a platform driver: the driver and the module must point at each other
// in /sys while both exist.
#include <norvo/init.h>
#include <norvo/modinfo.h>
#include <norvo/platform_device.h>

static struct platform_driver testmod_drv_driver = {
	.driver = { .name = "testmod_drv" },
};

static int __init testmod_drv_init(void)
{
	return platform_driver_register(&testmod_drv_driver);
}

static void __exit testmod_drv_exit(void)
{
	platform_driver_unregister(&testmod_drv_driver);
}

module_init(testmod_drv_init);
module_exit(testmod_drv_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("registers a platform driver");
