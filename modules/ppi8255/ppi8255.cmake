# Built into the test image beside the framework stand-in (platform/mesdev), whose suite drives
# it. The loadable module waits for the kernel to export the port-region calls it uses.
norvo_test_builtin(ppi8255 ppi8255.cc)
