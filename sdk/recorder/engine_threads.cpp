/*
 * Keeps slow or thread-bound work on threads of its own: a queue whose single worker takes jobs in
 * order, and a thread that opens the audio front, pumps it and closes it. Each can be told to end
 * from its own thread, where it detaches instead of joining, because a thread cannot join itself.
 * Small helpers for process exit, folders and sample formats complete it.
 */
#include "sdk/recorder/engine_threads.h"

#include <cstdlib>
#include <future>

#include "platform/coreaudio/thread_timer.h"
#include "platform/os/folders.h"
#include "platform/os/wintypes.h"

namespace {
// Kept outside the handler because std::atexit takes a plain function, which a lambda with
// captures cannot become.
std::atomic<void (*)()> g_shutdownAtExit{nullptr};
}  // namespace

void ShutdownAtExit(void (*shutdown)()) {
  // Handlers run in the reverse order of their registration, among the
  // destructors of static objects: this one before those made until now.
  static std::once_flag once;
  std::call_once(once, [shutdown] {
    g_shutdownAtExit.store(shutdown);
    std::atexit([] {
      if (void (*shutdown)() = g_shutdownAtExit.load()) shutdown();
    });
  });
}

JobThread::JobThread() = default;
JobThread::~JobThread() { Shutdown(); }

void JobThread::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Jobs posted after Shutdown are dropped.
  if (m_quit) return;
  m_jobs.push_back(std::move(job));
  if (!m_thread.joinable()) m_thread = std::thread(&JobThread::Main, this);
  m_cond.notify_all();
}

void JobThread::Drain() {
  // A job waiting here would wait for itself, as m_busy stays true until it returns.
  if (IsCurrent()) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cond.wait(lock, [&] { return m_jobs.empty() && !m_busy; });
}

bool JobThread::Idle() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_jobs.empty() && !m_busy;
}

void JobThread::Shutdown() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
    m_cond.notify_all();
    // Moved out so that the join happens without the lock, which Main needs to finish.
    thread = std::move(m_thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  else thread.join();
}

void JobThread::Main() {
  m_id.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cond.wait(lock, [&] { return m_quit || !m_jobs.empty(); });
    // Quitting ends the loop only once the queue is empty, so jobs accepted before Shutdown still
    // run.
    if (m_jobs.empty()) break;
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_busy = true;
    // Unlocked so that the job itself may call Post or Idle.
    lock.unlock();
    job();
    lock.lock();
    m_busy = false;
    m_cond.notify_all();
  }
}

int AudioFrontThread::Open(IVarnel* front, IVarnel::MixedDataCallback cb, void* user) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // After Close(false) the old thread is still joinable; joining it lets its UnInitRecDev finish
  // before the next InitRecDev.
  if (m_thread.joinable() && m_stop.load() && m_thread.get_id() != std::this_thread::get_id())
    m_thread.join();
  if (m_thread.joinable()) return m_result;
  std::promise<int> result;
  std::future<int> ready = result.get_future();
  m_stop.store(false);
  m_thread = std::thread([this, front, cb, user, &result] {
    const int ok = front->InitRecDev(cb, user);
    result.set_value(ok);
    if (!ok) return;
    while (!m_stop.load()) ca::PumpThreadTimers(100);
    front->UnInitRecDev();
  });
  m_result = ready.get();
  if (!m_result) m_thread.join();
  return m_result;
}

void AudioFrontThread::Close(bool join) {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_stop.store(true);
    if (!join) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();
      return;
    }
    thread = std::move(m_thread);
    m_result = 0;
  }
  thread.join();
}

std::string EditionLibraryFolder() {
  // Its address lies in the module holding this code, which may differ from the executable.
  static int anchor;
  return os::FolderOf(os::ModulePath(&anchor));
}

std::string EditionProgramFolder() { return os::FolderOf(os::ExecutablePath()); }

int EncoderSampleFormat(const WAVEFORMATEX* format) {
  if (!format) return -1;
  if (format->wBitsPerSample == 16) return 0;
  if (format->wBitsPerSample != 32) return -1;
  bool integer = format->wFormatTag == WAVE_FORMAT_PCM;
  // The extension takes 22 bytes, and its SubFormat begins with the plain format tag.
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22)
    integer = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat.Data1 == WAVE_FORMAT_PCM;
  return integer ? 1 : 2;
}
