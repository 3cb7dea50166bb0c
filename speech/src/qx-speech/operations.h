// The register functions of the operation areas; dispatch.cpp calls each once
// to fill the operation table. To add an area: declare its function here,
// define it in the area's own file (ops_<area>.cpp in this folder), and call it
// in operation_table().
#pragma once

#include "qx-speech/dispatch.h"

namespace speech {

// status, preload, download, cancel_download (ops_models.cpp)
void register_model_ops(OpTable& ops);

// space, vocabulary, version, licenses, local_get, local_save_words, local_forget (ops_spaces.cpp)
void register_space_ops(OpTable& ops);

// open, append, tidy, finish, cancel, transcribe (ops_recording.cpp)
void register_recording_ops(OpTable& ops);

// learn (ops_learn.cpp)
void register_learn_ops(OpTable& ops);

}  // namespace speech
