// A driver for the power tests run from user space: it binds only where an administrator's
// override names it ("pci-pm-test"), enables its function through the managed form, and logs
// each power callback it gets, so that a script can tell which ran. Once bound it leaves the
// function idle, for the run-time core to suspend when user space allows it.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/pci.h>
#include <norvo/pm_runtime.h>

static int pm_test_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	int rc = pcim_enable_device(dev);

	if (rc)
		return rc;
	pci_set_master(dev);
	dev_info(&dev->dev, "bound\n");
	pm_runtime_put_noidle(&dev->dev);
	return 0;
}

static void pm_test_remove(struct pci_dev *dev)
{
	pm_runtime_get_noresume(&dev->dev);
	dev_info(&dev->dev, "unbound\n");
}

static int pm_test_suspend(struct device *dev)
{
	dev_info(dev, "suspend\n");
	return 0;
}

static int pm_test_resume(struct device *dev)
{
	dev_info(dev, "resume\n");
	return 0;
}

static int pm_test_runtime_suspend(struct device *dev)
{
	dev_info(dev, "runtime suspend\n");
	return 0;
}

static int pm_test_runtime_resume(struct device *dev)
{
	dev_info(dev, "runtime resume\n");
	return 0;
}

static const struct dev_pm_ops pm_test_pm_ops = {
	.suspend = pm_test_suspend,
	.resume = pm_test_resume,
	.runtime_suspend = pm_test_runtime_suspend,
	.runtime_resume = pm_test_runtime_resume,
};

static struct pci_driver pm_test_driver = {
	.name = "pci-pm-test",
	.id_table = NULL,
	.probe = pm_test_probe,
	.remove = pm_test_remove,
};

static int __init pm_test_driver_init(void)
{
	pm_test_driver.driver.pm = &pm_test_pm_ops;
	return pci_register_driver(&pm_test_driver);
}
device_initcall(pm_test_driver_init);
