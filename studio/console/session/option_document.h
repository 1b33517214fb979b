// Option.json: the console's settings between runs. The document is kept
// whole in memory; readers treat a value of the wrong type as missing, so a
// hand-edited or damaged file never stops the program, and the file is
// written through a temporary copy so a crash keeps the last good one.
#pragma once

#include <optional>

#include <QDateTime>
#include <QString>
#include <json/value.h>

namespace console {

// One audio side ("spk" or "mic") as the file holds it.
struct AudioOption {
  QString device;  // empty: none stored, the SDK's current one is used
  bool use = true;
  double volume = 1.0;
};

// The settings a load applies to the window, with the defaults for what is
// missing or of the wrong type already filled in.
struct OptionSettings {
  bool mouse = true;
  bool checkRecord = false;
  int liveModel = 0;  // as stored: 0, 1, 2 or any other integer
  std::optional<bool> cameraCheckBox;
  std::optional<int> cameraIndex;
  std::optional<int> cameraSize;
  std::optional<int> cameraWidth;  // "CameraWith"
  int cameraHeight = 0;
  int liveLevel = 0;  // 0, 1 or 2; anything else reads as 0
  QString videoDir;
  QString pictureDir;
  bool update = true;
  AudioOption speaker;
  AudioOption mic;
  QString cameraName;
};

class OptionDocument {
 public:
  // A copy beyond this size is skipped as unreadable (a real one is about
  // 1 KiB).
  static constexpr qint64 kMaxFileBytes = 1 << 20;

  // Reads the SDK copy, then the application copy, which replaces it only
  // when its "UpdateData" is a valid time later than the SDK copy's. Missing
  // or unreadable copies are skipped. Returns whether the winning date is
  // valid. Never throws.
  bool Load(const QString& sdkPath, const QString& appPath);

  // Writes the whole document (styled) through a temporary file and a
  // rename; a link at the path is replaced, never written through. On
  // failure the old file stays and error (when given) says why.
  bool Save(const QString& path, QString* error = nullptr) const;
  // The same write on the writer thread, without waiting for the disk (on a
  // busy machine its sync takes seconds): for the start of a run, which
  // must follow the press. Writes reach the file in the order they were
  // asked for, and a Save waits for those before it; the process's exit
  // waits for the last.
  void SaveInBackground(const QString& path) const;
  // Waits until every write asked for so far has reached its file.
  static void WaitForWrites();

  // Adds each missing top-level section as null; a root or section of the
  // wrong type is replaced, so later writes into it cannot throw.
  void EnsureSections();

  // Settings with the defaults; the default folders are used for a missing
  // or empty "viddir" / "picdir".
  OptionSettings Settings(const QString& defaultVideoDir, const QString& defaultPictureDir) const;

  // Writers for single keys (the slots) and for the start flow.
  void SetAudio(const char* key, const Json::Value& value);
  void SetCameraName(const QString& name);
  void SetVideo(const char* key, const Json::Value& value);
  void SetVideoSave(const char* key, const Json::Value& value);

  const Json::Value& Root() const { return m_root; }
  Json::Value& Root() { return m_root; }

  // Parsed "yyyy-MM-dd hh:mm:ss", invalid when missing or not a string.
  static QDateTime UpdateDate(const Json::Value& root);
  static QString ToQString(const Json::Value& value);  // UTF-8 text, empty when not a string

 private:
  Json::Value& Section(const char* name);

  Json::Value m_root;
};

}  // namespace console
