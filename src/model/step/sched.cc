// The scheduler: waking and the team's barrier, and how a thread takes a
// chunk, asks for one, and hands one over.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"

namespace __attribute__((visibility("hidden"))) step {

void wake(gate &g) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (__atomic_load_n(&g.sleepers, __ATOMIC_SEQ_CST) == 0) return;
  { std::lock_guard<std::mutex> lock(g.mu); }
  g.cv.notify_all();
}

void barrier_wait(team_barrier *b, gate &g, int nthreads, int *my_sense) {
  const int s = !*my_sense;
  *my_sense = s;
  if (__atomic_add_fetch(&b->count, 1, __ATOMIC_ACQ_REL) == nthreads) {
    __atomic_store_n(&b->count, 0, __ATOMIC_RELAXED);
    store_release(&b->sense, s);
    wake(g);
  } else {
    wait_for(g, [&] { return load_acquire(&b->sense) == s; });
  }
}

void atomic_min(int *p, int v) {
  int old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (v < old && !__atomic_compare_exchange_n(p, &old, v, false,
                                                 __ATOMIC_ACQ_REL,
                                                 __ATOMIC_RELAXED)) {
  }
}

void finish(sched &s, int ch) {
  store_release(&s.ch[ch].state, CHUNK_DONE);
  __atomic_add_fetch(&s.finished, 1, __ATOMIC_ACQ_REL);
  wake(*s.g);
}

// The next chunk for thread `me`, or -1 when it may retire.
int take_chunk(sched &s, int me) {
  const int f = __atomic_fetch_add(&s.next, 1, __ATOMIC_ACQ_REL);
  if (f < s.nchunks) return f;
  for (;;) {
    // Ask for the chunk with most steps left, if it has two or more; only
    // one thread may ask for a chunk, and it then waits for it.
    const int stop = load_acquire(&s.stop_t);
    const int last = s.t1 < stop ? s.t1 : stop;
    int best = -1, best_left = 1;
    for (int c = 0; c < s.nchunks; c++) {
      if (load_acquire(&s.ch[c].state) != CHUNK_HELD || load_acquire(&s.ch[c].want)) continue;
      const int left = last - s.t0 + 1 - load_acquire(&s.ch[c].done);
      if (left > best_left) {
        best = c;
        best_left = left;
      }
    }
    if (best < 0) return -1;
    chunk_ctl &b = s.ch[best];
    int none = 0;
    if (!__atomic_compare_exchange_n(&b.want, &none, me + 1, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      continue;  // another thread asked first
    wait_for(*s.g, [&] { return load_acquire(&b.state) != CHUNK_HELD; });
    if (load_acquire(&b.state) == CHUNK_GIVEN) {
      store_release(&b.state, CHUNK_HELD);
      store_release(&b.want, 0);
      return best;
    }
    // done before it could be handed over: look again
  }
}
}  // namespace step
