#include "../linux/semaphore.h"
