// Whether the screen composites translucent windows: on X11, some client
// owns the _NET_WM_CM_S<screen> selection. Without one, translucent pixels
// are drawn opaque.
#pragma once

namespace console {

// True away from X11 (Wayland and the offscreen platform composite).
bool ScreenComposites();

}  // namespace console
