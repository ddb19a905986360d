#include "../linux/gpio.h"
