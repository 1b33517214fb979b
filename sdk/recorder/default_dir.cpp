#include "sdk/recorder/default_dir.h"

#include "base/paths.h"

const char16_t* CDefaultDirs::Get(int kind) {
  static const int32_t kKeys[4] = {kFolderLocalAppData, kFolderVideos, kFolderMusic,
                                   kFolderPictures};
  if (kind < 0 || kind > 3) return nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  GString& cached = m_dirs[kind];
  if (cached.IsEmpty()) {
    GString text = GetSpecialFolder(kKeys[kind]);
    auto append = [&](const GString& name) {
      if (name.IsEmpty()) return;
      if (text.IsEmpty() || text.Text()[text.Length() - 1] != u'/') text.Append(u"/");
      text.Append(name);
    };
    // The application-data key already carries the company and product.
    if (kind != 0) append(ProductFolderName());
    if (!text.IsEmpty()) {
      if (text.Text()[text.Length() - 1] != u'/') text.Append(u"/");
      CreateDirectoryTree(text);
    }
    cached = text;
  }
  return cached.Text();
}
