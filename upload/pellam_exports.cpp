// The eight exports. Texts handed back are per-thread copies, so a host
// thread never reads a text that another thread is changing or freeing.
#include <cstring>
#include <string>

#include "upload/pellam.h"
#include "upload/upload_manager.h"

namespace {

thread_local std::u16string t_errorText;
thread_local std::u16string t_fileId;
// Holds url, fileid, title and content, in that order. The pointers in a PellamFileInfo lead into
// these strings, so a second query on the same thread also changes the texts of a struct filled
// earlier.
thread_local std::u16string t_info[4];

// Null becomes an empty text, so the manager cannot tell the two apart. Exports for which the
// difference matters test the pointer themselves.
GString Text(const char16_t* text) { return GString(text ? text : u""); }

}  // namespace

extern "C" {

PELLAM_API int Pellam_DeleteFile(const char16_t* fileId) {
  return UploadManagerInstance()->DeleteVideo(Text(fileId)) ? 1 : 0;
}

PELLAM_API const char16_t* Pellam_GetErrorStr() {
  t_errorText = UploadManagerInstance()->LastMessage().ToU16();
  return t_errorText.c_str();
}

// Returns out whatever happens. The struct is zeroed first, so after a failure its text pointers
// are null, which is how a caller can tell.
PELLAM_API PellamFileInfo* Pellam_GetFileInfo(PellamFileInfo* out, const char16_t* fileId) {
  if (!out) return out;
  std::memset(out, 0, sizeof *out);
  if (!fileId || !*fileId) return out;
  UploadManager* manager = UploadManagerInstance();
  // The result is not looked at; GetInfo alone decides whether the struct is filled.
  manager->GetUrl(Text(fileId));
  if (!manager->GetInfo(Text(fileId))) return out;
  VideoInfo info = manager->CopyVideoInfo();
  t_info[0] = info.url.ToU16();
  t_info[1] = info.fileid.ToU16();
  t_info[2] = info.title.ToU16();
  t_info[3] = info.content.ToU16();
  out->url = t_info[0].c_str();
  out->fileid = t_info[1].c_str();
  out->title = t_info[2].c_str();
  out->content = t_info[3].c_str();
  out->duration = info.duration;
  out->createtime = info.createtime;
  out->downloadcount = info.downloadcount;
  out->status = info.status;
  return out;
}

PELLAM_API int Pellam_Init(const char16_t* appKey, const char16_t* appSecret, const char16_t* apiToken,
                           const char16_t* unused, PellamCallback callback, int user) {
  UploadManagerInstance()->Init(Text(appKey), Text(appSecret), Text(apiToken), callback, user);
  return 1;
}

PELLAM_API int Pellam_SetFileInfo(const char16_t* fileId, int value, const char16_t* text) {
  GString given = Text(text);
  // A null text is passed on as a null pointer, distinct from an empty text.
  return UploadManagerInstance()->SetInfo(Text(fileId), value, text ? &given : nullptr) ? 1 : 0;
}

PELLAM_API const char16_t* Pellam_StartUpload(const char16_t* filePath) {
  if (!filePath || !*filePath) return nullptr;
  GString fileId;
  if (!UploadManagerInstance()->StartUpload(Text(filePath), &fileId)) return nullptr;
  // The local fileId ends with this call, so the returned pointer has to lead into the thread's
  // own copy.
  t_fileId = fileId.ToU16();
  return t_fileId.c_str();
}

PELLAM_API int Pellam_StopUpload(const char16_t* fileId) {
  return UploadManagerInstance()->StopUpload(Text(fileId));
}

PELLAM_API void Pellam_SetContinuingly(const char16_t* readPath, const char16_t* writePath) {
  UploadManager* manager = UploadManagerInstance();
  manager->Restore(Text(readPath), Text(writePath));
  manager->StartWriter();
}
}
