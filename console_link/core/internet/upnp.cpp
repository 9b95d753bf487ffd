/*
 * Wraps miniupnpc's calls for adding a mapping, reading the external address and deleting a
 * mapping, so that a nonzero result is logged as text and the first two report it as false. Each
 * call takes the service type from the gateway's records. upnp_remove_session_mappings has to come
 * last, since it uses those records for the deletions and then releases them.
 */
#include "console_link/core/internet/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdio>
#include <cstdlib>

namespace core {

namespace {

// Returned by value, so port_text(...).text can stand directly in a call: the temporary lives
// until the full expression ends, and two ports in one call get separate buffers.
struct PortText {
  char text[6];  // at most 5 digits
};

// miniupnpc has no text for some codes.
const char* upnp_error_text(int result) {
  const char* text = strupnperror(result);
  return text ? text : "Unknown error";
}

PortText port_text(uint16_t port) {
  PortText result;
  std::snprintf(result.text, sizeof result.text, "%u", port);
  return result;
}

// Deletes the UDP mapping of one external port; logs the outcome with the port's role.
void delete_mapping(const Log* log, const UPNPUrls* urls, const IGDdatas* data, uint16_t port,
                    const char* role) {
  // The null remote host matches the one given when the mapping was added; with the external port
  // and the protocol it identifies the mapping.
  const int result =
      UPNP_DeletePortMapping(urls->controlURL, data->first.servicetype, port_text(port).text, "UDP", nullptr);
  if (result != 0) {
    log_printf(log, kLogError, "UPNP error deleting port mapping: %s", upnp_error_text(result));
    log_printf(log, kLogError, "Couldn't delete UPNP local port %s mapping", role);
  } else {
    log_printf(log, kLogInfo, "Deleted UPNP local port %s mapping", role);
  }
}

}  // namespace

bool upnp_add_udp_port_mapping(const Log* log, const UPNPUrls* urls, const IGDdatas* data,
                               const char* lan_address, uint16_t internal_port, uint16_t external_port) {
  const int result = UPNP_AddPortMapping(urls->controlURL, data->first.servicetype,
                                         port_text(external_port).text, port_text(internal_port).text,
                                         lan_address, kUpnpMappingDescription, "UDP", nullptr, "0");
  if (result != 0) {
    log_printf(log, kLogError, "UPNP error adding port mapping: %s", upnp_error_text(result));
    return false;
  }
  return true;
}

bool upnp_get_external_ip(const Log* log, const char* control_url, const IGDdatas* data, char* address) {
  const int result = UPNP_GetExternalIPAddress(control_url, data->first.servicetype, address);
  if (result != 0) {
    log_printf(log, kLogError, "UPNP error getting external IP Address: %s", upnp_error_text(result));
    return false;
  }
  return true;
}

// Either record may be null, and the deletions need both. Pointers and flags are cleared, so a
// second call does nothing.
void upnp_remove_session_mappings(HolepunchSession* session) {
  if (session->gateway_data) {
    if (session->gateway_urls) {
      // The local port is passed on as the external one, so this reaches mappings added with both
      // ports equal.
      if (session->local_port_ctrl != 0 && session->upnp_mapped_ctrl)
        delete_mapping(session->log, session->gateway_urls, session->gateway_data, session->local_port_ctrl,
                       "ctrl");
      if (session->local_port_data != 0 && session->upnp_mapped_data)
        delete_mapping(session->log, session->gateway_urls, session->gateway_data, session->local_port_data,
                       "data");
    }
    std::free(session->gateway_data);
    session->gateway_data = nullptr;
  }
  if (session->gateway_urls) {
    // This releases the strings inside the structure; the structure itself needs its own free.
    FreeUPNPUrls(session->gateway_urls);
    std::free(session->gateway_urls);
    session->gateway_urls = nullptr;
  }
  session->upnp_mapped_ctrl = session->upnp_mapped_data = false;
}

}  // namespace core
