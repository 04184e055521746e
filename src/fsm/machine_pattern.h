#pragma once
// What every session and media state machine shares: the name lookup with its
// "Unknown" fallback, the checked transition with its _TRANSITION and _REJECT
// lines, the snapshot tail and the locked getters. Every machine is a plain
// record whose first member is its mutex; the helpers marked "_locked" expect
// the caller to hold that mutex, and none of them takes another lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

// Product prefix of every machine line except the low-water controller's.
inline constexpr const char* kMachineLinePrefix = "duVUrav ";

// The name of an enumerator whose names are listed by value; "Unknown" for any
// value outside the list. Takes no lock.
template <typename Enum, size_t N>
[[nodiscard]] const char* enum_name_from(const std::array<const char*, N>& names, Enum value) {
  const auto raw = static_cast<int64_t>(static_cast<std::underlying_type_t<Enum>>(value));
  if (raw < 0 || static_cast<uint64_t>(raw) >= N) return "Unknown";
  return names[static_cast<size_t>(raw)];
}

// `text` in double quotes, unescaped: the form of caller-supplied details,
// reasons and latency profile names in machine lines.
[[nodiscard]] std::string quoted(std::string_view text);

// " last_transition=<t>" and, only when the error is not empty, " last_error=<e>".
void append_last_fields(std::string& out, const std::string& last_transition, const std::string& last_error);

// "<from>-><to>:<word>": the last_transition form of a step.
[[nodiscard]] std::string transition_text(const char* from, const char* to, std::string_view word);

// "invalid_transition op=<op> expected=<expected> actual=<actual>".
[[nodiscard]] std::string invalid_transition_text(std::string_view op, const char* expected, const char* actual);

// The keys a machine adds around the fixed op/from/to (or op/expected/actual)
// keys: `head` goes before op and ends with a space when not empty, `tail`
// follows to= and starts with a space when not empty.
struct TransitionKeys {
  std::string head;
  std::string tail;
};

// The state, last_transition and last_error members of one machine.
template <typename State>
struct MachineCore {
  State& state;
  std::string& last_transition;
  std::string& last_error;
};

// One checked step asked for by a caller, naming both ends.
template <typename State>
struct CheckedStep {
  State expected;
  State next;
  std::string_view op;
};

// Caller holds the machine's mutex. When the state equals `expected`, moves to
// `next`, sets last_transition and appends "<prefix><tag>_TRANSITION: " +
// accepted_keys(new state).head + "op= from= to=" + tail; otherwise sets
// last_error and appends "<prefix><tag>_REJECT: " + reject_head + "op= expected=
// actual=". Returns whether the step was taken.
template <typename State, typename NameFn, typename AcceptedKeysFn>
bool checked_transition_locked(MachineCore<State> core, const CheckedStep<State>& step, std::string_view tag,
                               NameFn name, AcceptedKeysFn accepted_keys, std::string_view reject_head,
                               std::string& log) {
  const char* actual = name(core.state);
  if (core.state != step.expected) {
    core.last_error = invalid_transition_text(step.op, name(step.expected), actual);
    log.append(kMachineLinePrefix).append(tag).append("_REJECT: ").append(reject_head);
    log.append("op=").append(step.op).append(" expected=").append(name(step.expected));
    log.append(" actual=").append(actual).append("\n");
    return false;
  }
  core.state = step.next;
  const char* to = name(step.next);
  core.last_transition = transition_text(actual, to, step.op);
  const TransitionKeys keys = accepted_keys(step.next);
  log.append(kMachineLinePrefix).append(tag).append("_TRANSITION: ").append(keys.head);
  log.append("op=").append(step.op).append(" from=").append(actual).append(" to=").append(to);
  log.append(keys.tail).append("\n");
  return true;
}

// Appends "<prefix><tag>_FAIL: " + head + "failure=<name> detail=\"<detail>\"" + tail
// and a line feed: the fail line of the machines that carry a failure code.
void append_fail_line(std::string& log, std::string_view tag, std::string_view head, const char* failure_name,
                      std::string_view detail, std::string_view tail);

// "session_id=<id> ": the head of the lines of machines that carry a session id.
[[nodiscard]] std::string session_head(uint64_t session_id);

// Locked reads of a machine's state and failure code.
template <typename Machine>
[[nodiscard]] auto get_machine_state(Machine& machine) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  return machine.state;
}
template <typename Machine>
[[nodiscard]] auto get_session_machine_state(Machine& machine) {
  return get_machine_state(machine);
}
template <typename Machine>
[[nodiscard]] auto get_machine_failure(Machine& machine) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  return machine.failure;
}
