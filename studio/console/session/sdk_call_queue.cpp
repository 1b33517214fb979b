/*
 * Runs blocking calls on a single worker thread and brings each result back to the thread that
 * made the request. Start leaves a ticketed job in the state shared with the worker, which runs it
 * unlocked and posts the result for Deliver to pass on. The ticket decides which request still
 * counts: cancelling, timing out or starting again moves it on, and a result with an older ticket
 * is dropped.
 */
#include "studio/console/session/sdk_call_queue.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <QMetaObject>

namespace console {
namespace {

std::atomic<int> g_abandoned{0};
// How long a destroyed queue waits for the call in flight before leaving it.
constexpr auto kFinishWait = std::chrono::seconds(2);

}  // namespace

// Owned jointly by the queue and its worker, so a thread the destructor detaches still has valid
// state. Jobs and flags change under lock; wanted is atomic because Cancel and the deadline move
// it without the lock.
struct SdkCallQueue::Shared {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<uint64_t, Call>> jobs;
  std::atomic<uint64_t> wanted{0};  // the one ticket whose call still matters
  bool running = false;
  bool stop = false;
  bool finished = false;
  bool abandoned = false;  // counted in g_abandoned until the thread ends
  // Where answers go; null once the queue is gone.
  SdkCallQueue* owner = nullptr;
  QObject* context = nullptr;
  std::thread thread;
};

SdkCallQueue::SdkCallQueue() : m_shared(std::make_shared<Shared>()) {
  m_deadline.setSingleShot(true);
  QObject::connect(&m_deadline, &QTimer::timeout, &m_context, [this] {
    if (!m_answer) return;
    Answer answer = std::exchange(m_answer, {});
    m_shared->wanted.store(++m_ticket);
    answer(true, QString());
  });
  m_shared->owner = this;
  m_shared->context = &m_context;
  m_shared->thread = std::thread([shared = m_shared] {
    pthread_setname_np(pthread_self(), "castdesk-start");
    std::unique_lock lock(shared->lock);
    for (;;) {
      shared->changed.wait(lock, [&] { return shared->stop || !shared->jobs.empty(); });
      if (shared->stop) break;
      auto [ticket, call] = std::move(shared->jobs.front());
      shared->jobs.pop_front();
      if (ticket != shared->wanted.load()) continue;  // cancelled before it began
      shared->running = true;
      lock.unlock();
      const QString result = call();
      // Frees whatever the call captured while the lock is still released, so slow destructors
      // hold up neither Start nor Idle.
      call = nullptr;
      lock.lock();
      shared->running = false;
      shared->changed.notify_all();
      if (shared->context) {
        SdkCallQueue* owner = shared->owner;
        // Posted under the lock, so the destructor cannot clear context in between. Qt discards
        // events still queued for a destroyed context, so the raw owner pointer is never used
        // after the queue is gone.
        QMetaObject::invokeMethod(
            shared->context, [owner, ticket, result] { owner->Deliver(ticket, result); }, Qt::QueuedConnection);
      }
    }
    shared->finished = true;
    if (shared->abandoned) --g_abandoned;
    shared->changed.notify_all();
  });
}

SdkCallQueue::~SdkCallQueue() {
  m_deadline.stop();
  m_answer = {};
  std::unique_lock lock(m_shared->lock);
  m_shared->owner = nullptr;
  m_shared->context = nullptr;
  m_shared->stop = true;
  m_shared->jobs.clear();
  m_shared->changed.notify_all();
  const bool done = m_shared->changed.wait_for(lock, kFinishWait, [&] { return m_shared->finished; });
  if (!done) {
    // The SDK has not answered yet: the thread ends with that call.
    m_shared->abandoned = true;
    ++g_abandoned;
  }
  lock.unlock();
  if (done)
    m_shared->thread.join();
  else
    m_shared->thread.detach();
}

void SdkCallQueue::Start(Call call, int deadlineMs, Answer answer) {
  Cancel();
  // On a new queue Cancel takes ticket 1 and this request 2; the next Start takes 3 and 4, so a
  // late result for 2 fails the check in Deliver.
  const uint64_t ticket = ++m_ticket;
  m_answer = std::move(answer);
  m_deadline.start(deadlineMs);
  std::lock_guard lock(m_shared->lock);
  m_shared->wanted.store(ticket);
  m_shared->jobs.emplace_back(ticket, std::move(call));
  m_shared->changed.notify_all();
}

void SdkCallQueue::Cancel() {
  m_deadline.stop();
  m_answer = {};
  m_shared->wanted.store(++m_ticket);
}

bool SdkCallQueue::Idle() const {
  std::lock_guard lock(m_shared->lock);
  return !m_shared->running && m_shared->jobs.empty();
}

int SdkCallQueue::Abandoned() { return g_abandoned.load(); }

void SdkCallQueue::Deliver(uint64_t ticket, const QString& result) {
  if (ticket != m_ticket || !m_answer) return;
  m_deadline.stop();
  Answer answer = std::exchange(m_answer, {});
  answer(false, result);
}

}  // namespace console
