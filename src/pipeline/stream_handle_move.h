#pragma once
// Carrying a StreamHandle that has started no thread into another one (the
// playback worker's thread).
#include "pipeline/stream_handle.h"

// Carries a handle that has started no thread into `target` (which must be
// freshly constructed) under the source's mutex; the source is left closed,
// without socket, encoder or moved texts.
void move_construct_stream_handle(StreamHandle& target, StreamHandle& source);
// The same into an existing handle that has started no thread: its data socket
// is closed and its encoder replaced. Locks destination, then source.
StreamHandle& move_assign_stream_handle(StreamHandle& destination, StreamHandle& source);
