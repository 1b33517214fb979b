#include "encoder/avi_container.h"
#include "encoder/flv_container.h"
#include "encoder/mp4_container.h"
#include "encoder/output_slot.h"
#include "encoder/raw_container.h"
#include "encoder/rtmp_container.h"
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
    case eOutCloudRtmp:
    case eOutRtmp1:
    case eOutRtmp2:
    case eOutRtmp3:
      return MakeRtmpOutput(slot);
    case eOutH264:
      return new (std::nothrow) CNakedStreamContainer(CNakedStreamContainer::Stream::kVideo);
    case eOutAac:
      return new (std::nothrow) CNakedStreamContainer(CNakedStreamContainer::Stream::kAudio);
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
  }
}
