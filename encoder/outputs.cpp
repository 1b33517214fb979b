#include "encoder/flv_container.h"
#include "encoder/output_slot.h"
#include "platform/os/lasterror.h"

CBaseContainer* MakeOutput(OutputSlot* slot) {
  slot->rtmp = nullptr;
  switch (slot->index) {
    case eOutFlvFile:
      return new (std::nothrow) CFlvContainer();
    default:
      // MP4, AVI, raw streams and RTMP are not part of this build yet.
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
  }
}
