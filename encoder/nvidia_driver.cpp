/*
 * Turns a library's file name into an absolute path and loads it from there. The folder list is
 * the environment variable's one folder when that is an absolute path, else the fixed table, and
 * the first folder that holds the file wins. dlopen gets the full path, so the loader's own search
 * order has no say. The CUDA and NVENC pairs at the end pass straight to the loader functions of
 * the NVENC headers.
 */
#include "encoder/nvidia_driver.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoder/nvenc_api.h"

namespace {

#if defined(__x86_64__)
#define NV_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define NV_MULTIARCH "aarch64-linux-gnu"
#elif defined(__i386__)
#define NV_MULTIARCH "i386-linux-gnu"
#else
#define NV_MULTIARCH "unknown"
#endif

const char* const kSystemFolders[] = {
    "/usr/lib/" NV_MULTIARCH,
    "/usr/lib/" NV_MULTIARCH "/nvidia/current",
    "/usr/lib64",
    "/usr/lib64/nvidia",
    "/usr/lib",
    "/usr/local/cuda/lib64",
};

}  // namespace

std::vector<std::string> NvidiaDriverFolders() {
  const char* dir = std::getenv(kNvidiaDriverDirVariable);
  if (dir && *dir) {
    // Only this folder: a test's fakes never mix with an installed driver.
    if (dir[0] == '/') return {dir};
    std::fprintf(stderr, "%s must be an absolute path; \"%s\" is ignored\n", kNvidiaDriverDirVariable, dir);
  }
  return std::vector<std::string>(std::begin(kSystemFolders), std::end(kSystemFolders));
}

std::string NvidiaDriverPath(const char* fileName) {
  if (!fileName || !*fileName || std::strchr(fileName, '/')) return {};
  for (const std::string& folder : NvidiaDriverFolders()) {
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path += fileName;
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return {};
}

void* OpenNvidiaDriverLibrary(const char* fileName) {
  std::string path = NvidiaDriverPath(fileName);
  if (path.empty()) return nullptr;
  // RTLD_NOW makes a library with unresolved symbols fail here instead of at a later call, and
  // RTLD_LOCAL keeps its symbols from resolving references in other libraries.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

int LoadCudaDriver(CudaFunctions** functions) { return cuda_load_functions(functions, nullptr); }
void FreeCudaDriver(CudaFunctions** functions) { cuda_free_functions(functions); }
int LoadNvencDriver(NvencFunctions** functions) { return nvenc_load_functions(functions, nullptr); }
void FreeNvencDriver(NvencFunctions** functions) { nvenc_free_functions(functions); }
