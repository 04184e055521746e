#pragma once
// One own encoding stream's history (the lane encoder, the oracle worker and
// the self test each own one). All zero at creation; the first compressed
// encode sets up the predictor rows, and every later one adapts them, so two
// states agree only after the same sequence of blocks. One thread at a time.
#include "alac/codec/alac_stereo_encoder.h"

struct Alac352EncoderState {
  AlacStereoHistory history;
};
