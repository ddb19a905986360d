#include "../linux/module.h"
