// Turning a fault in a handle's mappings into a failed call.  A mapped
// file that another program truncates raises SIGBUS at the first touch of a
// page past its new end; the engine arms a recovery point around the code
// that reads its mappings, and the process-wide handler jumps back to it
// when the fault lies in the armed handle's mappings.  Every other SIGBUS
// goes to the handler that was installed before.
//
//   bus_guard g;
//   if (BUS_FAULTED(g, st)) { ...the call fails with EIO... }
//   ...reads of st's mappings...
//   bus_leave(&g);
//
// Nothing between the two may own a resource that a jump would leak.
#ifndef VORB_SIGBUS_H
#define VORB_SIGBUS_H

#include <setjmp.h>

struct handle_state;

struct bus_guard {
  sigjmp_buf env;
  const handle_state *st;  // whose mappings the guard covers
  bus_guard *outer;        // the guard armed before this one, if any
};

// Installs the handler once per process; later calls cost a load.
void sigbus_install();
void bus_enter(bus_guard *g, const handle_state *st);
void bus_leave(bus_guard *g);

// True when a fault jumped back here (the guard is then no longer armed).
// sigsetjmp with savemask 0: no system call.
#define BUS_FAULTED(g, state) (sigsetjmp((g).env, 0) != 0 || (bus_enter(&(g), (state)), false))

#endif  // VORB_SIGBUS_H
