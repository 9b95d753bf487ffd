// Detectable auto-repeat for an XCB connection: a held key then repeats as key presses without
// releases in between. In C because XCB's XKB header does not compile as C++.
#pragma once

#include <xcb/xcb.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks the server; nonzero when it is on.
int corvelEnableDetectableAutoRepeat(xcb_connection_t* connection);

#ifdef __cplusplus
}
#endif
