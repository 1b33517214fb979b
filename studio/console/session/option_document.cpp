#include "studio/console/session/option_document.h"

#include <cerrno>
#include <cstring>

#include <QDebug>
#include <QFile>
#include <json/reader.h>
#include <json/writer.h>

#include "base/json_text.h"
#include "platform/os/files.h"

namespace console {
namespace {

const Json::Value& NullValue() {
  static const Json::Value null;
  return null;
}

// A member of an object; null when the holder is not an object.
const Json::Value& Member(const Json::Value& holder, const char* key) {
  if (!holder.isObject()) return NullValue();
  const Json::Value* found = holder.find(key, key + strlen(key));
  return found ? *found : NullValue();
}

std::optional<int> AsInt(const Json::Value& value) {
  if (value.isInt()) return value.asInt();
  return std::nullopt;
}

std::optional<bool> AsBool(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  return std::nullopt;
}

// Parses bytes; false when they are not JSON. Root may be any type.
bool Parse(const QByteArray& bytes, Json::Value* out) {
  Json::Value value;
  if (!json_text::Parse(std::string_view(bytes.constData(), size_t(bytes.size())), &value)) return false;
  *out = std::move(value);
  return true;
}

bool ReadFile(const QString& path, QByteArray* bytes) {
  std::string text;
  if (!os::ReadFileBounded(QFile::encodeName(path).toStdString(), OptionDocument::kMaxFileBytes, &text,
                          os::Links::kRefuse))
    return false;
  *bytes = QByteArray::fromStdString(text);
  return true;
}

}  // namespace

QDateTime OptionDocument::UpdateDate(const Json::Value& root) {
  const Json::Value& date = Member(root, "UpdateData");
  if (!date.isString()) return {};
  return QDateTime::fromString(ToQString(date), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

QString OptionDocument::ToQString(const Json::Value& value) {
  if (!value.isString()) return {};
  const char* begin = nullptr;
  const char* end = nullptr;
  value.getString(&begin, &end);
  return QString::fromUtf8(begin, end - begin);
}

bool OptionDocument::Load(const QString& sdkPath, const QString& appPath) {
  m_root = Json::Value();
  QDateTime date;
  QByteArray bytes;
  if (ReadFile(sdkPath, &bytes)) {
    Json::Value parsed;
    if (Parse(bytes, &parsed)) {
      m_root = std::move(parsed);
      date = UpdateDate(m_root);
    }
  }
  if (ReadFile(appPath, &bytes)) {
    Json::Value parsed;
    if (Parse(bytes, &parsed)) {
      QDateTime appDate = UpdateDate(parsed);
      if (appDate.isValid() && (!date.isValid() || appDate > date)) {
        date = appDate;
        m_root = std::move(parsed);
      }
    }
  }
  EnsureSections();
  return date.isValid();
}

void OptionDocument::EnsureSections() {
  if (!m_root.isObject()) m_root = Json::Value(Json::objectValue);
  for (const char* name : {"video", "audio", "camera", "save", "Effect"}) {
    Json::Value& section = m_root[name];
    // "save" and "Effect" are never given members; keep whatever they hold.
    bool holdsMembers = strcmp(name, "save") != 0 && strcmp(name, "Effect") != 0;
    if (holdsMembers && !section.isObject() && !section.isNull()) section = Json::Value();
  }
  Json::Value& video = m_root["video"];
  if (video.isObject() && video.isMember("save") && !video["save"].isObject()) video["save"] = Json::Value();
}

Json::Value& OptionDocument::Section(const char* name) {
  EnsureSections();
  return m_root[name];
}

bool OptionDocument::Save(const QString& path, QString* error) const {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, m_root);
  text += '\n';
  // QSaveFile would write through a link at the path into the link's target.
  const std::string target = QFile::encodeName(path).toStdString();
  if (!os::ReplaceFileContents(target, text, os::ModeForReplacing(target, false))) {
    const QString why = QString::fromLocal8Bit(strerror(errno));
    if (error) *error = why;
    qWarning().noquote() << "Option.json not written:" << path << why;
    return false;
  }
  return true;
}

OptionSettings OptionDocument::Settings(const QString& defaultVideoDir,
                                        const QString& defaultPictureDir) const {
  OptionSettings s;
  const Json::Value& video = Member(m_root, "video");
  s.mouse = AsBool(Member(video, "Mouse")).value_or(true);
  s.checkRecord = AsBool(Member(video, "CheckRecord")).value_or(false);
  s.liveModel = AsInt(Member(video, "liveModel")).value_or(0);
  s.cameraCheckBox = AsBool(Member(video, "CameraCheckBox"));
  s.cameraIndex = AsInt(Member(video, "CameraIndex"));
  s.cameraSize = AsInt(Member(video, "CameraSize"));
  s.cameraWidth = AsInt(Member(video, "CameraWith"));
  s.cameraHeight = AsInt(Member(video, "CameraHeight")).value_or(0);
  int level = AsInt(Member(video, "LiveLevel")).value_or(0);
  s.liveLevel = (level >= 0 && level <= 2) ? level : 0;

  const Json::Value& save = Member(video, "save");
  s.videoDir = ToQString(Member(save, "viddir"));
  if (s.videoDir.isEmpty()) s.videoDir = defaultVideoDir;
  s.pictureDir = ToQString(Member(save, "picdir"));
  if (s.pictureDir.isEmpty()) s.pictureDir = defaultPictureDir;
  s.update = AsBool(Member(save, "BUpdate")).value_or(true);

  const Json::Value& audio = Member(m_root, "audio");
  auto side = [&](const char* dev, const char* use, const char* vol) {
    AudioOption a;
    a.device = ToQString(Member(audio, dev));
    a.use = AsBool(Member(audio, use)).value_or(false);
    const Json::Value& v = Member(audio, vol);
    a.volume = v.isNumeric() ? v.asDouble() : 0.0;
    return a;
  };
  s.speaker = side("spkdev", "usespk", "spkvol");
  s.mic = side("micdev", "usemic", "micvol");
  s.cameraName = ToQString(Member(Member(m_root, "camera"), "name"));
  return s;
}

void OptionDocument::SetAudio(const char* key, const Json::Value& value) {
  Section("audio")[key] = value;
}

void OptionDocument::SetCameraName(const QString& name) {
  QByteArray utf8 = name.toUtf8();
  Section("camera")["name"] = Json::Value(utf8.constData(), utf8.constData() + utf8.size());
}

void OptionDocument::SetVideo(const char* key, const Json::Value& value) {
  Section("video")[key] = value;
}

void OptionDocument::SetVideoSave(const char* key, const Json::Value& value) {
  Section("video")["save"][key] = value;
}

}  // namespace console
