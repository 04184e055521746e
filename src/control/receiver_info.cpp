/*
 * Asks the receiver to describe itself over the plain connection and reads the property list it
 * answers with. request_info sends the request and, on a success status, keeps the raw body in
 * client.info_body; parse_info_response takes such a body and fills a ReceiverInfo. Neither calls
 * the other, so a failed request and an unreadable body are reported separately.
 */
#include "control/receiver_info.h"

#include <initializer_list>

#include "control/failure_text.h"
#include "control/plist_values.h"
#include "control/rtsp_exchange.h"
#include "net/receiver_merge.h"
#include "net/safe_text.h"

namespace {

// Tries the keys in order while the text is still empty.
void first_text(plist_t dict, std::initializer_list<const char*> keys, std::string& text) {
  // A key that holds an empty string counts as missing, so the next one is tried; text filled
  // before the call stays as it is.
  for (const char* key : keys)
    if (text.empty()) (void)plist_value_text(dict, key, text);
}

}  // namespace

bool request_info(HkpClient& client, std::string& transcript) {
  client.bootstrap.get_info_attempted = true;
  std::string error;
  auto response = send_plain_rtsp(client, "GET", "/info", "application/x-apple-binary-plist", {}, {}, error);
  if (!response) {
    client.bootstrap.last_error = error;
    transcript += "HKP 03 GET_INFO_WARN: plain GET /info failed before HKP: " + error + "\n";
    return false;
  }
  const bool ok = is_success_status(response->status);
  client.bootstrap.get_info_ok = ok;
  // An answer with another status leaves an earlier info_body in place.
  if (ok) client.info_body = response->body;
  transcript += std::string("HKP 03 GET_INFO_") + (ok ? "OK" : "WARN") +
                ": status=" + std::to_string(response->status) + " body_len=" + std::to_string(response->body.size()) +
                " content_type=" + escape_control_bytes(find_header(response->headers, "Content-Type")) + "\n";
  return ok;
}

bool parse_info_response(std::span<const uint8_t> body, ReceiverInfo& info, std::string& error) {
  PlistTree root = parse_binary_plist(body, error);
  if (!root) return false;
  if (!is_plist_dict(root.get())) return refuse(error, "GET /info response root is not a dictionary");
  std::string device_id;
  // The second spelling is read only when the first yields no value; a deviceID that is present
  // but empty ends the search.
  if (plist_value_text(root.get(), "deviceID", device_id) || plist_value_text(root.get(), "deviceid", device_id))
    info.device_id = normalize_info_device_id(device_id);
  first_text(root.get(), {"model", "am"}, info.model);
  first_text(root.get(), {"features", "ft"}, info.features);
  first_text(root.get(), {"sourceVersion", "srcvers", "vs"}, info.source_version);
  // The receiver wrote these texts and they reach log lines: control bytes
  // are escaped here, once, as discovery does with what it hears.
  for (std::string* text : {&info.model, &info.features, &info.source_version}) *text = escape_control_bytes(*text);
  // Checked last so that the other fields are filled even when the id is missing. info should come
  // in empty: an old device_id would pass this test.
  if (info.device_id.empty()) return refuse(error, "GET /info did not expose deviceID/deviceid");
  error.clear();
  return true;
}
