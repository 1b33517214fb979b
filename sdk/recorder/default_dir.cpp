/*
 * Works out a recorder's default folders and keeps the process-wide company and product names.
 * SetFolderNames filters both names before storing them; Get builds a path on first use, creates
 * the folder and serves later calls from its cache. A product name set after a folder was cached
 * does not change it, so the names have to come first.
 */
#include "sdk/recorder/default_dir.h"

#include <string>

#include "base/paths.h"

namespace {
GString SafeFolderName(const char16_t* name) {
  if (!name) return GString();
  std::u16string text(name);
  if (text == u"." || text == u".." || text.find(u'/') != std::u16string::npos ||
      text.find(u'\\') != std::u16string::npos)
    return GString();
  return GString(name);
}
}  // namespace

void SetFolderNames(const char16_t* company, const char16_t* product) {
  GString companyName = SafeFolderName(company);
  GString productName = SafeFolderName(product);
  CompanyFolderName() = companyName.IsEmpty() ? GString(u"Morvask") : companyName;
  ProductFolderName() = productName.IsEmpty() ? GString(u"Kavlo") : productName;
}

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
      // With product Kavlo, /home/me/Videos becomes /home/me/Videos/Kavlo; a folder that already
      // ends in a slash gets no second one.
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
