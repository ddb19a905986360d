#include "../linux/hostk_base.h"
