// Threads the recorders share: the thread that owns the audio front (its
// device timers belong to the thread that opened it), a thread that runs
// stop sequences away from the engine threads that ask for them, and the
// mark of an engine callback on the current thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "audio/ivarnel.h"

// Runs posted jobs one at a time on its own thread, started on first use.
class JobThread {
 public:
  // Out of line, so the queue's code stays inside this library's archive
  // and is never exported by the editions.
  JobThread();
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  void Post(std::function<void()> job);
  // Waits for the jobs posted so far (not from the job thread itself).
  void Drain();
  void Shutdown();
  bool IsCurrent() const { return std::this_thread::get_id() == m_id.load(); }
  // No job waits or runs.
  bool Idle();

 private:
  void Main();
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<std::function<void()>> m_jobs;
  bool m_busy = false;
  bool m_quit = false;
  std::thread m_thread;
  std::atomic<std::thread::id> m_id{};
};

// Depth of engine callbacks (encoder, mixing, capture, camera) on this
// thread: a stop asked from inside one must not wait for the threads whose
// teardown joins exactly these threads.
struct EngineCallbackScope {
  EngineCallbackScope() { ++Depth(); }
  ~EngineCallbackScope() { --Depth(); }
  static int& Depth() {
    static thread_local int depth = 0;
    return depth;
  }
};
inline bool InEngineCallback() { return EngineCallbackScope::Depth() > 0; }

// Calls shutdown when the process exits (or this library is unloaded),
// before the objects made up to the first call go: the audio back end's
// object, made when the front opens, is among them. A host that ends without
// its Uninit, recording or not, then leaves no thread working on a destroyed
// object. Call it after the first Init; later calls change nothing.
void ShutdownAtExit(void (*shutdown)());

// Opens the audio front on its own thread and pumps its timers there.
class AudioFrontThread {
 public:
  ~AudioFrontThread() { Close(); }
  // The front's InitRecDev result; a running thread answers 1 again. A
  // thread told to stop ends before a new one starts.
  int Open(IVarnel* front, IVarnel::MixedDataCallback cb, void* user);
  // Closes the front. With join false the thread is only told to stop (it
  // is joined by the next Open or Close); from the thread itself it ends by
  // itself.
  void Close(bool join = true);

 private:
  std::mutex m_mutex;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  int m_result = 0;
};

// Folder of the library that holds this code, and of the host program.
std::string EditionLibraryFolder();
std::string EditionProgramFolder();

struct WAVEFORMATEX;
// The encoder's sample format for a capture format: 0 for 16 bits, 1 for
// 32-bit integers, 2 for 32-bit floats; -1 for 8 bits or anything else.
int EncoderSampleFormat(const WAVEFORMATEX* format);
