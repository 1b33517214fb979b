// The process-wide objects behind an edition's exports: the encoder, the
// audio front and its settings are made alike (edition_exports.cpp); each
// edition's exports.cpp makes its own recorder.
#pragma once

#include "encoder/ferrox.h"
#include "sdk/recorder/edition_recorder.h"

IFerrox* EditionEncoder();
IVarnel* EditionFront();
CRecAudio* EditionRecAudio();
CEditionRecorder* EditionRecorder();
