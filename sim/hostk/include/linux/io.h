#include "../asm/io.h"
