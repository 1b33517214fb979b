// Where a pushed picture and the overlay go inside the encoded frame.
#pragma once

#include <cstdint>

#include "platform/os/wintypes.h"

// The input (w, h) fitted into reqW x reqH with its aspect ratio kept; an
// input with a zero side gives the requested size.
void FitIntoRequested(int32_t w, int32_t h, int32_t reqW, int32_t reqH, int32_t* fw, int32_t* fh);
// The fitted picture centred in the encoded frame (inclusive rectangle).
RECT CentredArea(int32_t fw, int32_t fh, int32_t encW, int32_t encH);
// With an overlay rectangle (requested-frame coordinates, right and bottom
// exclusive): the main picture and the overlay, shrunk together when the
// overlay reaches outside the requested frame, centred in the encoded frame.
void LayoutWithOverlay(int32_t fw, int32_t fh, int32_t reqW, int32_t reqH, int32_t encW,
                       int32_t encH, const RECT& overlay, RECT* mainArea, RECT* overlayArea);
