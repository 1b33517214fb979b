// The NVENC and CUDA driver API of the NVENC headers, with their run-time
// loader bound to our driver folders (nvidia_driver.h): every library the
// loader opens is found by absolute path.
#pragma once

#include <dlfcn.h>

#include "encoder/nvidia_driver.h"
#include "platform/os/wintypes.h"

// Our Windows records already declare GUID with the headers' layout.
#ifndef GUID_DEFINED
#define GUID_DEFINED
#endif
#define FFNV_LOAD_FUNC(path) OpenNvidiaDriverLibrary(path)
#define FFNV_SYM_FUNC(lib, sym) dlsym((lib), (sym))
#define FFNV_FREE_FUNC(lib) dlclose(lib)
#include <ffnvcodec/dynlink_loader.h>
