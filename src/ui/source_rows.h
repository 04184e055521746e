#pragma once
// What a row of the source combo box stands for, and the buffer profile a
// source starts with.
#include "fsm/source_kind.h"

// The source a source-combo row stands for: row 2 the tone, row 1 loopback, else a file.
[[nodiscard]] SourceKind source_kind_for_row(int row);
// The product's profile for a source: the long buffer for files, the short one otherwise.
[[nodiscard]] LatencyProfileId default_profile_for_source(SourceKind kind);
