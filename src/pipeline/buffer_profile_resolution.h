#pragma once
// Which latency profile the source-aware buffer policy would choose for a
// source and a requested profile, worked out on scratch copies of the policy
// machines (nothing process-wide changes) and logged as one entry. GTK thread.
#include <optional>
#include <string>

#include "fsm/source_kind.h"

// The lab flag is the experiment-30 audio-file switch (always false from the
// window); a missing reason reads "policy_resolve". Returns 0, 1 or 2.
[[nodiscard]] LatencyProfileId resolve_effective_buffer_profile(SourceKind source, LatencyProfileId requested,
                                                                const std::string& audio_file_path, bool lab_flag,
                                                                const std::optional<std::string>& reason);
