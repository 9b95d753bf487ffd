/*
 * Negotiates XKB on the connection, then switches on one per-client flag and answers with the
 * state the server reports back, not with the state asked for.
 */
#include "CorvelMacNative/platform/desktop/xkb_auto_repeat.h"

#include <stdlib.h>
#include <xcb/xkb.h>

int corvelEnableDetectableAutoRepeat(xcb_connection_t* connection) {
  /* XKB requests need this version handshake first. A failed request gives a null reply, which
     counts as unsupported. */
  xcb_xkb_use_extension_reply_t* use =
      xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, 1, 0), NULL);
  const int supported = use != NULL && use->supported;
  free(use);
  if (!supported) return 0;
  xcb_xkb_per_client_flags_reply_t* flags = xcb_xkb_per_client_flags_reply(
      connection,
      xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD,
                               XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                               XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
      NULL);
  const int on = flags != NULL && (flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT) != 0;
  free(flags);
  return on;
}
