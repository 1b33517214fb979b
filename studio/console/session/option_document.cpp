/*
 * Keeps Option.json as a JSON tree, reads typed settings out of it and writes it back. Load picks
 * one of two copies by date and repairs the sections; the setters then change only the tree in
 * memory, and nothing reaches the disk until a save is asked for. Both kinds of save turn the tree
 * into text on the calling thread and queue that text to one writer thread shared by all
 * documents. The tree has no lock; only the writer's queue does.
 */
#include "studio/console/session/option_document.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <QDebug>
#include <QFile>
#include <json/reader.h>
#include <json/writer.h>

#include "base/json_text.h"
#include "platform/os/files.h"

namespace console {
namespace {

// Writes the files of the documents one after another on a thread of its
// own, started on first use and ended, after the last write, at exit.
class FileWriter {
 public:
  static FileWriter& Instance() {
    static FileWriter writer;
    return writer;
  }
  ~FileWriter() {
    {
      std::lock_guard lock(m_mutex);
      // Set under the lock so that Main cannot miss it between testing its condition and going to
      // sleep.
      m_quit = true;
    }
    m_changed.notify_all();
    // The thread exists only if something was queued. The join lasts until Main has written the
    // remaining jobs.
    if (m_thread.joinable()) m_thread.join();
  }

  // The write's ticket; a write to be waited for keeps its failure for Wait.
  uint64_t Queue(std::string path, std::string text, bool waited) {
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) m_thread = std::thread(&FileWriter::Main, this);
    // Tickets start at 1, so m_done at 0 means that no write has finished.
    m_jobs.push_back(Job{++m_queued, std::move(path), std::move(text)});
    // Entered under the same lock as the job, so Main cannot finish the write before it knows that
    // somebody waits for it.
    if (waited) m_waited.insert(m_queued);
    // The writer and the waiting callers share one condition variable; waking just one thread
    // could wake a caller and leave the writer asleep.
    m_changed.notify_all();
    return m_queued;
  }
  // Waits until every write queued so far is done.
  void Drain() {
    std::unique_lock lock(m_mutex);
    // Taken once, so later writes do not prolong the wait: with 5 queued and 3 done it returns
    // when m_done reaches 5, even if a sixth has been added.
    const uint64_t last = m_queued;
    m_changed.wait(lock, [&] { return m_done >= last; });
  }
  // Waits until the write of ticket is done; errno of its failure, or 0.
  int Wait(uint64_t ticket) {
    std::unique_lock lock(m_mutex);
    // Jobs finish in ticket order, so a higher m_done also covers this ticket.
    m_changed.wait(lock, [&] { return m_done >= ticket; });
    m_waited.erase(ticket);
    const auto found = m_failures.find(ticket);
    const int error = found == m_failures.end() ? 0 : found->second;
    // A failure is handed out once and then dropped, which keeps the map from growing.
    if (found != m_failures.end()) m_failures.erase(found);
    return error;
  }

 private:
  struct Job {
    uint64_t ticket;
    std::string path, text;
  };

  void Main() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return m_quit || !m_jobs.empty(); });
      // Reached with an empty queue only when quitting, so jobs still queued at exit are written
      // first.
      if (m_jobs.empty()) break;
      Job job = std::move(m_jobs.front());
      m_jobs.pop_front();
      // The disk work runs without the lock, so queueing another write does not wait for it.
      lock.unlock();
      // QSaveFile would write through a link at the path into the link's target.
      const bool ok = os::ReplaceFileContents(job.path, job.text, os::ModeForReplacing(job.path, false));
      // Taken at once, before logging or locking can change errno.
      const int error = ok ? 0 : errno;
      if (!ok)
        qWarning().noquote() << "Option.json not written:" << QFile::decodeName(job.path.c_str())
                             << QString::fromLocal8Bit(strerror(error));
      lock.lock();
      // Stored before m_done moves on, so a woken waiter finds it. Failures nobody collects are
      // only logged.
      if (!ok && m_waited.count(job.ticket)) m_failures[job.ticket] = error;
      m_done = job.ticket;
      m_changed.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Job> m_jobs;
  std::set<uint64_t> m_waited;
  std::map<uint64_t, int> m_failures;
  uint64_t m_queued = 0, m_done = 0;
  bool m_quit = false;
  std::thread m_thread;
};

const Json::Value& NullValue() {
  // Static because Member returns a reference to it.
  static const Json::Value null;
  return null;
}

// A member of an object; null when the holder is not an object.
const Json::Value& Member(const Json::Value& holder, const char* key) {
  // Lookups can therefore be chained: a missing "video" gives null, and asking that for "save"
  // gives null again.
  if (!holder.isObject()) return NullValue();
  const Json::Value* found = holder.find(key, key + strlen(key));
  return found ? *found : NullValue();
}

std::optional<int> AsInt(const Json::Value& value) {
  // Text such as "2", a fraction such as 2.5 and numbers beyond int's range all count as missing.
  if (value.isInt()) return value.asInt();
  return std::nullopt;
}

std::optional<bool> AsBool(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  return std::nullopt;
}

// Parses bytes; false when they are not JSON. Root may be any type.
bool Parse(const QByteArray& bytes, Json::Value* out) {
  // Parsed into a local first, so out stays untouched on failure.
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
  // Working with begin and end instead of a C string keeps text that contains zero characters
  // whole.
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
      // Must be read before parsed is moved from below.
      QDateTime appDate = UpdateDate(parsed);
      // Equal dates keep the SDK copy. An application copy without a valid date is never taken,
      // even when the SDK copy could not be read.
      if (appDate.isValid() && (!date.isValid() || appDate > date)) {
        date = appDate;
        m_root = std::move(parsed);
      }
    }
  }
  EnsureSections();
  // False does not mean empty: an SDK copy without a valid date is still kept in m_root.
  return date.isValid();
}

void OptionDocument::EnsureSections() {
  if (!m_root.isObject()) m_root = Json::Value(Json::objectValue);
  for (const char* name : {"video", "audio", "camera", "save", "Effect"}) {
    // Indexing by name adds a missing section as null.
    Json::Value& section = m_root[name];
    // "save" and "Effect" are never given members; keep whatever they hold.
    bool holdsMembers = strcmp(name, "save") != 0 && strcmp(name, "Effect") != 0;
    // Null may stay, since jsoncpp turns it into an object on the first write by key. A section
    // holding 5 would not allow that, so it becomes null.
    if (holdsMembers && !section.isObject() && !section.isNull()) section = Json::Value();
  }
  Json::Value& video = m_root["video"];
  // This is the "save" inside "video", which SetVideoSave fills, not the top-level one. The
  // isMember test avoids adding it when it is missing.
  if (video.isObject() && video.isMember("save") && !video["save"].isObject()) video["save"] = Json::Value();
}

Json::Value& OptionDocument::Section(const char* name) {
  // Repeated on each access because the non-const Root() lets callers replace the root or a
  // section.
  EnsureSections();
  return m_root[name];
}

namespace {
std::string StyledText(const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, root);
  text += '\n';
  return text;
}
}  // namespace

bool OptionDocument::Save(const QString& path, QString* error) const {
  FileWriter& writer = FileWriter::Instance();
  const int failure = writer.Wait(writer.Queue(QFile::encodeName(path).toStdString(), StyledText(m_root), true));
  if (failure != 0) {
    if (error) *error = QString::fromLocal8Bit(strerror(failure));
    return false;
  }
  return true;
}

void OptionDocument::SaveInBackground(const QString& path) const {
  // The text is complete before it is queued, so the document may be changed or destroyed as soon
  // as this returns.
  FileWriter::Instance().Queue(QFile::encodeName(path).toStdString(), StyledText(m_root), false);
}

void OptionDocument::WaitForWrites() { FileWriter::Instance().Drain(); }

OptionSettings OptionDocument::Settings(const QString& defaultVideoDir,
                                        const QString& defaultPictureDir) const {
  OptionSettings s;
  const Json::Value& video = Member(m_root, "video");
  s.mouse = AsBool(Member(video, "Mouse")).value_or(true);
  s.checkRecord = AsBool(Member(video, "CheckRecord")).value_or(false);
  s.liveModel = AsInt(Member(video, "liveModel")).value_or(0);
  // The camera values without a default stay optional, so the reader can tell a missing one from
  // false or 0.
  s.cameraCheckBox = AsBool(Member(video, "CameraCheckBox"));
  s.cameraIndex = AsInt(Member(video, "CameraIndex"));
  s.cameraSize = AsInt(Member(video, "CameraSize"));
  s.cameraWidth = AsInt(Member(video, "CameraWith"));
  s.cameraHeight = AsInt(Member(video, "CameraHeight")).value_or(0);
  int level = AsInt(Member(video, "LiveLevel")).value_or(0);
  // A stored 2 stays 2, while 3 or -1 becomes 0.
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
    // A device stored without its switch or volume was picked and left as
    // the console showed it: on, at full volume.
    a.use = AsBool(Member(audio, use)).value_or(true);
    const Json::Value& v = Member(audio, vol);
    // Whole numbers count too, so 1 reads as 1.0. The range is not limited here: 1.5 stays 1.5.
    a.volume = v.isNumeric() ? v.asDouble() : 1.0;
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
  // Json::Value copies the bytes between the two pointers, so utf8 may go away on return.
  Section("camera")["name"] = Json::Value(utf8.constData(), utf8.constData() + utf8.size());
}

void OptionDocument::SetVideo(const char* key, const Json::Value& value) {
  Section("video")[key] = value;
}

void OptionDocument::SetVideoSave(const char* key, const Json::Value& value) {
  // If "save" is missing or null, this write makes it an object.
  Section("video")["save"][key] = value;
}

}  // namespace console
