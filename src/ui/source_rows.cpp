/*
 * Pure mappings from a combo row to a source and from a source to its starting buffer profile;
 * unknown rows, also -1, count as a file.
 */
#include "ui/source_rows.h"

SourceKind source_kind_for_row(int row) {
  if (row == 2) return SourceKind::TestTone;
  if (row == 1) return SourceKind::WasapiLoopback;
  return SourceKind::AudioFile;
}

LatencyProfileId default_profile_for_source(SourceKind kind) {
  return kind == SourceKind::AudioFile ? LatencyProfileId::MusicStreaming2000ms : LatencyProfileId::Monitoring60ms;
}
