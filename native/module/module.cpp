// torvel_client._native: NativeClient, NativeError and the bridge from the
// runtime's threads to the caller's asyncio loop. Limited API only.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <utility>

#include <asio/strand.hpp>
#include <fmt/format.h>

#include "base/diagnostics.hpp"
#include "client/hosted.hpp"
#include "module/catalogue.hpp"
#include "module/envelope.hpp"
#include "module/py_ref.hpp"
#include "runtime/bounded.hpp"
#include "runtime/runtime.hpp"

namespace {

using torvel::client::HostedClient;
using torvel::module::PyRef;
using torvel::runtime::CancellationToken;

PyObject* native_error_type = nullptr;   // NativeError
PyObject* get_running_loop = nullptr;    // asyncio.get_running_loop
PyObject* copy_context = nullptr;        // contextvars.copy_context

// Method names, interned once: every call looks several of them up, and a
// name built from a C string on each lookup costs an allocation and a hash.
struct Names {
  PyObject* done = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* run = nullptr;
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* add_reader = nullptr;
} names;

bool intern_names() {
  const std::pair<PyObject**, const char*> all[] = {
      {&names.done, "done"},
      {&names.set_result, "set_result"},
      {&names.set_exception, "set_exception"},
      {&names.run, "run"},
      {&names.create_future, "create_future"},
      {&names.add_done_callback, "add_done_callback"},
      {&names.call_soon_threadsafe, "call_soon_threadsafe"},
      {&names.add_reader, "add_reader"},
  };
  for (auto [slot, text] : all)
    if (!(*slot = PyUnicode_InternFromString(text))) return false;
  return true;
}

// Deliveries take the interpreter lock from the delivery thread. Once the
// interpreter starts finalizing that would hang (or worse), so an atexit hook
// closes this gate and waits for deliveries already past it.
std::atomic<bool> python_alive{true};
std::atomic<int> deliveries_in_progress{0};

struct ClientState {
  std::shared_ptr<HostedClient> hosted = std::make_shared<HostedClient>();
  CancellationToken root;
};

struct ClientObject {
  PyObject_HEAD
  ClientState* state;
};

// A NativeError(kind, message). When the error's whole chain says more than
// its outermost message, the chain goes on as an exception note, so a
// traceback shows the cause while args stay (kind, message).
PyObject* make_native_error(std::string_view kind, std::string_view message, std::string_view chain) {
  auto exc = PyRef::steal(PyObject_CallFunction(native_error_type, "s#s#", kind.data(), (Py_ssize_t)kind.size(),
                                                 message.data(), (Py_ssize_t)message.size()));
  if (!exc || chain.empty() || chain == message) return exc.release();
  auto note = PyRef::steal(PyUnicode_DecodeUTF8(chain.data(), (Py_ssize_t)chain.size(), "replace"));
  if (!note) {
    PyErr_Clear();
    return exc.release();
  }
  bool noted = false;
  if (PyObject_HasAttrString(exc.get(), "add_note")) {
    noted = bool(PyRef::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get())));
  } else {
    // Python 3.10 has no add_note, but its traceback printer is not the only
    // reader of __notes__ (pytest, rich, exceptiongroup backports): keep the
    // same shape.
    auto notes = PyRef::steal(PyObject_GetAttrString(exc.get(), "__notes__"));
    if (!notes) {
      PyErr_Clear();
      notes = PyRef::steal(PyList_New(0));
      if (notes && PyObject_SetAttrString(exc.get(), "__notes__", notes.get()) < 0) notes.reset();
    }
    noted = notes && PyList_Append(notes.get(), note.get()) == 0;
  }
  if (!noted) PyErr_Clear();
  return exc.release();
}

void raise_native_error(std::string_view kind, std::string_view message, std::string_view chain = {}) {
  auto exc = PyRef::steal(make_native_error(kind, message, chain));
  if (!exc) return;
  PyErr_SetObject(native_error_type, exc.get());
}

struct LoopChannel;

// Where an outcome goes: the Future, its loop and the context it was made
// in. References taken with the interpreter lock at the call's start and
// released only with it, on the loop's thread or the delivery thread (never
// by a runtime thread). `channel` is the loop's wake-up line, when it has one.
struct Target {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  std::shared_ptr<LoopChannel> channel;
};

void release_target(Target& t) {
  Py_XDECREF(std::exchange(t.future, nullptr));
  Py_XDECREF(std::exchange(t.context, nullptr));
  Py_XDECREF(std::exchange(t.loop, nullptr));
}

// One call in flight.
struct Call {
  std::shared_ptr<HostedClient> hosted;
  CancellationToken token;
  torvel::module::Envelope envelope;
  torvel::module::CallSettings settings;
  Target target;
};

struct Outcome {
  bool ok = false;
  std::string kind;
  std::string text;   // result JSON, or the error message
  std::string chain;  // an error's full text, every layer and cause
};

struct Finished {
  Target target;
  Outcome outcome;
};

// The outcomes of one delivery for one loop, set by one callback on the loop
// thread. Owned by a capsule, so whatever happens to the callback (run,
// refused by a closed loop, dropped with the loop) the references go with
// the interpreter lock held.
struct Resolution {
  PyRef future;
  PyRef context;
  PyRef value;
  bool is_error = false;
};
using Batch = std::vector<Resolution>;

constexpr const char* BATCH_CAPSULE = "torvel.batch";

void batch_capsule_free(PyObject* capsule) {
  delete static_cast<Batch*>(PyCapsule_GetPointer(capsule, BATCH_CAPSULE));
}

// Runs on the loop thread. A Future cancelled or otherwise settled since the
// outcome was queued is left alone; one that refuses its value does not keep
// the others from theirs (its error is raised once all are set, so the loop
// reports it as it would any failing callback).
PyObject* resolve(Batch& batch) {
  PyObject *err_type = nullptr, *err_value = nullptr, *err_tb = nullptr;
  for (auto& r : batch) {
    auto done = PyRef::steal(PyObject_CallMethodObjArgs(r.future.get(), names.done, nullptr));
    bool ok = bool(done);
    if (ok && PyObject_IsTrue(done.get()) == 0) {
      auto setter = PyRef::steal(PyObject_GetAttr(r.future.get(), r.is_error ? names.set_exception : names.set_result));
      // Set inside the context the call was made in, as a callback scheduled
      // with that context would be.
      ok = setter && PyRef::steal(PyObject_CallMethodObjArgs(r.context.get(), names.run, setter.get(), r.value.get(),
                                                             nullptr));
    }
    if (!ok) {
      if (!err_type)
        PyErr_Fetch(&err_type, &err_value, &err_tb);
      else
        PyErr_Clear();
    }
  }
  batch.clear();  // the values need not wait for the handle to go
  if (err_type) {
    PyErr_Restore(err_type, err_value, err_tb);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* resolve_batch(PyObject* capsule, PyObject*) {
  auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, BATCH_CAPSULE));
  if (!batch) return nullptr;
  return resolve(*batch);
}

PyMethodDef resolve_batch_def = {"_resolve_batch", resolve_batch, METH_NOARGS, nullptr};

PyObject* outcome_value(const Outcome& outcome) {
  return outcome.ok ? PyUnicode_FromStringAndSize(outcome.text.data(), (Py_ssize_t)outcome.text.size())
                    : make_native_error(outcome.kind, outcome.text, outcome.chain);
}

// The Python side of finished calls, ready to set; the targets' references
// move into it (or go). `loop` takes one of their loops. Interpreter lock held.
std::unique_ptr<Batch> build_batch(std::vector<Finished>& finished, PyRef* loop) {
  auto batch = std::make_unique<Batch>();
  batch->reserve(finished.size());
  for (auto& f : finished) {
    // Ours since the call began; from here they are released on every path.
    auto future = PyRef::steal(std::exchange(f.target.future, nullptr));
    auto context = PyRef::steal(std::exchange(f.target.context, nullptr));
    auto this_loop = PyRef::steal(std::exchange(f.target.loop, nullptr));
    if (loop && !*loop) *loop = std::move(this_loop);
    // Nothing to build for a Future that Python cancelled meanwhile.
    auto done = PyRef::steal(PyObject_CallMethodObjArgs(future.get(), names.done, nullptr));
    const bool already_done = !done || PyObject_IsTrue(done.get()) == 1;
    PyErr_Clear();
    if (already_done) continue;
    auto value = PyRef::steal(outcome_value(f.outcome));
    if (!value) {
      PyErr_Clear();
      continue;
    }
    batch->push_back(Resolution{std::move(future), std::move(context), std::move(value), !f.outcome.ok});
  }
  return batch;
}

// Hands one loop's outcomes over: one call_soon_threadsafe for all of them.
// Runs on the delivery thread with the interpreter lock held.
void deliver_to_loop(std::vector<Finished>& finished) {
  PyRef loop;
  auto batch = build_batch(finished, &loop);
  if (batch->empty()) return;
  auto capsule = PyRef::steal(PyCapsule_New(batch.get(), BATCH_CAPSULE, batch_capsule_free));
  if (!capsule) {
    PyErr_Clear();
    return;  // the batch's references go with it, here, with the lock held
  }
  (void)batch.release();
  auto callback = PyRef::steal(PyCFunction_New(&resolve_batch_def, capsule.get()));
  auto r = PyRef::steal(
      callback ? PyObject_CallMethodObjArgs(loop.get(), names.call_soon_threadsafe, callback.get(), nullptr) : nullptr);
  // A closed loop refuses the callback; the outcomes then have nowhere to go.
  if (!r) PyErr_Clear();
}

// Diagnostics bound for the Python sink: set and read only with the
// interpreter lock held (set_diagnostic_sink on a Python thread, the delivery
// thread when it hands a batch over).
PyObject* sink_callback = nullptr;
PyObject* sink_loop = nullptr;
std::atomic<int> sink_min_level{0};  // a torvel::base::Level

// Events waiting for the sink. A flood must not grow memory without end: past
// this many the oldest go, and the next batch says how many.
constexpr std::size_t MAX_QUEUED_EVENTS = 4096;
// Events alone may wait this long for company before they are handed over,
// so a chatty hot path costs one lock acquisition per batch, not per event.
constexpr auto EVENT_GATHER_TIME = std::chrono::milliseconds(5);

struct QueuedEvent {
  torvel::base::Level level;
  const char* file;
  std::string message;
  std::vector<torvel::base::DiagnosticField> fields;
};

PyObject* level_text(torvel::base::Level level) {
  const auto name = torvel::base::level_name(level);
  return PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size());
}

PyObject* utf8_text(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "replace"); }

// (level, target, message, fields) for the sink; null with an error set.
PyObject* event_tuple(const QueuedEvent& e) {
  auto fields = PyRef::steal(PyDict_New());
  if (!fields) return nullptr;
  for (const auto& f : e.fields) {
    auto value = PyRef::steal(utf8_text(f.value));
    if (!value || PyDict_SetItemString(fields.get(), f.name.c_str(), value.get()) < 0) return nullptr;
  }
  torvel::base::DiagnosticEvent where{e.level, {}, {}, e.file};
  auto level = PyRef::steal(level_text(e.level));
  auto target = PyRef::steal(utf8_text(torvel::base::event_target(where)));
  auto message = PyRef::steal(utf8_text(e.message));
  if (!level || !target || !message) return nullptr;
  return PyTuple_Pack(4, level.get(), target.get(), message.get(), fields.get());
}

// Hands queued events to the sink's loop: one call_soon_threadsafe with a
// list. With no sink (removed meanwhile) they are dropped.
void deliver_events(std::deque<QueuedEvent>& events, std::uint64_t dropped) {
  if (!sink_callback || !sink_loop) return;
  auto batch = PyRef::steal(PyList_New(0));
  if (!batch) {
    PyErr_Clear();
    return;
  }
  if (dropped > 0) {
    const std::string count = std::to_string(dropped);
    QueuedEvent note{torvel::base::Level::Warning, __FILE__,
                     fmt::format("{} diagnostic events dropped: they came faster than Python took them", count),
                     {{"dropped", count}}};
    auto t = PyRef::steal(event_tuple(note));
    if (!t || PyList_Append(batch.get(), t.get()) < 0) PyErr_Clear();
  }
  for (const auto& e : events) {
    auto t = PyRef::steal(event_tuple(e));
    if (!t || PyList_Append(batch.get(), t.get()) < 0) PyErr_Clear();
  }
  auto r = PyRef::steal(PyObject_CallMethod(sink_loop, "call_soon_threadsafe", "OO", sink_callback, batch.get()));
  // A closed loop refuses; the events then have nowhere to go.
  if (!r) PyErr_Clear();
}

// The delivery thread: diagnostics, and the outcomes of calls whose loop has
// no wake-up line (see LoopChannel) or has stopped listening, reach Python
// through a thread of their own. Blocking-pool threads can be held for as
// long as a file system likes (a FIFO or a hung mount at a credential path),
// and a call that has ended must not wait behind them.
//
// Outcomes queue per event loop, diagnostics in one bounded queue. Whatever
// has queued by the time the thread comes round is handed over under one
// acquisition of the interpreter lock, with one call_soon_threadsafe per
// loop: under load a wake-up carries many results, and a runtime worker
// never waits for the lock.
class Deliveries {
 public:
  void post(Target target, Outcome outcome) {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      if (!started_) start();
      wake = by_loop_.empty();
      auto* loop = target.loop;
      by_loop_[loop].push_back(Finished{std::move(target), std::move(outcome)});
    }
    if (wake) cv_.notify_one();
  }

  void post_event(const torvel::base::DiagnosticEvent& e) {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      if (!started_) start();
      if (events_.size() >= MAX_QUEUED_EVENTS) {
        events_.pop_front();
        ++dropped_;
      }
      events_.push_back(QueuedEvent{e.level, e.file, e.message, e.fields});
      // The thread wakes for the first event; a full half-queue cuts its
      // gathering short.
      wake = events_.size() == 1 || events_.size() == MAX_QUEUED_EVENTS / 2;
    }
    if (wake) cv_.notify_one();
  }

 private:
  using Queues = std::unordered_map<PyObject*, std::vector<Finished>>;

  void start() {
    started_ = true;
    // Signals belong to the host's main thread (Python's handlers).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void run() {
#if defined(__APPLE__)
    pthread_setname_np("torvel-deliver");
#elif defined(__linux__)
    pthread_setname_np(pthread_self(), "torvel-deliver");
#endif
    for (;;) {
      Queues queues;
      std::deque<QueuedEvent> events;
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return !by_loop_.empty() || !events_.empty(); });
        if (by_loop_.empty())
          cv_.wait_for(lock, EVENT_GATHER_TIME,
                       [this] { return !by_loop_.empty() || events_.size() >= MAX_QUEUED_EVENTS / 2; });
        queues.swap(by_loop_);
        events.swap(events_);
        dropped = std::exchange(dropped_, 0);
      }
      deliver(queues, events, dropped);
    }
  }

  static void deliver(Queues& queues, std::deque<QueuedEvent>& events, std::uint64_t dropped) {
    deliveries_in_progress.fetch_add(1, std::memory_order_seq_cst);
    if (!python_alive.load(std::memory_order_seq_cst)) {
      // The interpreter is going away: the Python objects are left as they are.
      deliveries_in_progress.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    for (auto& [loop, finished] : queues) {
      try {
        deliver_to_loop(finished);
      } catch (...) {
        // Only allocation can fail here. What was not handed over is
        // released below; its Futures stay pending, as they would for a
        // closed loop.
      }
      for (auto& f : finished) release_target(f.target);
    }
    queues.clear();
    if (!events.empty() || dropped > 0) {
      try {
        deliver_events(events, dropped);
      } catch (...) {
      }
    }
    PyGILState_Release(gil);
    deliveries_in_progress.fetch_sub(1, std::memory_order_seq_cst);
  }

  std::mutex m_;
  std::condition_variable cv_;
  Queues by_loop_;
  std::deque<QueuedEvent> events_;
  std::uint64_t dropped_ = 0;
  bool started_ = false;
};

Deliveries& deliveries() {
  // Leaked on purpose: the thread is detached and waits on this at exit.
  static Deliveries* d = new Deliveries();
  return *d;
}

// A loop's own wake-up line. The loop watches a descriptor (add_reader); a
// runtime thread that finishes a call queues the outcome here and signals
// the descriptor, and the loop sets the Futures itself when it wakes. No
// thread sits between the two and no runtime thread touches the interpreter
// lock. Loops that cannot watch a descriptor, and loops that have stopped
// watching (closed), get their outcomes through the delivery thread.
struct LoopChannel {
  explicit LoopChannel(int wake_fd) : fd(wake_fd) {}
  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;
  // The descriptor outlives every runtime thread that may still signal it.
  ~LoopChannel() { ::close(fd); }

  // Queues `f` (moved from only on success); false when the loop no longer
  // listens.
  bool post(Finished& f) {
    bool first;
    {
      std::lock_guard lock(m);
      if (!listening) return false;
      first = pending.empty();
      pending.push_back(std::move(f));
    }
    // One signal per batch: the loop takes everything queued when it wakes.
    if (first) signal();
    return true;
  }

  void signal() const {
    const std::uint64_t one = 1;
    // Nonblocking; a full counter already means "wake up".
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }

  std::vector<Finished> take() {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
    std::vector<Finished> out;
    std::lock_guard lock(m);
    out.swap(pending);
    return out;
  }

  const int fd;
  std::mutex m;
  std::vector<Finished> pending;
  bool listening = true;
};

constexpr const char* CHANNEL_CAPSULE = "torvel.loop_channel";

// The loop holds the capsule for as long as it watches the descriptor; its
// going means the loop stopped (closed, or the reader was removed). What was
// still queued is released here, with the interpreter lock held.
void channel_capsule_free(PyObject* capsule) {
  auto* holder = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, CHANNEL_CAPSULE));
  if (!holder) {
    PyErr_Clear();
    return;
  }
  std::vector<Finished> orphans;
  {
    std::lock_guard lock((*holder)->m);
    (*holder)->listening = false;
    orphans.swap((*holder)->pending);
  }
  for (auto& f : orphans) release_target(f.target);
  delete holder;
}

// The loop's reader callback: sets every Future queued since the last wake-up.
PyObject* drain_channel(PyObject* capsule, PyObject*) {
  auto* holder = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, CHANNEL_CAPSULE));
  if (!holder) return nullptr;
  std::vector<Finished> finished;
  std::unique_ptr<Batch> batch;
  try {
    finished = (*holder)->take();
    batch = build_batch(finished, nullptr);
  } catch (const std::bad_alloc&) {
    for (auto& f : finished) release_target(f.target);
    return PyErr_NoMemory();
  }
  return resolve(*batch);
}

PyMethodDef drain_channel_def = {"_drain_outcomes", drain_channel, METH_NOARGS, nullptr};

// Channels by loop, touched only with the interpreter lock held. An entry
// whose channel has gone (its loop stopped listening) is replaced; a loop
// that refused to watch a descriptor is remembered and not asked again.
struct ChannelEntry {
  std::weak_ptr<LoopChannel> channel;
  bool refused = false;
};
std::unordered_map<PyObject*, ChannelEntry>* channels = new std::unordered_map<PyObject*, ChannelEntry>();

// The running loop's channel, set up on first use; null when the loop cannot
// have one (the delivery thread then serves it). On the loop's thread.
std::shared_ptr<LoopChannel> channel_for(PyObject* loop) {
  auto& entry = (*channels)[loop];
  if (entry.refused) return nullptr;
  if (auto c = entry.channel.lock()) {
    std::lock_guard lock(c->m);
    if (c->listening) return c;
  }
#if defined(__linux__)
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  const int fd = -1;
#endif
  if (fd < 0) {
    entry.refused = true;
    return nullptr;
  }
  auto channel = std::make_shared<LoopChannel>(fd);
  auto* holder = new std::shared_ptr<LoopChannel>(channel);
  auto capsule = PyRef::steal(PyCapsule_New(holder, CHANNEL_CAPSULE, channel_capsule_free));
  if (!capsule) {
    delete holder;
    PyErr_Clear();
    return nullptr;
  }
  auto callback = PyRef::steal(PyCFunction_New(&drain_channel_def, capsule.get()));
  auto fd_obj = PyRef::steal(PyLong_FromLong(fd));
  auto added = PyRef::steal(callback && fd_obj ? PyObject_CallMethodObjArgs(loop, names.add_reader, fd_obj.get(),
                                                                            callback.get(), nullptr)
                                               : nullptr);
  if (!added) {
    // NotImplementedError from a loop that cannot watch descriptors.
    PyErr_Clear();
    entry.refused = true;
    return nullptr;
  }
  // Entries of loops gone since are dropped now and then, so the map stays small.
  if (channels->size() > 64)
    std::erase_if(*channels, [&](const auto& kv) { return kv.first != loop && !kv.second.refused && kv.second.channel.expired(); });
  entry = ChannelEntry{channel, false};
  return channel;
}

// Where a finished call's outcome goes: straight to its loop when the loop
// listens, else through the delivery thread.
void hand_over(Target target, Outcome outcome) {
  auto channel = std::move(target.channel);
  Finished f{std::move(target), std::move(outcome)};
  if (channel && channel->post(f)) return;
  deliveries().post(std::move(f.target), std::move(f.outcome));
}

Outcome outcome_of_inference(const torvel::client::InferResult<torvel::client::StructuredInferResponse>& r) {
  if (!r)
    return Outcome{false, std::string(torvel::client::infer_error_kind_name(r.error().kind)), r.error().display(),
                   r.error().full_text()};
  auto text = torvel::client::to_json_text(*r);
  if (!text) return Outcome{false, "Provider", text.error().display(), text.error().full_text()};
  return Outcome{true, {}, std::move(*text), {}};
}

// What a task that threw ends its Future with.
Outcome escaped(std::string_view what, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Outcome{false, "Provider", fmt::format("{} task failed: {}", what, ex.what()), {}};
  } catch (...) {
    return Outcome{false, "Provider", fmt::format("{} task failed: unknown exception", what), {}};
  }
}

// Runs a call on a strand of its own, bounded by its token and its deadline,
// and hands its outcome over once the inference has ended.
void start_call(std::shared_ptr<Call> call) {
  namespace rt = torvel::runtime;
  std::optional<rt::Clock::time_point> deadline;
  if (auto d = call->settings.timeout.to_chrono()) {
    const auto now = rt::Clock::now();
    if (*d <= rt::Clock::time_point::max() - now) deadline = now + std::chrono::duration_cast<rt::Clock::duration>(*d);
  }
  auto inference = call->hosted->infer(call->envelope.model, std::move(call->envelope.request),
                                       call->settings.options, call->token);
  using Inferred = torvel::client::InferResult<torvel::client::StructuredInferResponse>;
  CancellationToken token = call->token;
  rt::spawn_bounded<Inferred>(
      asio::make_strand(rt::io()), token, deadline, std::move(inference),
      [call = std::move(call)](rt::Bounded<Inferred> r, std::exception_ptr e) mutable {
        // Whatever the call started on its token ends with it.
        rt::DropGuard guard(call->token);
        Outcome outcome;
        // Whatever escaped the inference (an allocation failure in a file
        // read, a bug) still ends the call: a Future left pending would hang
        // its caller.
        try {
          if (e) std::rethrow_exception(e);
          if (r.stopped == rt::StopReason::Cancelled)
            outcome = Outcome{false, "Cancelled", "client closed", {}};
          else if (r.stopped == rt::StopReason::Deadline)
            outcome = Outcome{false, "Timeout", "inference deadline exceeded", {}};
          else
            outcome = outcome_of_inference(*r.value);
        } catch (...) {
          outcome = escaped("inference", std::current_exception());
        }
        hand_over(std::exchange(call->target, Target{}), std::move(outcome));
      });
}


// One model listing in flight.
struct Listing {
  std::shared_ptr<HostedClient> hosted;
  CancellationToken token;
  std::string source;
  Target target;
};

torvel::runtime::Task<Outcome> settle_listing(const std::shared_ptr<Listing>& listing) {
  namespace rt = torvel::runtime;
  rt::DropGuard guard(listing->token);
  auto catalogue = listing->hosted->list_models(listing->source, listing->token);
  auto bounded = rt::bounded(listing->token, std::nullopt, std::move(catalogue));
  auto r = co_await std::move(bounded);
  if (r.stopped != rt::StopReason::None) co_return Outcome{false, "Cancelled", "client closed", {}};
  const auto& result = *r.value;
  if (!result)
    co_return Outcome{false, std::string(torvel::client::infer_error_kind_name(result.error().kind)),
                      result.error().display(), result.error().full_text()};
  co_return Outcome{true, {}, torvel::module::catalogue_json(listing->source, *result), {}};
}

torvel::runtime::Task<void> run_listing(std::shared_ptr<Listing> listing) {
  Outcome outcome;
  try {
    outcome = co_await settle_listing(listing);
  } catch (...) {
    outcome = escaped("model listing", std::current_exception());
  }
  hand_over(std::exchange(listing->target, Target{}), std::move(outcome));
}

// --- NativeClient -----------------------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":NativeClient", const_cast<char**>(kwlist))) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  auto self = PyRef::steal(alloc(type, 0));
  if (!self) return nullptr;
  try {
    reinterpret_cast<ClientObject*>(self.get())->state = new ClientState();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    return nullptr;
  }
  return self.release();
}

void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Calls in flight hold their own references and tokens, so dropping the
  // client cancels nothing.
  delete reinterpret_cast<ClientObject*>(self)->state;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Done-callback of every Future: cancels the call's token, so a Future that
// Python cancelled stops its inference. After a normal result this is
// harmless, the call having ended already.
void token_capsule_free(PyObject* capsule) {
  delete static_cast<CancellationToken*>(PyCapsule_GetPointer(capsule, "torvel.token"));
}

PyObject* on_future_done(PyObject* capsule, PyObject* /*future*/) {
  if (auto* t = static_cast<CancellationToken*>(PyCapsule_GetPointer(capsule, "torvel.token"))) t->cancel();
  Py_RETURN_NONE;
}

PyMethodDef future_done_def = {"_on_future_done", on_future_done, METH_O, nullptr};

// The text of a str argument, or null with TypeError (wrong type) or
// NativeError InvalidRequest (no UTF-8 form, as with a lone surrogate) set.
const char* str_argument(PyObject* arg, const char* function, const char* name, std::string_view what,
                         Py_ssize_t* len) {
  if (!PyUnicode_Check(arg)) {
    auto type_name_obj = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(arg)), "__name__"));
    const char* type_name = type_name_obj ? PyUnicode_AsUTF8AndSize(type_name_obj.get(), nullptr) : nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", function, name,
                 type_name ? type_name : "object");
    return nullptr;
  }
  const char* utf8 = PyUnicode_AsUTF8AndSize(arg, len);
  if (!utf8) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
    PyErr_Clear();
    raise_native_error("InvalidRequest", fmt::format("{} is not valid Unicode", what));
  }
  return utf8;
}

// A Future on the calling thread's running loop whose cancellation cancels
// `token`; `target` takes the references delivery needs (released where the
// outcome is delivered, with the lock). Null with the Python error set.
PyRef start_future(const CancellationToken& token, Target& target) {
  auto loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return {};
  auto context = PyRef::steal(PyObject_CallNoArgs(copy_context));
  if (!context) return {};
  auto future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), names.create_future, nullptr));
  if (!future) return {};
  auto capsule = PyRef::steal(PyCapsule_New(new CancellationToken(token), "torvel.token", token_capsule_free));
  auto callback = PyRef::steal(capsule ? PyCFunction_New(&future_done_def, capsule.get()) : nullptr);
  auto added = PyRef::steal(
      callback ? PyObject_CallMethodObjArgs(future.get(), names.add_done_callback, callback.get(), nullptr) : nullptr);
  if (!added) return {};
  target.channel = channel_for(loop.get());
  target.loop = loop.release();
  target.context = context.release();
  target.future = PyRef::borrow(future.get()).release();
  return future;
}

PyObject* client_infer(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"raw", nullptr};
  PyObject* raw = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:infer", const_cast<char**>(kwlist), &raw)) return nullptr;
  Py_ssize_t len = 0;
  const char* utf8 = str_argument(raw, "infer", "raw", "envelope", &len);
  if (!utf8) return nullptr;

  auto envelope = torvel::module::read_envelope(std::string_view(utf8, static_cast<std::size_t>(len)));
  if (!envelope) {
    raise_native_error("InvalidRequest", envelope.error().display(), envelope.error().full_text());
    return nullptr;
  }
  auto settings = torvel::module::call_settings(*envelope);
  if (!settings) {
    raise_native_error("InvalidRequest", settings.error().display(), settings.error().full_text());
    return nullptr;
  }
  ClientState* state = reinterpret_cast<ClientObject*>(self)->state;
  auto call = std::make_shared<Call>();
  call->hosted = state->hosted;
  call->token = state->root.child();
  call->envelope = std::move(*envelope);
  call->settings = std::move(*settings);

  PyRef future = start_future(call->token, call->target);
  if (!future) return nullptr;
  start_call(std::move(call));
  return future.release();
}

PyObject* client_list_models(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"source", nullptr};
  PyObject* source = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:list_models", const_cast<char**>(kwlist), &source))
    return nullptr;
  Py_ssize_t len = 0;
  const char* utf8 = str_argument(source, "list_models", "source", "source", &len);
  if (!utf8) return nullptr;
  ClientState* state = reinterpret_cast<ClientObject*>(self)->state;
  auto listing = std::make_shared<Listing>();
  listing->hosted = state->hosted;
  listing->token = state->root.child();
  listing->source.assign(utf8, static_cast<std::size_t>(len));
  PyRef future = start_future(listing->token, listing->target);
  if (!future) return nullptr;
  torvel::runtime::spawn_detached(run_listing(std::move(listing)));
  return future.release();
}

PyObject* client_close(PyObject* self, PyObject*) {
  reinterpret_cast<ClientObject*>(self)->state->root.cancel();
  Py_RETURN_NONE;
}

PyMethodDef client_methods[] = {
    {"infer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_infer)), METH_VARARGS | METH_KEYWORDS,
     "infer($self, raw)\n--\n\n"},
    {"list_models", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_list_models)),
     METH_VARARGS | METH_KEYWORDS, "list_models($self, source)\n--\n\n"},
    {"close", client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, client_methods},
    {Py_tp_doc, const_cast<char*>("NativeClient()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec client_spec = {
    "torvel_client._native.NativeClient",
    sizeof(ClientObject),
    0,
    Py_TPFLAGS_DEFAULT,
    client_slots,
};

// --- module-level helpers -----------------------------------------------------

void collect_for_sink(const torvel::base::DiagnosticEvent& e) {
  if (static_cast<int>(e.level) < sink_min_level.load(std::memory_order_relaxed)) return;
  try {
    deliveries().post_event(e);
  } catch (...) {
    // An event that cannot be queued is lost; the emitter must not notice.
  }
}

// set_diagnostic_sink(callback, loop, level="debug"), or (None) to remove it.
PyObject* set_diagnostic_sink(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"callback", "loop", "level", nullptr};
  PyObject* callback = nullptr;
  PyObject* loop = Py_None;
  const char* level = "debug";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os:set_diagnostic_sink", const_cast<char**>(kwlist), &callback,
                                   &loop, &level))
    return nullptr;
  if (callback == Py_None) {
    torvel::base::set_diagnostic_collector({});
    auto old_callback = PyRef::steal(std::exchange(sink_callback, nullptr));
    auto old_loop = PyRef::steal(std::exchange(sink_loop, nullptr));
    Py_RETURN_NONE;
  }
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "set_diagnostic_sink() callback must be callable or None");
    return nullptr;
  }
  if (loop == Py_None) {
    PyErr_SetString(PyExc_TypeError, "set_diagnostic_sink() needs the event loop to deliver on");
    return nullptr;
  }
  const std::string_view wanted(level);
  int min_level = -1;
  for (auto l : {torvel::base::Level::Debug, torvel::base::Level::Info, torvel::base::Level::Warning})
    if (torvel::base::level_name(l) == wanted) min_level = static_cast<int>(l);
  if (min_level < 0) {
    PyErr_Format(PyExc_ValueError, "set_diagnostic_sink() level must be \"debug\", \"info\" or \"warning\", not \"%s\"",
                 level);
    return nullptr;
  }
  auto old_callback = PyRef::steal(std::exchange(sink_callback, PyRef::borrow(callback).release()));
  auto old_loop = PyRef::steal(std::exchange(sink_loop, PyRef::borrow(loop).release()));
  sink_min_level.store(min_level, std::memory_order_relaxed);
  torvel::base::set_diagnostic_collector(collect_for_sink);
  Py_RETURN_NONE;
}

PyObject* shutdown(PyObject*, PyObject*) {
  // Nothing is delivered from here on, so nothing need be collected either.
  torvel::base::set_diagnostic_collector({});
  python_alive.store(false, std::memory_order_seq_cst);
  while (deliveries_in_progress.load(std::memory_order_seq_cst) > 0) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef shutdown_def = {"_shutdown", shutdown, METH_NOARGS, nullptr};

PyMethodDef module_methods[] = {
    {"set_diagnostic_sink", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_diagnostic_sink)),
     METH_VARARGS | METH_KEYWORDS, "set_diagnostic_sink(callback, loop=None, level='debug')\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* import_attr(const char* module, const char* attr) {
  auto m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) return nullptr;
  return PyObject_GetAttrString(m.get(), attr);
}

int module_exec(PyObject* m) {
  if (!native_error_type) {
    native_error_type = PyErr_NewException("_native.NativeError", PyExc_Exception, nullptr);
    get_running_loop = import_attr("asyncio", "get_running_loop");
    copy_context = import_attr("contextvars", "copy_context");
    if (!native_error_type || !get_running_loop || !copy_context || !intern_names()) return -1;
    auto hook = PyRef::steal(PyCFunction_New(&shutdown_def, nullptr));
    auto reg = PyRef::steal(hook ? import_attr("atexit", "register") : nullptr);
    auto r = PyRef::steal(reg ? PyObject_CallFunctionObjArgs(reg.get(), hook.get(), nullptr) : nullptr);
    if (!r) return -1;
  }
  auto type = PyRef::steal(PyType_FromModuleAndSpec(m, &client_spec, nullptr));
  if (!type) return -1;
  // PyModule_AddObject steals only on success.
  if (PyModule_AddObject(m, "NativeClient", type.get()) < 0) return -1;
  (void)type.release();
  auto error_type = PyRef::borrow(native_error_type);
  if (PyModule_AddObject(m, "NativeError", error_type.get()) < 0) return -1;
  (void)error_type.release();
  return PyModule_AddStringConstant(m, "__version__", TORVEL_VERSION);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&module_def); }
