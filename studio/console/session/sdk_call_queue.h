// Runs the start flow's calls that may wait on the network (the SDK's live
// id request) on a thread of its own, one at a time, so the GUI thread never
// waits on them. The answer comes back on the thread that asked, through its
// event loop. A request that is cancelled, or that runs past its deadline,
// gets no answer; its call cannot be cut short and ends on the worker before
// the next one begins, so calls into the SDK never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QTimer>

namespace console {

class SdkCallQueue {
 public:
  using Call = std::function<QString()>;  // runs on the worker
  using Answer = std::function<void(bool timedOut, const QString& result)>;

  SdkCallQueue();
  // Cancels; a call still running is waited for a moment, then left to end
  // on its own (see Abandoned).
  ~SdkCallQueue();
  SdkCallQueue(const SdkCallQueue&) = delete;
  SdkCallQueue& operator=(const SdkCallQueue&) = delete;

  // answer runs once on this thread: with the call's result, or with
  // timedOut once deadlineMs have passed. A request still waiting is
  // cancelled first.
  void Start(Call call, int deadlineMs, Answer answer);
  // The waiting request's answer never runs.
  void Cancel();
  // An answer is due.
  bool Waiting() const { return bool(m_answer); }
  // No call runs or waits on the worker.
  bool Idle() const;
  // Calls still running on the workers of queues already destroyed, in
  // the whole process.
  static int Abandoned();

 private:
  struct Shared;
  void Deliver(uint64_t ticket, const QString& result);

  std::shared_ptr<Shared> m_shared;
  QObject m_context;  // answers reach this thread through it
  QTimer m_deadline;
  uint64_t m_ticket = 0;
  Answer m_answer;
};

}  // namespace console
