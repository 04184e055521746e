// Receiver identity parity before SETUP1: SETUP1 names the receiver by its
// device id, so a record without a reliable one is completed from the GET
// /info answer that pairing fetched, and refused unless the ids agree.
#include "session/receiver_parity.h"

#include "control/receiver_info.h"
#include "core/text.h"
#include "session/connect_pair.h"

namespace {

void fill_from_info(SetupRecordRun& run) {
  ReceiverRecord& copy = run.checked_receiver;
  ReceiverInfo info;
  std::string error;
  const std::vector<uint8_t> empty;
  const std::vector<uint8_t>& body = run.session.client ? run.session.client->info_body : empty;
  if (!parse_info_response(body, info, error)) {
    run.lines += "zeVAdez GET_INFO_IDENTITY_PARITY: fill_failed=" + error +
                 " original_selected=" + format_receiver_record(run.receiver) + "\n";
    return;
  }
  copy.device_id = info.device_id;
  if (copy.raop_device_id.empty()) copy.raop_device_id = info.device_id;
  if (copy.model.empty() && !info.model.empty()) copy.model = info.model;
  if (!info.features.empty()) copy.txt["features"] = info.features;
  if (!info.source_version.empty()) copy.txt["srcvers"] = info.source_version;
  copy.txt["qo_get_info_deviceid"] = info.device_id;
  run.lines += "zeVAdez GET_INFO_IDENTITY_PARITY: filled_receiver_deviceID_from_GET_INFO=true device_id=" +
               info.device_id + " model=" + info.model + " features=" + info.features + " srcvers=" +
               info.source_version + " original_selected=" + format_receiver_record(run.receiver) + "\n";
}

// A selected receiver that names its device is played to only when the
// receiver that answered GET /info names the same one. A record that names
// none (a scan hit, a typed address) is the device its connect required, and
// takes the answer's only where that connect required none.
bool info_names_another_device(const SetupRecordRun& run, std::string& error) {
  std::string selected = receiver_identity_id(receiver_device_id(run.receiver));
  if (selected.empty()) selected = run.session.required_identity.id;
  const std::string answered = run.session.client ? info_identity(run.session.client->info_body) : std::string();
  if (selected.empty() || answered.empty() || selected == answered) return false;
  error = "GET /info deviceID " + answered + " is not the selected receiver's " + selected;
  return true;
}

std::string txt_value(const ReceiverRecord& r, const char* key) {
  const auto it = r.txt.find(key);
  return it == r.txt.end() ? std::string() : it->second;
}

}  // namespace

bool check_device_id_parity(const ReceiverRecord& receiver, std::string& error) {
  const std::string device_id = receiver_device_id(receiver);
  if (device_id.empty()) {
    error = "receiver deviceID missing; QOSCAN/manual TCP probe is not enough for encrypted SETUP1";
    return false;
  }
  if (is_pseudo_receiver(receiver) && receiver.txt.find("qo_get_info_deviceid") == receiver.txt.end()) {
    error = "receiver identity came from QOSCAN/MANUAL pseudo record; run full Bonjour merge or enter real RAOP deviceID";
    return false;
  }
  if (!receiver.raop_device_id.empty() && receiver.raop_device_id != device_id) {
    error = "AirPlay deviceID and RAOP deviceID mismatch: deviceID=" + device_id +
            " raop_device_id=" + receiver.raop_device_id;
    return false;
  }
  error.clear();
  return true;
}

bool check_receiver_identity(SetupRecordRun& run) {
  std::string error;
  if (!info_names_another_device(run, error)) {
    if (run.checked_receiver.device_id.empty() || is_pseudo_receiver(run.checked_receiver)) fill_from_info(run);
    if (check_device_id_parity(run.checked_receiver, error)) return true;
  }
  fail_setup_record(run, "receiver identity parity failed before SETUP1: " + error);
  const ReceiverRecord& c = run.checked_receiver;
  run.lines += "zeVAdez RECEIVER_IDENTITY_PARITY: selected=" + format_receiver_record(c) +
               " airplay=" + bool_text(!c.airplay_instance.empty()) + " raop=" + bool_text(!c.raop_instance.empty()) +
               " companion=" + bool_text(!c.companion_instance.empty()) +
               " get_info_deviceid=" + txt_value(c, "qo_get_info_deviceid") + "\n";
  return false;
}
