#include "../linux/ioctl.h"
