#pragma once
// Whether the session's source can start, asked before anything is scanned
// or connected: a session whose source cannot start ends as a failure at
// once instead of pairing with a receiver and sending silence. Worker thread.
#include <optional>
#include <string>

#include "fsm/source_kind.h"

// Empty when the source can start; otherwise the cause in words a person reads
// ("no audio file is chosen ...", "could not open the file \"...\": " and the
// reason of validate_audio_file_path, "no sound server is running ...").
[[nodiscard]] std::optional<std::string> source_start_problem(SourceKind source, const std::string& audio_file_path);
