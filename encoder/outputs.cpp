#include "encoder/avi_container.h"
#include "encoder/flv_container.h"
#include "encoder/mp4_container.h"
#include "encoder/output_slot.h"
#include "encoder/raw_container.h"
#include "platform/os/lasterror.h"

CBaseContainer* MakeOutput(OutputSlot* slot) {
  slot->rtmp = nullptr;
  switch (slot->index) {
    case eOutFlvFile:
      return new (std::nothrow) CFlvContainer();
    case eOutMp4File:
      return new (std::nothrow) CMp4Container();
    case eOutAviFile:
      return new (std::nothrow) CAviContainer();
    case eOutH264:
      return new (std::nothrow) CNakedStreamContainer(CNakedStreamContainer::Stream::kVideo);
    case eOutAac:
      return new (std::nothrow) CNakedStreamContainer(CNakedStreamContainer::Stream::kAudio);
    default:
      // RTMP is not part of this build yet.
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
  }
}
