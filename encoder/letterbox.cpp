/*
 * Works out in integer arithmetic how a picture is scaled to a requested size and placed in the
 * encoded frame. The overlay layout reuses FitIntoRequested to shrink picture and overlay
 * together.
 */
#include "encoder/letterbox.h"

#include <algorithm>

void FitIntoRequested(int32_t w, int32_t h, int32_t reqW, int32_t reqH, int32_t* fw, int32_t* fh) {
  if (w == 0 || h == 0) {
    *fw = reqW;
    *fh = reqH;
    return;
  }
  // The width at full requested height; if that is too wide, the width binds instead: 1920x1080
  // into 640x640 gives 1137, so the result is 640x360.
  int64_t v = int64_t(reqH) * w / h;
  if (v > reqW) {
    *fw = reqW;
    *fh = int32_t(int64_t(reqW) * h / w);
  } else {
    *fw = int32_t(v);
    *fh = reqH;
  }
}

RECT CentredArea(int32_t fw, int32_t fh, int32_t encW, int32_t encH) {
  RECT r;
  r.left = (encW - fw) / 2;
  r.top = (encH - fh) / 2;
  r.right = r.left + fw - 1;
  r.bottom = r.top + fh - 1;
  return r;
}

void LayoutWithOverlay(int32_t fw, int32_t fh, int32_t reqW, int32_t reqH, int32_t encW,
                       int32_t encH, const RECT& overlay, RECT* mainArea, RECT* overlayArea) {
  const int64_t L = overlay.left, T = overlay.top, R = overlay.right, B = overlay.bottom;
  *overlayArea = RECT{LONG(L), LONG(T), LONG(R - 1), LONG(B - 1)};
  // An overlay wholly inside leaves *mainArea unwritten, so the caller's value stands.
  if (!(L < 0 || T < 0 || R > reqW || B > reqH)) return;
  const int64_t oL = std::min<int64_t>(L, 0), oT = std::min<int64_t>(T, 0);
  const int64_t oR = std::max<int64_t>(R, reqW), oB = std::max<int64_t>(B, reqH);
  // The overhang on each side widens the picture: 640 with an overlay from -160 to 100 gives 800.
  const int64_t UW = fw + (oR - reqW) - oL;
  const int64_t UH = fh + (oB - reqH) - oT;
  int32_t cw32, ch32;
  FitIntoRequested(int32_t(UW), int32_t(UH), reqW, reqH, &cw32, &ch32);
  const int64_t cw = cw32, ch = ch32;
  // Keeps zero out of the divisions below; *mainArea stays unwritten here too.
  if (UW <= 0 || UH <= 0) return;
  // With cw 640 and UW 800, an overhang of 160 starts the picture at 128.
  int64_t mL = -oL * cw / UW;
  int64_t mR = cw - (oR - reqW) * cw / UW - 1;
  int64_t mT = -oT * ch / UH;
  int64_t mB = ch - (oB - reqH) * ch / UH - 1;
  // The overlay's vertical edges scale by cw / UW too.
  int64_t vL = L < 0 ? 0 : std::max<int64_t>(0, mR + 1 - (reqW - L) * cw / UW);
  int64_t vR = R > reqW ? cw - 1 : std::min<int64_t>(cw, R * cw / UW + mL) - 1;
  int64_t vT = T < 0 ? 0 : std::max<int64_t>(0, mB + 1 - (reqH - T) * cw / UW);
  int64_t vB = B > reqH ? ch - 1 : std::min<int64_t>(ch, B * cw / UW + mT) - 1;
  const int64_t dx = (encW - cw) / 2, dy = (encH - ch) / 2;
  *mainArea = RECT{LONG(mL + dx), LONG(mT + dy), LONG(mR + dx), LONG(mB + dy)};
  *overlayArea = RECT{LONG(vL + dx), LONG(vT + dy), LONG(vR + dx), LONG(vB + dy)};
}
