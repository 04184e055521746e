#pragma once
// The ALAC back-end text a session reports: the contract's own text, else the
// policy name of its lane mode.
#include <string>

struct StreamContract;

[[nodiscard]] std::string lane_backend_text(const StreamContract& contract);
