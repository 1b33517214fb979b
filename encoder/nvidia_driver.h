// Where the NVIDIA libraries come from. They are loaded at run time by
// absolute path, never by a bare name on the library search path: from the
// folder that FERROX_NVIDIA_DRIVER_DIR names (an absolute path; tests point
// it at fake drivers), else from the system's library folders.
#pragma once

#include <string>
#include <vector>

struct CudaFunctions;
struct NvencFunctions;

constexpr const char* kNvidiaDriverDirVariable = "FERROX_NVIDIA_DRIVER_DIR";

// The folders searched, in order.
std::vector<std::string> NvidiaDriverFolders();
// Absolute path of a library file in the first folder that holds it; empty
// when none does, or for a name with a '/' in it.
std::string NvidiaDriverPath(const char* fileName);
// dlopen of the file found by NvidiaDriverPath; null when absent or refused.
void* OpenNvidiaDriverLibrary(const char* fileName);

// The CUDA driver API and the NVENC entry points, resolved through the NVENC
// headers' loader from the folders above. 0 on success.
int LoadCudaDriver(CudaFunctions** functions);
void FreeCudaDriver(CudaFunctions** functions);
int LoadNvencDriver(NvencFunctions** functions);
void FreeNvencDriver(NvencFunctions** functions);
