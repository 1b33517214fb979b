// The process-wide objects behind an edition's exports: the encoder, the
// audio front and its settings are made alike (edition_exports.cpp); each
// edition's exports.cpp makes its own recorder.
#pragma once

#include "encoder/ferrox.h"
#include "sdk/recorder/edition_recorder.h"

IFerrox* EditionEncoder();
IVarnel* EditionFront();
CRecAudio* EditionRecAudio();
// What an edition's recorder is made with: the objects above, the capture
// library's objects, the edition's camera list and the program's folder.
EditionDeps EditionRecorderDeps();
CEditionRecorder* EditionRecorder();
