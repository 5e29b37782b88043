// The async bridge: runs a plain C++ body for a blocking Python caller, or hands it to asyncio as
// an awaitable when the caller runs inside an event loop on its own thread.
//
// A body is a callable returning Outcome<T>: the value, or a Failure that becomes a Python
// exception. Bodies never touch Python, except an iterator input, which takes the interpreter lock
// for each step. The value is converted to a Python object by the caller's `convert` with the lock
// held.
#pragma once

#include <cxxabi.h>
#include <tl/expected.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/runtime.h"
#include "common/secrets.h"
#include "python/binding.h"

namespace vz::py {

// An error of a body, to be raised in Python.
struct Failure {
  enum class Kind { Runtime, Type, Value, IO, Key, Overflow, OSErrno, Captured };
  Kind kind = Kind::Runtime;
  std::string message;
  int errnum = 0;               // OSErrno: the operating-system error
  std::shared_ptr<SharedRef> exception;  // Captured: a Python exception instance
  // The caller's own exception behind the failure (one its input iterator raised), chained as the
  // __cause__ of the exception the failure becomes; the Captured exception itself keeps its own.
  std::shared_ptr<SharedRef> cause;

  static Failure make(Kind kind, std::string msg) {
    Failure f;
    f.kind = kind;
    f.message = std::move(msg);
    return f;
  }
  static Failure runtime(std::string msg) { return make(Kind::Runtime, std::move(msg)); }
  static Failure type(std::string msg) { return make(Kind::Type, std::move(msg)); }
  static Failure value(std::string msg) { return make(Kind::Value, std::move(msg)); }
  static Failure io(std::string msg) { return make(Kind::IO, std::move(msg)); }
  static Failure os_errno(int err) {
    Failure f = make(Kind::OSErrno, {});
    f.errnum = err;
    return f;
  }
  // Takes the pending Python error (the interpreter lock must be held).
  static Failure fetch_python_error();
  // A body that stopped at an interruption point: never seen by the caller, who gets what stopped
  // the call (CallFrame) or, for a cancelled awaitable, nothing.
  static Failure stopped() { return runtime("operation cancelled"); }
};

template <class T>
using Outcome = tl::expected<T, Failure>;

// Builds the Python exception object of a failure (lock held).
Ref failure_to_exception(const Failure& f);
// Sets the failure as the pending Python error (lock held).
void set_failure(const Failure& f);
// The exception type's qualified name and str() of the exception (lock held).
std::pair<std::string, std::string> failure_parts(const Failure& f);
// "TypeError: message": the two parts joined.
std::string failure_text(const Failure& f);

// Makes sure the runtime exists; logs once whether an asyncio loop runs. Never fails.
void ensure_runtime_initialized();

namespace detail {
// The running asyncio loop of the calling thread, or an empty Ref (the Python error discarded).
Ref running_loop();
// Whether the future was cancelled (lock held; an error counts as not cancelled).
bool is_cancelled(PyObject* future);
// Creates the future on the loop and arranges for cancellation to set the stop flag.
Ref create_future(PyObject* loop, const runtime::StopFlag& stop);

// The completion of one awaitable: everything it takes to hand the body's value or exception to
// the future, made on the loop's thread before the work starts, so that completing cannot fail
// for want of memory when the work used it up: the loop's call_soon_threadsafe, the arguments of
// the step it schedules (the slot of the value filled in at the end), the caller's context, and a
// MemoryError for when no other value can be made. Lock held for every member.
class Completion {
 public:
  // Raises (a Python error set) when a part cannot be made.
  Completion(PyObject* loop, PyObject* future);
  // Schedules the step that completes the future, unless the future was cancelled. `value` is
  // stolen; null stands for the prepared MemoryError (any pending error is cleared). A call that
  // fails for want of memory is made again, with pauses, until the loop takes it; one that fails
  // otherwise is tried kOtherFailures times more, and reported as unraisable when the loop is
  // closed or still fails. Never throws.
  void complete(PyObject* value, bool is_error);
  PyObject* future() const { return future_.get(); }
  // Lets every reference go (the interpreter may shut down once the future completes).
  void reset();

 private:
  static constexpr int kOtherFailures = 5;
  // Whether the loop is closed (the pending error kept as it is).
  bool loop_closed();

  Ref schedule_;       // loop.call_soon_threadsafe
  Ref future_;
  Ref out_of_memory_;  // a MemoryError instance
  Ref args_;           // (step, future, value, is_error, MemoryError), owned here alone
  Ref kwargs_;         // {"context": the caller's context, copied}
};
// Hands the memory the allocator keeps free back to the system, so that an allocation made after
// a body ran out of memory (the completion of its awaitable) finds room.
void give_back_free_memory();
// Raises the Python exception of a failed or panicked nested-thread body.
[[noreturn]] void raise_nested_panic();
}  // namespace detail

// The calling thread's part in a blocking call, for its lifetime: the call's stop flag, which its
// work and the threads the work starts see, and the notice of pending signals at the work's
// interruption points (runtime::interruption_point). A signal handler that raises there stops the
// work, and the call raises what the handler raised (CallFrame).
class BlockingCall {
 public:
  BlockingCall();
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

 private:
  runtime::StopFlag stop_;
  runtime::Scope scope_;
  runtime::PollScope poll_;
  CallFrame* frame_;
  std::atomic<bool>* frame_stop_before_ = nullptr;
};

namespace detail {
// The body's outcome, or Failure::stopped() when a long pass of its work stopped (runtime::Stopped).
template <class Body>
auto stoppable(Body& body) -> decltype(body()) {
  try {
    return body();
  } catch (const runtime::Stopped&) {
    return tl::unexpected(Failure::stopped());
  }
}
}  // namespace detail

// Blocks the calling thread (which keeps the interpreter lock) until the body completes; the body
// runs right here and notices pending signals at its interruption points (BlockingCall).
// From a thread already running a body, the body runs on a fresh thread, which is joined with the
// interpreter lock released so that the body may take it.
template <class Body>
auto run_as_sync(Body&& body) -> decltype(body()) {
  if (!runtime::in_runtime()) {
    BlockingCall call;
    return detail::stoppable(body);
  }
  VZ_DEBUG("voroved::async_utils", "run_as_sync called from within an async context - potential deadlock avoided");
  using R = decltype(body());
  std::optional<R> result;
  bool panicked = false;
  bool out_of_memory = false;
  {
    GilRelease release;
    std::thread t([&] {
      runtime::mark_module_thread();
      runtime::Scope scope;
      try {
        result.emplace(detail::stoppable(body));
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: never swallowed
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      } catch (...) {
        panicked = true;
      }
    });
    t.join();
  }
  if (out_of_memory) throw std::bad_alloc();  // MemoryError (guarded)
  if (panicked || !result) raise(PyExc_RuntimeError, "Thread panic in nested runtime");
  return std::move(*result);
}

// Runs the body and returns its converted value (or raises its failure) when no asyncio loop runs
// on the calling thread; otherwise returns an asyncio future that the body completes from a worker.
// Cancelling the future asks the body to stop; its result is then dropped and nothing is set.
template <class Body, class Convert>
PyObject* run_async(Body body, Convert convert) {
  ensure_runtime_initialized();
  Ref loop = detail::running_loop();
  if (!loop) {
    VZ_DEBUG("voroved::async_utils", "run_async: No asyncio loop, using synchronous execution");
    auto outcome = run_as_sync(body);
    // What Python code raised along the way is what the call raises (the caller's frame sets it).
    if (CallFrame* frame = CallFrame::current(); frame != nullptr && frame->has_kept()) return nullptr;
    if (!outcome) {
      set_failure(outcome.error());
      return nullptr;
    }
    return convert(std::move(*outcome)).release();
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Ref future = detail::create_future(loop.get(), stop);
  auto completion = std::make_shared<detail::Completion>(loop.get(), future.get());
  runtime::worker_pool().spawn([body = std::optional<Body>(std::move(body)), convert = std::move(convert), stop,
                                completion]() mutable {
    std::optional<decltype((*body)())> outcome;
    std::string panic_message;
    bool out_of_memory = false;
    CallFrame frame;  // what a logging handler given one of the body's records raises is kept here
    frame.set_stop(stop.get());
    {
      runtime::Scope scope(stop);
      try {
        outcome.emplace(detail::stoppable(*body));
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      } catch (const std::system_error& e) {
        if (runtime::out_of_resources(e)) {
          out_of_memory = true;  // as a blocking call raises it (guarded)
        } else {
          panic_message = e.what();
        }
      } catch (const std::exception& e) {
        panic_message = e.what();
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: never swallowed
      } catch (...) {
        panic_message = "unknown internal fault";
      }
    }
    if (out_of_memory) detail::give_back_free_memory();
    Gil gil;
    // Every Python object this task holds (the body's input, its outcome, the loop, the future) is
    // let go before the lock is: once the future completes the interpreter may shut down, and a
    // thread that takes the lock again then is ended inside a destructor, which ends the process.
    struct LetGo {
      std::function<void()> drop;
      ~LetGo() { drop(); }
    } let_go{[&] {
      (void)frame.take();
      body.reset();
      outcome.reset();
      completion->reset();
    }};
    if (detail::is_cancelled(completion->future())) return;  // the result is dropped
    Ref kept = frame.take();
    if (!kept && stop->load()) return;
    PyObject* value = nullptr;  // null: the prepared MemoryError
    bool is_error = true;
    try {
      if (kept) {
        value = kept.release();
      } else if (out_of_memory) {
        // the prepared MemoryError, as a blocking call raises it
      } else if (!outcome) {
        value = exception_with_text(async_panic_exception(), "awaitable body panicked: " + panic_message).release();
      } else if (!*outcome) {
        value = failure_to_exception(outcome->error()).release();
      } else {
        value = guarded([&] { return convert(std::move(**outcome)).release(); });
        is_error = value == nullptr;
        if (is_error) {
          PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
          PyErr_Fetch(&t, &v, &tb);
          PyErr_NormalizeException(&t, &v, &tb);
          if (v != nullptr && tb != nullptr) PyException_SetTraceback(v, tb);
          Py_XDECREF(t);
          Py_XDECREF(tb);
          value = v;
        }
      }
    } catch (const std::bad_alloc&) {
      value = nullptr;
    }
    if (value == nullptr && !out_of_memory && PyErr_Occurred() == nullptr) {
      value = PyObject_CallFunction(async_panic_exception(), "s", "awaitable body produced no result");
    }
    if (value == nullptr) is_error = true;  // making the value failed: for want of memory, as a rule
    completion->complete(value, is_error);
  });
  return future.release();
}

}  // namespace vz::py
