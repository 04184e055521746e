// Every cell of who a rebuild pairs with, over the real decisions: the
// identity chosen at Play (record_identity), the one the Play's first pairing
// settles (identity_after_first_pairing), the look-up's merge and its hits in
// turn (merge_receiver_records, find_receiver_again), what a connect makes of
// a GET /info answer (judge_identity) and the lines a person reads. The
// network is a table of devices; a rebuild is the worker's attempts: the first
// at the last address with nothing heard, every later one after a look-up,
// each trying the look-up's hits in turn while what answers is not the
// receiver. The Stop at each wait, and a row of each kind of fault, are
// proven end to end (the matrix rows of rebuild_receiver_probe.cpp), where
// the waits, the network and the lines are.
//
// Judged in every cell, written before the cells: no pairing with another
// device (a receiver that named itself nowhere keeps the address rule, the
// one excuse, and only there); the receiver back at its old address is paired
// with; "another device answers" is said only where another device answers;
// the end line of a rebuild that did not reach the receiver says it went away.
// Planted faults (the old rules) must fail cells, the excuse notwithstanding.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/receiver_merge.h"
#include "net/tcp_scan.h"
#include "net/typed_receiver_address.h"
#include "playback/worker/connect_retry_policy.h"
#include "playback/worker/plain_failure_line.h"
#include "playback/worker/recovery_cycle_policy.h"
#include "session/required_identity.h"

namespace rebuild_identity_matrix {

enum class Chosen { MulticastDns, List, PortScan, TypedAddress, TypedName };
enum class Info { Id, None, Malformed, FailureOnce };
enum class AtOldAddress { Nothing, Refusal, SameDevice, OtherWithMdns, OtherWithoutMdns, OtherWithLostName };
enum class OtherInfo { Id, None };

const char* name(Chosen c) {
  const char* names[] = {"mdns", "list", "port_scan", "typed_address", "typed_name"};
  return names[static_cast<int>(c)];
}
const char* name(Info i) {
  const char* names[] = {"info_id", "info_none", "info_malformed", "info_failure_once"};
  return names[static_cast<int>(i)];
}
const char* name(AtOldAddress a) {
  const char* names[] = {"nothing", "refusal", "same_device", "other_with_mdns", "other_without_mdns",
                         "other_with_lost_name"};
  return names[static_cast<int>(a)];
}

constexpr const char* kOld = "10.77.0.3";
constexpr const char* kAtticId = "AA:BB:CC:00:00:02";

// One device on the link: what its GET /info gives ("" none; "!" no answer
// at the first ask only) and what multicast DNS says of it.
struct Device {
  std::string who;  // "Attic" is the receiver the person chose
  std::string address;
  bool accepts = true;        // false: the port refuses
  std::string info_answers;   // the raw deviceID text, "" for none
  bool fails_first_info = false;
  std::string mdns_name;      // "" when not advertised
  std::string mdns_id;
};

DiscoveredService raop_service(const Device& d) {
  DiscoveredService s;
  s.service_type = "_raop._tcp.local.";
  std::string hex;
  for (char c : d.mdns_id) {
    if (c != ':') hex += c;
  }
  s.instance = hex + "@" + d.mdns_name + "._raop._tcp.local.";
  s.host = d.mdns_name + ".local.";
  s.port = 7000;
  s.addrs = {d.address};
  s.txt = {{"deviceid", d.mdns_id}, {"tp", "UDP"}};
  return s;
}

// What a person sees decided by policy: the real one, or a planted fault.
struct Policy {
  std::function<std::string(const ReceiverRecord&)> chosen_identity = record_identity;
  std::function<SessionIdentity(const std::string&, const std::string&)> after_first_pairing =
      identity_after_first_pairing;
  std::function<IdentityVerdict(const RequiredIdentity&, const std::string&)> judge = judge_identity;
  bool rebuild_pairing_sets_identity = false;
};

struct Cell {
  Chosen chosen;
  Info info;
  AtOldAddress at_old;
  OtherInfo other_info;
};

std::string cell_name(const Cell& c) {
  return std::string(name(c.chosen)) + "/" + name(c.info) + "/" + name(c.at_old) + "/other_" +
         (c.other_info == OtherInfo::Id ? "id" : "none");
}

struct Outcome {
  std::vector<std::string> faults;
  bool address_rule = false;
};

class Network {
 public:
  explicit Network(const Cell& cell) : cell_(cell) {}

  Device attic() const {
    Device d{"Attic", kOld, true, "", false, "", ""};
    switch (cell_.info) {
      case Info::Id: d.info_answers = kAtticId; break;
      case Info::None: break;
      case Info::Malformed: d.info_answers = "AA:BB:CC:00:00"; break;
      case Info::FailureOnce:
        d.info_answers = kAtticId;
        d.fails_first_info = true;
        break;
    }
    if (cell_.chosen == Chosen::MulticastDns || cell_.chosen == Chosen::List) {
      d.mdns_name = "Attic";
      d.mdns_id = kAtticId;
    }
    return d;
  }
  // Who answers at the old address while the rebuild runs; Kitchen stands by at .2.
  std::vector<Device> during_rebuild() const {
    std::vector<Device> devices = {{"Kitchen", "10.77.0.2", true, "AA:BB:CC:00:00:01", false, "Kitchen",
                                    "AA:BB:CC:00:00:01"}};
    Device other{"Other", kOld, true, cell_.other_info == OtherInfo::Id ? "AA:BB:CC:00:00:03" : "", false, "", ""};
    switch (cell_.at_old) {
      case AtOldAddress::Nothing: break;
      case AtOldAddress::Refusal: devices.push_back({"Refuser", kOld, false, "", false, "", ""}); break;
      case AtOldAddress::SameDevice: {
        Device back = attic();
        back.fails_first_info = false;
        devices.push_back(back);
        break;
      }
      case AtOldAddress::OtherWithMdns:
        other.mdns_name = "Cellar";
        other.mdns_id = "AA:BB:CC:00:00:03";
        devices.push_back(other);
        break;
      case AtOldAddress::OtherWithoutMdns: devices.push_back(other); break;
      case AtOldAddress::OtherWithLostName:
        other.mdns_name = "Attic";
        other.mdns_id = "AA:BB:CC:00:00:03";
        devices.push_back(other);
        break;
    }
    return devices;
  }

  ReceiverRecord chosen_record() const {
    switch (cell_.chosen) {
      case Chosen::MulticastDns:
      case Chosen::List: return merge_receiver_records({raop_service(attic())}).front();
      case Chosen::PortScan: return merge_receiver_records({make_scan_candidate_record(kOld)}).front();
      case Chosen::TypedAddress:
      case Chosen::TypedName: break;
    }
    return make_manual_receiver_record({kOld, 0, false});
  }

  // What a fresh look-up merges: every advertised device, and a scan hit
  // for every address that accepts port 7000.
  static std::vector<ReceiverRecord> look_up(const std::vector<Device>& devices) {
    std::vector<DiscoveredService> heard;
    for (const Device& d : devices) {
      if (!d.mdns_name.empty()) heard.push_back(raop_service(d));
    }
    for (const Device& d : devices) {
      if (d.accepts) heard.push_back(make_scan_candidate_record(d.address));
    }
    return merge_receiver_records(heard);
  }

 private:
  Cell cell_;
};

const Device* device_at(const std::vector<Device>& devices, const ReceiverRecord& record) {
  for (const Device& d : devices) {
    if (!record.addrs.empty() && d.address == record.addrs.front()) return &d;
  }
  return nullptr;
}

Outcome run_cell(const Cell& cell, const Policy& policy) {
  Outcome out;
  const Network network(cell);
  auto fault = [&](const std::string& what) { out.faults.push_back(cell_name(cell) + ": " + what); };

  // Play: the person's choice, and its first pairing at the old address.
  const ReceiverRecord chosen = network.chosen_record();
  std::string identity = policy.chosen_identity(chosen);
  const Device attic = network.attic();
  const std::string first_answer = attic.fails_first_info ? "" : receiver_identity_id(attic.info_answers);
  if (policy.judge({identity, !identity.empty()}, first_answer) != IdentityVerdict::Confirmed) {
    fault("the Play did not pair with the receiver it chose");
    return out;
  }
  identity = policy.after_first_pairing(identity, first_answer).id;
  // The cell's truth, not the policy's: the receiver named itself nowhere.
  out.address_rule = attic.mdns_id.empty() && first_answer.empty();

  // The rebuild: Attic dropped the session; the old address holds what the cell says.
  const std::vector<Device> devices = network.during_rebuild();
  ReceiverRecord receiver = chosen;
  const ReceiverRecord lost = chosen;
  AttemptFailure last;
  bool reached = false;
  for (int attempt = 1; attempt <= 3 && !reached; ++attempt) {
    std::vector<ReceiverRecord> hits = {receiver};
    bool heard = false;
    const bool looks_up = attempt >= 2 && (cell.chosen == Chosen::MulticastDns || cell.chosen == Chosen::List ||
                                           cell.chosen == Chosen::PortScan);
    if (looks_up) {
      hits = find_receiver_again(Network::look_up(devices), receiver, identity);
      if (hits.empty()) {
        last = AttemptFailure{};
        last.not_found_again = true;
        continue;
      }
      heard = record_has_identity(hits.front(), identity);
    }
    bool said_another = false;
    for (size_t i = 0; i < hits.size(); ++i) {
      const Device* d = device_at(devices, hits[i]);
      const std::string at = hits[i].addrs.front() + ":7000";
      last = AttemptFailure{};
      if (d == nullptr) {
        last.connect = ConnectFailure::NoAnswer;
      } else if (!d->accepts) {
        last.connect = ConnectFailure::Refused;
      } else {
        const std::string answered = receiver_identity_id(d->info_answers);
        const IdentityVerdict verdict = identity.empty() ? IdentityVerdict::Confirmed
                                                         : policy.judge({identity, i == 0 && heard}, answered);
        if (verdict == IdentityVerdict::Confirmed) {
          reached = true;
          if (d->who != "Attic" && !out.address_rule) fault("paired with " + d->who + " at " + at);
          if (policy.rebuild_pairing_sets_identity && !answered.empty()) identity = answered;
          break;
        }
        last.connect = verdict == IdentityVerdict::AnotherDevice ? ConnectFailure::OtherDevice
                                                                 : ConnectFailure::Unconfirmed;
        if (last.connect == ConnectFailure::OtherDevice && !said_another) {
          said_another = true;
          if (d->who == "Attic") fault("\"" + plain_another_device_line(at) + "\" said of the receiver itself");
        }
      }
      if (!receiver_went_away(last)) break;
    }
    receiver = lost;
  }
  const bool attic_back = cell.at_old == AtOldAddress::SameDevice;
  if (attic_back && !reached) fault("the receiver back at its old address was never paired with");
  if (!reached) {
    const std::string end = plain_rebuild_end_line(last, std::string(kOld) + ":7000", 60);
    if (!end.starts_with("Playback failed: the receiver at 10.77.0.3:7000 went away;")) fault("end line: " + end);
  }
  return out;
}

std::vector<Cell> every_cell() {
  std::vector<Cell> cells;
  for (int c = 0; c <= static_cast<int>(Chosen::TypedName); ++c) {
    for (int i = 0; i <= static_cast<int>(Info::FailureOnce); ++i) {
      for (int a = 0; a <= static_cast<int>(AtOldAddress::OtherWithLostName); ++a) {
        for (const OtherInfo o : {OtherInfo::Id, OtherInfo::None}) {
          cells.push_back({static_cast<Chosen>(c), static_cast<Info>(i), static_cast<AtOldAddress>(a), o});
        }
      }
    }
  }
  return cells;
}

struct MatrixResult {
  std::vector<std::string> faults;
  size_t cells = 0;
  size_t address_rule_cells = 0;
};

MatrixResult run_matrix(const Policy& policy) {
  MatrixResult result;
  for (const Cell& cell : every_cell()) {
    const Outcome out = run_cell(cell, policy);
    ++result.cells;
    if (out.address_rule) ++result.address_rule_cells;
    result.faults.insert(result.faults.end(), out.faults.begin(), out.faults.end());
  }
  return result;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(RebuildIdentityMatrix, NoCellPairsWithAnotherDeviceOrSaysWhatDidNotHappen) {
  const MatrixResult result = run_matrix(Policy{});
  EXPECT_EQ(result.cells, 5u * 4u * 6u * 2u);
  EXPECT_TRUE(result.faults.empty()) << joined(result.faults);
  // Only a receiver that named itself nowhere is known by its address: the
  // scan hit or typed address whose GET /info gave no usable id.
  EXPECT_EQ(result.address_rule_cells, 3u * 3u * 6u * 2u);
  std::cout << "[ measured ] " << result.cells << " cells, " << result.address_rule_cells
            << " under the address rule, " << result.faults.size() << " faults\n";
}

// The rules before: the identity only from GET /info, a rebuild's pairing
// adopting whatever id it met, and an answer without an id as good as any.
// The judge must fail cells of each, however the address rule excuses.
TEST(RebuildIdentityMatrix, PlantedFaultsFailCells) {
  struct Planted {
    const char* name;
    Policy policy;
  };
  Policy info_only;
  info_only.chosen_identity = [](const ReceiverRecord&) { return std::string(); };
  info_only.rebuild_pairing_sets_identity = true;
  info_only.judge = [](const RequiredIdentity& required, const std::string& answered) {
    return required.id.empty() || answered == required.id ? IdentityVerdict::Confirmed : IdentityVerdict::AnotherDevice;
  };
  Policy trusting;
  trusting.judge = [](const RequiredIdentity& required, const std::string& answered) {
    return answered.empty() || answered == required.id ? IdentityVerdict::Confirmed : IdentityVerdict::AnotherDevice;
  };
  Policy strict;
  strict.judge = [](const RequiredIdentity& required, const std::string& answered) {
    return answered == required.id ? IdentityVerdict::Confirmed : IdentityVerdict::AnotherDevice;
  };
  for (const Planted& planted : {Planted{"identity from GET /info only", info_only},
                                 Planted{"an answer without an id passes", trusting},
                                 Planted{"multicast DNS never confirms", strict}}) {
    const MatrixResult result = run_matrix(planted.policy);
    EXPECT_FALSE(result.faults.empty()) << planted.name;
    std::cout << "[ measured ] planted \"" << planted.name << "\": " << result.faults.size() << " faulty cells, e.g. "
              << (result.faults.empty() ? std::string("none") : result.faults.front()) << "\n";
  }
}

}  // namespace rebuild_identity_matrix
