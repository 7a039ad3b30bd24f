// Turning a fault in a handle's mappings into a failed call.  A mapped
// file that another program truncates raises SIGBUS at the first touch of a
// page past its new end; the engine arms a recovery point around the code
// that reads its mappings, and the process-wide handler jumps back to it
// when the fault lies in the armed handle's mappings (its two files, and
// the shared mode's .lck).  Every other SIGBUS
// goes to the handler that was installed before.
//
//   bus_guard g;
//   if (BUS_FAULTED(g, st)) { ...the call fails with EIO... }
//   ...reads of st's mappings...
//   bus_leave(&g);
//
// Nothing between the two may own a resource that a jump would leak, and
// the function that arms the guard must not return before bus_leave.
#ifndef VORB_SIGBUS_H
#define VORB_SIGBUS_H

#include <setjmp.h>

struct handle_state;

// The recovery point is armed on every lookup of a mapped handle, so it
// must cost next to nothing: __builtin_setjmp saves the frame, stack and
// resume addresses only (no signal mask, no system call).  AddressSanitizer
// must see the jump to keep its view of the stack, so its builds use
// sigsetjmp, which it intercepts.
#if defined(__SANITIZE_ADDRESS__)
#define VORB_BUS_SIGJMP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORB_BUS_SIGJMP 1
#endif
#endif

struct bus_guard {
#ifdef VORB_BUS_SIGJMP
  sigjmp_buf env;
#else
  void *env[5];
#endif
  const handle_state *st;  // whose mappings the guard covers
  bus_guard *outer;        // the guard armed before this one, if any
};

#ifdef VORB_BUS_SIGJMP
#define VORB_BUS_SETJMP(env) sigsetjmp(env, 0)
#else
#define VORB_BUS_SETJMP(env) __builtin_setjmp(env)
#endif

// The guard armed on this thread.  Initial-exec: reached without a call,
// also from the shared library.
extern thread_local bus_guard *bus_armed __attribute__((tls_model("initial-exec")));

// Installs the handler once per process; later calls cost a load.
void sigbus_install();

inline void bus_enter(bus_guard *g, const handle_state *st) {
  g->st = st;
  g->outer = bus_armed;
  // The handler must see the guard whole before it is armed.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  bus_armed = g;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

inline void bus_leave(bus_guard *g) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  bus_armed = g->outer;
}

// True when a fault jumped back here (the guard is then no longer armed).
#define BUS_FAULTED(g, state) (VORB_BUS_SETJMP((g).env) != 0 || (bus_enter(&(g), (state)), false))

#endif  // VORB_SIGBUS_H
