#pragma once
// The file decoder thread that fills a private file queue.
#include "sources/private_file_queue.h"

// The producer thread's body: decodes the file into the queue until the file
// ends (or loops), the stop flag is raised or the decoder fails.
void audio_file_producer_thread(PrivateFileQueue& queue);
