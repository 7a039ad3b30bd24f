#include "sigbus.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include "handle.h"
#include "shared.h"

static struct sigaction previous;
static pthread_once_t installed = PTHREAD_ONCE_INIT;
thread_local bus_guard *bus_armed __attribute__((tls_model("initial-exec"))) = nullptr;

static bool in_map(const mapped_file &m, const char *addr) {
  return m.base != nullptr && addr >= m.base && addr < m.base + m.length;
}

static void on_sigbus(int sig, siginfo_t *info, void *context) {
  bus_guard *g = bus_armed;
  const char *addr = static_cast<const char *>(info->si_addr);
  if (g != nullptr && info->si_code > 0 && (in_map(g->st->pag_map, addr) || in_map(g->st->dir_map, addr) || shared_maps(g->st, addr))) {
    bus_armed = g->outer;
#ifdef VORB_BUS_SIGJMP
    siglongjmp(g->env, 1);
#else
    __builtin_longjmp(g->env, 1);
#endif
  }
  // Not ours: as if this handler had never been installed.
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    // Put the default back and deliver again: a fault would repeat at once
    // anyway, but a SIGBUS sent by kill(2) would not.
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
}

static void install_once() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_sigbus;
  // SA_NODEFER: the jump back leaves the signal mask alone (savemask 0), so
  // SIGBUS must not be blocked while the handler runs.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &previous);
}

void sigbus_install() { pthread_once(&installed, install_once); }
