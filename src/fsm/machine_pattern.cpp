/*
 * Builds the text pieces that the state machines put into their log lines. Each function works
 * only on its arguments and takes no lock, so callers may use them while holding a machine's
 * mutex.
 */
#include "fsm/machine_pattern.h"

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

void append_last_fields(std::string& out, const std::string& last_transition, const std::string& last_error) {
  out.append(" last_transition=").append(last_transition);
  if (!last_error.empty()) out.append(" last_error=").append(last_error);
}

std::string transition_text(const char* from, const char* to, std::string_view word) {
  std::string out(from);
  out.append("->").append(to).append(":").append(word);
  return out;
}

std::string invalid_transition_text(std::string_view op, const char* expected, const char* actual) {
  std::string out("invalid_transition op=");
  out.append(op).append(" expected=").append(expected).append(" actual=").append(actual);
  return out;
}

std::string session_head(uint64_t session_id) { return "session_id=" + std::to_string(session_id) + " "; }

// Neither `head` nor `tail` is separated here: `head` has to end with its own space and `tail` has
// to start with one, or the neighbouring keys run together in the line.
void append_fail_line(std::string& log, std::string_view tag, std::string_view head, const char* failure_name,
                      std::string_view detail, std::string_view tail) {
  log.append(kMachineLinePrefix).append(tag).append("_FAIL: ").append(head);
  log.append("failure=").append(failure_name).append(" detail=").append(quoted(detail));
  log.append(tail).append("\n");
}
