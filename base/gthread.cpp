/*
 * Runs a worker's run() on its own POSIX thread and lets the owner start it and wait for it. Both
 * sides share a State through shared pointers, one held by the object and one by the thread, so
 * the State outlives whichever side lets go first. Start returns once the thread has published its
 * id. When run() returns, the thread stores the exit code and sets done, which Wait and a repeated
 * Start check before they join the thread and drop the State.
 */
#include "base/gthread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>

// The mutex guards started, done, id and exitCode, and cond signals both started and done. The
// owner and nice fields are filled in before pthread_create, so the new thread can read them
// without a race.
struct GThread::State {
  pthread_t thread{};
  GThread* owner = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  bool started = false;  // the thread published its id
  bool done = false;
  uint32_t id = 0;
  uint32_t exitCode = 0;
  bool setNice = false;
  int nice = 0;
};

namespace {

constexpr uint32_t kDestructorGraceMs = 3000;

thread_local const GThread* t_currentThread = nullptr;

uint32_t CurrentTid() { return uint32_t(gettid()); }

// Windows priority levels to nice values (raising needs privileges; a refusal
// leaves the thread at the normal level).
int NiceForLevel(int32_t level) {
  if (level >= 15) return -20;
  if (level <= -15) return 19;
  switch (level) {
    case 2: return -10;
    case 1: return -5;
    case 0: return 0;
    case -1: return 5;
    case -2: return 10;
    // Levels between the named ones fall to the nearer outer step: 5 gives -10 and -7 gives 10.
    default: return level > 0 ? -10 : 10;
  }
}

}  // namespace

void* GThread::ThreadProc(void* param) {
  auto* holder = static_cast<std::shared_ptr<State>*>(param);
  std::shared_ptr<State> state = *holder;
  delete holder;

  // Done on the new thread because on Linux the nice value belongs to a single thread, addressed
  // by its tid.
  if (state->setNice) setpriority(PRIO_PROCESS, id_t(gettid()), state->nice);
  GThread* owner;
  {
    std::lock_guard lock(state->mutex);
    state->id = CurrentTid();
    state->started = true;
    owner = state->owner;
  }
  state->cond.notify_all();

  t_currentThread = owner;
  uint32_t code = owner->run();
  t_currentThread = nullptr;

  // The owner may be destroyed as soon as done is seen: touch only the state.
  {
    std::lock_guard lock(state->mutex);
    state->exitCode = code;
    state->done = true;
  }
  state->cond.notify_all();
  return nullptr;
}

bool GThread::Start() {
  if (m_state) {
    {
      std::lock_guard lock(m_state->mutex);
      if (!m_state->done) return false;
    }
    // A finished thread stays joinable until it is joined, so its resources are released here
    // before a new State replaces the old one.
    pthread_join(m_state->thread, nullptr);
    m_exitCode = m_state->exitCode;
    m_state.reset();
  }

  auto state = std::make_shared<State>();
  state->owner = this;
  if (m_priority == kCallerPriority) {
    // getpriority can return -1 as a valid nice value, so only errno, cleared beforehand, tells a
    // failure apart.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, id_t(gettid()));
    if (errno == 0) state->setNice = true, state->nice = nice;
  } else if (m_priority == kNormalPriority) {
    state->setNice = true, state->nice = 0;
  } else {
    state->setNice = true, state->nice = NiceForLevel(m_priority);
  }
  m_stopRequested.store(false);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (m_stackSize != 0) {
    size_t size = m_stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : m_stackSize;
    pthread_attr_setstacksize(&attr, size);
  }
  // Held before the thread runs, so that run() can already Wait on itself.
  m_state = state;
  auto* holder = new std::shared_ptr<State>(state);
  int rc = pthread_create(&state->thread, &attr, &GThread::ThreadProc, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started to take over the holder, so it is freed here.
    delete holder;
    m_state.reset();
    return false;
  }
  std::unique_lock lock(state->mutex);
  state->cond.wait(lock, [&] { return state->started; });
  m_threadId = state->id;
  return true;
}

bool GThread::Wait(uint32_t milliseconds) {
  if (!m_state) return true;
  // A thread waiting for itself would never see done set; with 0 ms the call returns false at
  // once.
  if (IsCurrentThread()) milliseconds = 0;
  {
    std::unique_lock lock(m_state->mutex);
    auto ended = [this] { return m_state->done; };
    if (milliseconds == INFINITE) {
      m_state->cond.wait(lock, ended);
    } else if (!m_state->cond.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)) {
      return false;
    }
    m_exitCode = m_state->exitCode;
  }
  pthread_join(m_state->thread, nullptr);
  m_state.reset();
  return true;
}

bool GThread::IsRunning() const {
  if (!m_state) return false;
  std::lock_guard lock(m_state->mutex);
  return !m_state->done;
}

bool GThread::IsCurrentThread() const { return t_currentThread == this; }

GThread::~GThread() {
  if (!m_state) return;
  if (IsCurrentThread()) {
    // A worker that destroys its own object: nobody is left to join it.
    pthread_detach(m_state->thread);
    return;
  }
  RequestStop();
  if (Wait(kDestructorGraceMs)) return;
  fprintf(stderr, "GThread: thread %u did not end when its object was destroyed; detached\n",
          m_threadId);
  pthread_detach(m_state->thread);
}
