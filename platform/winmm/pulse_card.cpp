/*
 * Reads and sets the mute of the PulseAudio default sink through blocking calls. Each call builds
 * a Session, connects it, starts one asynchronous operation whose callback fills a Reply on the
 * caller's stack, and pumps the main loop in Finish until that reply is done. Connecting and
 * waiting share the single deadline fixed when the Session is made.
 */
#include "platform/winmm/pulse_card.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>

#include "platform/coreaudio/device_model.h"
#include "platform/coreaudio/sim_model.h"

namespace mm::internal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

// One short connection on a private main loop, driven here with a deadline.
class Session {
 public:
  explicit Session(int timeoutMs) : m_deadline(Clock::now() + std::chrono::milliseconds(timeoutMs)) {
    m_loop = pa_mainloop_new();
    if (m_loop) m_context = pa_context_new(pa_mainloop_get_api(m_loop), "castdesk-mixer");
  }
  ~Session() {
    // The context goes before the loop, because it works through the loop's API table.
    if (m_context) {
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
    }
    if (m_loop) pa_mainloop_free(m_loop);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Connect() {
    if (!m_context || pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    Run([&] {
      state = pa_context_get_state(m_context);
      // A failed or terminated context also ends the wait, so a refused connection returns without
      // using up the deadline.
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    return state == PA_CONTEXT_READY;
  }

  // Runs the loop until done() or the deadline.
  bool Run(const std::function<bool()>& done) {
    while (!done()) {
      // Recomputed each round, so events that do not satisfy done() cannot stretch the total wait.
      // The prepare call takes microseconds.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(m_loop, int(left.count())) < 0 || pa_mainloop_poll(m_loop) < 0 ||
          pa_mainloop_dispatch(m_loop) < 0)
        return false;
    }
    return true;
  }

  pa_context* Context() { return m_context; }

 private:
  Clock::time_point m_deadline;
  pa_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
};

struct Reply {
  bool done = false;
  int value = -1;
};

// Runs the operation to its end; false when it could not be started or did
// not finish in time.
bool Finish(Session& session, pa_operation* operation, const Reply& reply) {
  if (!operation) return false;
  const bool finished = session.Run([&] { return reply.done; });
  // Cancelling keeps the callback from writing later into a Reply that has left the caller's
  // stack.
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

}  // namespace

bool PulseCardWanted() {
  std::shared_ptr<ca::DeviceModel> model = ca::CurrentDeviceModel();
  return model && model.get() != static_cast<ca::DeviceModel*>(&ca::SimulatedModel());
}

int PulseDefaultSinkMuted(int timeoutMs) {
  Session session(timeoutMs);
  if (!session.Connect()) return -1;
  Reply reply;
  pa_operation* op = pa_context_get_sink_info_by_name(
      session.Context(), kDefaultSink,
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* r = static_cast<Reply*>(user);
        if (info) r->value = info->mute ? 1 : 0;
        // The sink arrives in one call with eol 0 and the end of the list in another. On an error
        // no sink came, so value is still -1.
        if (eol != 0) r->done = true;  // the end, or an error (no such sink)
      },
      &reply);
  if (!Finish(session, op, reply)) return -1;
  return reply.value;
}

bool PulseSetDefaultSinkMute(bool mute, int timeoutMs) {
  Session session(timeoutMs);
  if (!session.Connect()) return false;
  Reply reply;
  pa_operation* op = pa_context_set_sink_mute_by_name(
      session.Context(), kDefaultSink, mute ? 1 : 0,
      [](pa_context*, int success, void* user) {
        auto* r = static_cast<Reply*>(user);
        r->value = success ? 1 : 0;
        r->done = true;
      },
      &reply);
  return Finish(session, op, reply) && reply.value == 1;
}

}  // namespace mm::internal
