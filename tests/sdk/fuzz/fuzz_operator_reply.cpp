// The operator API's reply envelope on any body, read the way its clients
// read it: the code and message, then the members of "data" that the live
// client (live id, RTMP URL, upload path) and the upload library ("getinfo",
// "openupload") take. Nothing may throw.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/net/gurl.h"
#include "sdk/service/operator_api.h"
#include "upload/upload_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Json::Value root;
  GString lastError(u"before");
  const int32_t code = operator_api::ReadReply(body, &root, &lastError);
  if (body.empty() && code != 404) abort();
  if (!root.isObject() && lastError.Utf8() != "before") abort();  // only an object sets the text
  const Json::Value& reply = operator_api::ObjectMember(root, "data");
  for (const char* name : {"liveid", "rtmpurl", "path", "uploadToken", "fileid"}) {
    GUrl url;
    url.Parse(GString::FromUtf8(operator_api::TextOr(reply, name)), false);
  }
  VideoInfo info;
  FillVideoInfo(reply, &info);
  int64_t number = 0;
  operator_api::IntMember(root, "code", &number);
  operator_api::WriteCompact(root);
  return 0;
}
