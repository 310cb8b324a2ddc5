#pragma once
// The leak check of a sanitizer build, run by the programs themselves at the
// end of main instead of by the runtime at exit.
//
// At exit, threads that Qt created detached (those of its global pool) may
// still be on their way out after the pool has waited for them, and the
// sanitizer's thread-stopping tracer can crash on a thread that is exiting
// ("Tracer caught signal 11"), failing a run that leaked nothing. At the end
// of main every such thread is parked, so the check sees a still process.
// The check then runs once; the one at exit is skipped. Everything main
// released is checked; what lives on until static destruction is reachable
// and never a leak. Threads of our own pool that a last loop started are
// let finish starting first. Without LeakSanitizer this does nothing.
#if defined(__SANITIZE_ADDRESS__)
#define LOOMSIM_HAS_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOOMSIM_HAS_LEAK_CHECK 1
#endif
#endif

#include "core/parallel.h"

#ifdef LOOMSIM_HAS_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace loom {

inline void checkLeaksNow() {
#ifdef LOOMSIM_HAS_LEAK_CHECK
    // A pool thread still starting holds memory the check would call lost.
    settleThreadPool();
    __lsan_do_leak_check();
#endif
}

}  // namespace loom
