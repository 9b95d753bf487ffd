/* Compiles the public header as C, the way a C host includes it. */
#include "console_link/include/console_link.h"
