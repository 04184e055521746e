#pragma once
// Where the tone's result text goes: the window registers its presenter; with
// none registered the text only goes to the log.
#include <string>

using ToneResultSink = void (*)(const std::string& text);

// Any thread; a null sink unregisters.
void set_tone_result_sink(ToneResultSink sink);
// Any thread; hands the text to the registered sink, else logs it.
void publish_tone_test_result(const std::string& text);
