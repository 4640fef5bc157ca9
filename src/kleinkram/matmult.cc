// Matrix products and forms of a symmetric matrix stored as an upper
// triangle.
//
// Fixed order, whatever the thread count or the split: in the general
// products (matmult, Xmatmult, matrixmult, Xmatmulttransposed,
// matmult_2ndtransp, matmult_tt) and in both passes of XCXt every entry is
// summed by one thread over its own index in ascending order, starting from
// 0.0, each product rounded before it is added; in AtA and matmulttransposed
// every entry is one "scalarX" call. So their work goes out in dynamic
// chunks. The reducing members (XkCXtl, xUy, xUxz, xUx, x_UxPz) sum each
// term in that fixed order too, but meet at one shared sum (reduce_sum in
// threads.h): with more than one thread its last bits may vary from run to
// run. The z of xUxz is fixed.
//
// The fast products keep that order exactly and block only the loops around
// the sums: a micro-kernel holds an 8 x 6 tile of entries in registers and
// walks the summed index once for all of them; the summed index is cut into
// blocks whose partial sums wait in the output (a stored double reloads
// unchanged), so the result is bit for bit the plain loop's.
#include "kleinkram/nofma.h"
#include "kleinkram/kleinkram.h"
#include "kleinkram/messages.h"
#include "kleinkram/threads.h"
#include "sibling/services.h"
#include <stdint.h>
#include <stdlib.h>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define KL_X86 1
#endif

// The kit's fixed message texts of this file.
static const char XCXT_ALLOC_ERROR[] = "XCXt: memory allocation error in XCXt";

#define KL_SMALL 20

// ---- the blocked product engine --------------------------------------------
//
// out(i, k) = sum over j < K of opA(i, j) * opB(j, k), for i < M and k < N,
// with opA(i, j) = A[i*a_si + j*a_sj], opB(j, k) = B[j*b_sj + k*b_sk] and
// out(i, k) stored at C[i*c_si + k*c_sk] (and, for the symmetric fill, also at
// C2[i*c2_si + k*c2_sk]). The output is cut into chunks of rg rows and nc
// columns that the threads take one at a time as they become free.

namespace {

const int MR = 8;      // rows of a register tile
const int NR = 6;      // columns of a register tile
const int KC = 256;    // summed-index block: a kc x NR slice of B stays in L1
const int MC = 120;    // rows of a chunk: its packed A block stays in L2
const int NC = 1020;   // columns of a chunk, at most

typedef void (*kernel_fct)(int kc, const double *ap, const double *bp,
                           double *c, ptrdiff_t ldc, int load);

struct mm_args {
  const double *A, *B;
  double *C, *C2;
  ptrdiff_t a_si, a_sj, b_sj, b_sk, c_si, c_sk, c2_si, c2_sk;
  int M, N, K;
  int tri;           // only entries with k >= i (and their mirror in C2)
  int blocked;       // 0: plain loops (small products, or no scratch)
  int kc;            // summed-index block in force
  int rg, nc;        // rows and columns of a chunk
  int mc;            // rows of a packed A block (a multiple of MR)
  int rchunks;       // chunks down the rows; chunk c is row group
                     // c % rchunks of column block c / rchunks
  int chunks;
  ptrdiff_t stride;  // doubles of scratch per thread (a multiple of 8)
  double *buf;       // per thread: a packed A block, then a packed B block
  kernel_fct kern;
};

// ---- micro-kernels: C tile (8 x 6, column stride ldc) += packed A * packed B.
// ap holds kc steps of 8 values, bp kc steps of 6 values. Products are
// opA * opB in that operand order, the partial sum is the first addend.


void kern_portable(int kc, const double *ap, const double *bp, double *c,
                   ptrdiff_t ldc, int load) {
  double acc[NR][MR];
  for (int q = 0; q < NR; q++)
    for (int r = 0; r < MR; r++) acc[q][r] = load ? c[r + q * ldc] : 0.0;
  for (int j = 0; j < kc; j++, ap += MR, bp += NR)
    for (int q = 0; q < NR; q++) {
      double b = bp[q];
      for (int r = 0; r < MR; r++) {
        double p = ap[r] * b;
        acc[q][r] += p;
      }
    }
  for (int q = 0; q < NR; q++)
    for (int r = 0; r < MR; r++) c[r + q * ldc] = acc[q][r];
}

#ifdef KL_X86
// SSE2 (part of x86-64): the tile in two halves of 4 rows, 12 accumulators each.
void kern_sse2_half(int kc, const double *ap, const double *bp, double *c,
                    ptrdiff_t ldc, int load) {
  __m128d c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (load) {
    c00 = _mm_loadu_pd(c);            c01 = _mm_loadu_pd(c + 2);
    c10 = _mm_loadu_pd(c + ldc);      c11 = _mm_loadu_pd(c + ldc + 2);
    c20 = _mm_loadu_pd(c + 2 * ldc);  c21 = _mm_loadu_pd(c + 2 * ldc + 2);
    c30 = _mm_loadu_pd(c + 3 * ldc);  c31 = _mm_loadu_pd(c + 3 * ldc + 2);
    c40 = _mm_loadu_pd(c + 4 * ldc);  c41 = _mm_loadu_pd(c + 4 * ldc + 2);
    c50 = _mm_loadu_pd(c + 5 * ldc);  c51 = _mm_loadu_pd(c + 5 * ldc + 2);
  } else {
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 =
        _mm_setzero_pd();
  }
  for (int j = 0; j < kc; j++, ap += MR, bp += NR) {
    __m128d a0 = _mm_load_pd(ap), a1 = _mm_load_pd(ap + 2), b;
#define KL_SSE_STEP(q, x0, x1)                     \
    b = _mm_load1_pd(bp + q);                      \
    x0 = _mm_add_pd(x0, _mm_mul_pd(a0, b));        \
    x1 = _mm_add_pd(x1, _mm_mul_pd(a1, b));
    KL_SSE_STEP(0, c00, c01) KL_SSE_STEP(1, c10, c11) KL_SSE_STEP(2, c20, c21)
    KL_SSE_STEP(3, c30, c31) KL_SSE_STEP(4, c40, c41) KL_SSE_STEP(5, c50, c51)
#undef KL_SSE_STEP
  }
  _mm_storeu_pd(c, c00);            _mm_storeu_pd(c + 2, c01);
  _mm_storeu_pd(c + ldc, c10);      _mm_storeu_pd(c + ldc + 2, c11);
  _mm_storeu_pd(c + 2 * ldc, c20);  _mm_storeu_pd(c + 2 * ldc + 2, c21);
  _mm_storeu_pd(c + 3 * ldc, c30);  _mm_storeu_pd(c + 3 * ldc + 2, c31);
  _mm_storeu_pd(c + 4 * ldc, c40);  _mm_storeu_pd(c + 4 * ldc + 2, c41);
  _mm_storeu_pd(c + 5 * ldc, c50);  _mm_storeu_pd(c + 5 * ldc + 2, c51);
}

void kern_sse2(int kc, const double *ap, const double *bp, double *c,
               ptrdiff_t ldc, int load) {
  kern_sse2_half(kc, ap, bp, c, ldc, load);
  kern_sse2_half(kc, ap + 4, bp, c + 4, ldc, load);
}

// AVX2 without FMA on purpose: every product is rounded before its add.
__attribute__((target("avx2")))
void kern_avx2(int kc, const double *ap, const double *bp, double *c,
               ptrdiff_t ldc, int load) {
  __m256d c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (load) {
    c00 = _mm256_loadu_pd(c);            c01 = _mm256_loadu_pd(c + 4);
    c10 = _mm256_loadu_pd(c + ldc);      c11 = _mm256_loadu_pd(c + ldc + 4);
    c20 = _mm256_loadu_pd(c + 2 * ldc);  c21 = _mm256_loadu_pd(c + 2 * ldc + 4);
    c30 = _mm256_loadu_pd(c + 3 * ldc);  c31 = _mm256_loadu_pd(c + 3 * ldc + 4);
    c40 = _mm256_loadu_pd(c + 4 * ldc);  c41 = _mm256_loadu_pd(c + 4 * ldc + 4);
    c50 = _mm256_loadu_pd(c + 5 * ldc);  c51 = _mm256_loadu_pd(c + 5 * ldc + 4);
  } else {
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 =
        _mm256_setzero_pd();
  }
  for (int j = 0; j < kc; j++, ap += MR, bp += NR) {
    __m256d a0 = _mm256_load_pd(ap), a1 = _mm256_load_pd(ap + 4), b;
#define KL_AVX_STEP(q, x0, x1)                         \
    b = _mm256_broadcast_sd(bp + q);                   \
    x0 = _mm256_add_pd(x0, _mm256_mul_pd(a0, b));      \
    x1 = _mm256_add_pd(x1, _mm256_mul_pd(a1, b));
    KL_AVX_STEP(0, c00, c01) KL_AVX_STEP(1, c10, c11) KL_AVX_STEP(2, c20, c21)
    KL_AVX_STEP(3, c30, c31) KL_AVX_STEP(4, c40, c41) KL_AVX_STEP(5, c50, c51)
#undef KL_AVX_STEP
  }
  _mm256_storeu_pd(c, c00);            _mm256_storeu_pd(c + 4, c01);
  _mm256_storeu_pd(c + ldc, c10);      _mm256_storeu_pd(c + ldc + 4, c11);
  _mm256_storeu_pd(c + 2 * ldc, c20);  _mm256_storeu_pd(c + 2 * ldc + 4, c21);
  _mm256_storeu_pd(c + 3 * ldc, c30);  _mm256_storeu_pd(c + 3 * ldc + 4, c31);
  _mm256_storeu_pd(c + 4 * ldc, c40);  _mm256_storeu_pd(c + 4 * ldc + 4, c41);
  _mm256_storeu_pd(c + 5 * ldc, c50);  _mm256_storeu_pd(c + 5 * ldc + 4, c51);
}
#endif

int best_kernel(void) {
#ifdef KL_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? 2 : 1;
#else
  return 0;
#endif
}

kernel_fct kernel_of(int which) {
#ifdef KL_X86
  if (which == 2) return kern_avx2;
  if (which == 1) return kern_sse2;
#endif
  (void) which;
  return kern_portable;
}

// Chosen when the library is loaded; changed only by kl_mm_kernel().
int kernel_in_force = best_kernel();


// The plain loops over rows i0..i1-1 and columns k0..k1-1: small products,
// an empty sum, or no scratch memory.
void mm_plain(const mm_args *g, int i0, int i1, int k0, int k1) {
  for (int i = i0; i < i1; i++)
    for (int k = g->tri && i > k0 ? i : k0; k < k1; k++) {
      const double *a = g->A + i * g->a_si, *b = g->B + k * g->b_sk;
      double s = 0.0;
      for (int j = 0; j < g->K; j++) {
        double p = a[j * g->a_sj] * b[j * g->b_sj];
        s += p;
      }
      g->C[i * g->c_si + k * g->c_sk] = s;
      if (g->C2 != NULL) g->C2[i * g->c2_si + k * g->c2_sk] = s;
    }
}

// Packs opA(i0 + r, j0 + j), r < mc, j < kc, into panels of MR rows
// (ap[panel*MR*kc + j*MR + r]); rows past mc are zero.
void pack_A(const mm_args *g, int i0, int mc, int j0, int kc, double *ap) {
  for (int p0 = 0; p0 < mc; p0 += MR, ap += MR * kc) {
    int mr = mc - p0 < MR ? mc - p0 : MR;
    const double *a = g->A + (i0 + p0) * g->a_si + j0 * g->a_sj;
    if (g->a_si == 1) {
      for (int j = 0; j < kc; j++) {
        const double *col = a + j * g->a_sj;
        int r = 0;
        for (; r < mr; r++) ap[j * MR + r] = col[r];
        for (; r < MR; r++) ap[j * MR + r] = 0.0;
      }
    } else {
      for (int r = 0; r < MR; r++) {
        if (r < mr) {
          const double *row = a + r * g->a_si;
          for (int j = 0; j < kc; j++) ap[j * MR + r] = row[j * g->a_sj];
        } else {
          for (int j = 0; j < kc; j++) ap[j * MR + r] = 0.0;
        }
      }
    }
  }
}

// Packs opB(j0 + j, k + q), j < kc, q < nr, into bp[j*NR + q]; columns past
// nr are zero.
void pack_B(const mm_args *g, int k, int nr, int j0, int kc, double *bp) {
  const double *b = g->B + j0 * g->b_sj + k * g->b_sk;
  if (g->b_sj == 1) {
    for (int q = 0; q < NR; q++) {
      if (q < nr) {
        const double *col = b + q * g->b_sk;
        for (int j = 0; j < kc; j++) bp[j * NR + q] = col[j];
      } else {
        for (int j = 0; j < kc; j++) bp[j * NR + q] = 0.0;
      }
    }
  } else {
    for (int j = 0; j < kc; j++) {
      const double *row = b + j * g->b_sj;
      int q = 0;
      for (; q < nr; q++) bp[j * NR + q] = row[q * g->b_sk];
      for (; q < NR; q++) bp[j * NR + q] = 0.0;
    }
  }
}

// One register tile: rows i..i+mr-1, columns k..k+nr-1 of the output, summed
// over j0..j0+kc-1 on top of the partial sums in the output when j0 > 0.
inline void tile(const mm_args *g, int i, int mr, int k, int nr, int j0,
                 int kc, const double *ap, const double *bp) {
  int load = j0 > 0, last = j0 + kc == g->K;
  double *c = g->C + i * g->c_si + k * g->c_sk;
  if (!g->tri && g->c_si == 1 && mr == MR && nr == NR) {
    g->kern(kc, ap, bp, c, g->c_sk, load);
    return;
  }
  // Edge, strided or triangular tile: through a local tile; only the entries
  // that are the caller's (in range, and k >= i for the symmetric fill) are
  // read and written.
  alignas(32) double t[MR * NR];
  for (int q = 0; q < NR; q++)
    for (int r = 0; r < MR; r++) {
      int mine = r < mr && q < nr && (!g->tri || k + q >= i + r);
      t[r + q * MR] = load && mine ? c[r * g->c_si + q * g->c_sk] : 0.0;
    }
  g->kern(kc, ap, bp, t, MR, load);
  for (int q = 0; q < nr; q++)
    for (int r = 0; r < mr; r++) {
      if (g->tri && k + q < i + r) continue;
      c[r * g->c_si + q * g->c_sk] = t[r + q * MR];
      if (last && g->C2 != NULL)
        g->C2[(i + r) * g->c2_si + (k + q) * g->c2_sk] = t[r + q * MR];
    }
}

// One chunk, by thread tau. The thread packs the A and B it needs itself:
// no thread waits for another inside the region, so one that shares its
// core with another process delays only the chunks it holds.
void mm_chunk(const mm_args *g, int c, int tau) {
  int i0 = (c % g->rchunks) * g->rg, k0 = (c / g->rchunks) * g->nc;
  int i1 = i0 + g->rg < g->M ? i0 + g->rg : g->M;
  int k1 = k0 + g->nc < g->N ? k0 + g->nc : g->N;
  if (g->tri && k1 <= i0) return;  // all below the diagonal
  if (!g->blocked) { mm_plain(g, i0, i1, k0, k1); return; }
  double *ap = g->buf + (ptrdiff_t) tau * g->stride;
  double *bp = ap + (ptrdiff_t) g->mc * g->kc;
  // symmetric fill: the columns from the first tile that reaches k >= i0
  int klo = g->tri && i0 > k0 ? k0 + (i0 - k0) / NR * NR : k0;
  // the partial sums of the chunk wait in the output between the blocks
  for (int j0 = 0; j0 < g->K; j0 += g->kc) {
    int kc = g->K - j0 < g->kc ? g->K - j0 : g->kc;
    // a kc x nc block of B, packed once for all row blocks of the chunk
    for (int k = klo; k < k1; k += NR)
      pack_B(g, k, k1 - k < NR ? k1 - k : NR, j0, kc, bp + (ptrdiff_t) (k - k0) * kc);
    for (int r = i0; r < i1; r += g->mc) {
      int mc = i1 - r < g->mc ? i1 - r : g->mc;
      if (g->tri && k1 <= r) break;  // this and all further rows: below
      pack_A(g, r, mc, j0, kc, ap);
      for (int k = klo; k < k1; k += NR) {
        int nr = k1 - k < NR ? k1 - k : NR;
        for (int r0 = 0; r0 < mc; r0 += MR) {
          int i = r + r0, mr = mc - r0 < MR ? mc - r0 : MR;
          if (g->tri && k + nr - 1 < i) continue;
          tile(g, i, mr, k, nr, j0, kc, ap + (ptrdiff_t) r0 * kc,
               bp + (ptrdiff_t) (k - k0) * kc);
        }
      }
    }
  }
}

inline int ceil_div(int a, int b) { return (a + b - 1) / b; }

// Cuts the output into chunks for a team of `threads`. One thread takes all
// rows at once, up to NC columns at a time, so that each packed block of B
// serves every row. A team gets about four chunks a thread: rows in blocks
// of at most MC first, then columns (at least four tiles wide), then rows
// again (at least two panels high).
void mm_chunks(mm_args *g, int threads) {
  int M = g->M > 0 ? g->M : 1, N = g->N > 0 ? g->N : 1;
  int slices = ceil_div(N, NR);
  if (threads <= 1) {
    g->rg = M;
    g->mc = M < MC ? ceil_div(M, MR) * MR : MC;
  } else {
    int target = 4 * threads;
    int rch = ceil_div(M, MC), cch = 1;
    if (rch < target) {
      cch = ceil_div(target, rch);
      int maxc = slices / 4 > 1 ? slices / 4 : 1;
      if (cch > maxc) cch = maxc;
      if (rch * cch < target) {
        int maxr = ceil_div(M, 2 * MR);
        rch = ceil_div(target, cch);
        if (rch > maxr) rch = maxr;
      }
    }
    g->rg = g->mc = ceil_div(ceil_div(M, rch), MR) * MR;
    slices = ceil_div(slices, cch);
  }
  g->nc = slices * NR;
  if (g->nc > NC) g->nc = NC / NR * NR;
  g->rchunks = ceil_div(M, g->rg);
  g->chunks = g->M > 0 && g->N > 0 ? g->rchunks * ceil_div(N, g->nc) : 0;
}

// Fills in the chunks, the block sizes and the scratch of a product run by
// a team of `threads`; returns the scratch to free (null: none, plain
// loops).
double *mm_prepare(mm_args *g, int threads) {
  g->blocked = 0;
  g->kern = kernel_of(kernel_in_force);
  mm_chunks(g, threads);
  if (g->M <= 0 || g->N <= 0 || g->K <= 0) return NULL;
  if ((double) g->M * g->N * g->K < 4096.0) return NULL;
  g->kc = g->K < KC ? g->K : KC;
  // Each thread's A block starts 64-byte aligned, and so does every panel
  // in it (MR * kc doubles); the aligned loads of the kernels rely on it.
  g->stride = ((ptrdiff_t) (g->mc + g->nc) * g->kc + 7) / 8 * 8;
  size_t total = (size_t) threads * g->stride + 8;
  double *mem = (double *) malloc(total * sizeof(double));
  if (mem == NULL) return NULL;  // the plain loops need no scratch
  g->buf = (double *) (((uintptr_t) mem + 63) & ~(uintptr_t) 63);
  g->blocked = 1;
  return mem;
}

// The product with at most `wanted` threads, fewer when the work is small.
// Chunks and scratch are laid out before the region for the team asked for
// (the runtime may grant fewer, one when nested: the chunks still cover the
// output), so that no thread waits at a barrier for one that has not started.
void mm_run(mm_args *g, int wanted) {
  double work = (double) g->M * g->N * (g->K > 0 ? g->K : 1);
  int threads = g->M > 0 && g->N > 0 ? kl_threads_for(wanted, work, KL_GRAIN) : 1;
  double *scratch = mm_prepare(g, threads);
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
  {
    int tau = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
    for (int c = 0; c < g->chunks; c++) mm_chunk(g, c, tau);
  }
#else
  for (int c = 0; c < g->chunks; c++) mm_chunk(g, c, 0);
#endif
  free(scratch);
}

mm_args mm_setup(const double *A, ptrdiff_t a_si, ptrdiff_t a_sj,
                 const double *B, ptrdiff_t b_sj, ptrdiff_t b_sk, double *C,
                 ptrdiff_t c_si, ptrdiff_t c_sk, int M, int N, int K) {
  mm_args g;
  memset(&g, 0, sizeof g);
  g.A = A; g.a_si = a_si; g.a_sj = a_sj;
  g.B = B; g.b_sj = b_sj; g.b_sk = b_sk;
  g.C = C; g.c_si = c_si; g.c_sk = c_sk;
  g.M = M; g.N = N; g.K = K;
  return g;
}

}  // namespace

// Selects the micro-kernel of the fast products: 0 portable, 1 SSE2, 2 AVX2
// (where the processor has it), anything else the best one; returns the one
// in force. For tests and benchmarks, on R's thread only.
int kl_mm_kernel(int which) {
  int best = best_kernel();
  kernel_in_force = which >= 0 && which <= best ? which : best;
  return kernel_in_force;
}

// ---- cross-product and sandwich products ------------------------------------

void AtA(double *A, int nrow, int ncol, double *C) {
  scalarX_fct sp = Ext_scalarX;
  double work = (double) nrow * ncol * (ncol + 1) / 2;
  int threads = ncol > KL_SMALL ? kl_threads_for(CORES, work, KL_GRAIN) : 1;
#ifdef _OPENMP
  // Column i carries ncol - i products: handed out in chunks of 20.
#pragma omp parallel for num_threads(threads) schedule(dynamic, 20)
#else
  (void) threads;
#endif
  for (int i = 0; i < ncol; i++) {
    double *Ai = A + (ptrdiff_t) i * nrow;
    for (int j = i; j < ncol; j++) {
      double v = sp(Ai, A + (ptrdiff_t) j * nrow, nrow, 6);
      C[i + (ptrdiff_t) j * ncol] = v;
      C[j + (ptrdiff_t) i * ncol] = v;
    }
  }
}

double XkCXtl(double *X, double *C, int nrow, int dim, int k, int l) {
  int threads = kl_threads_for(CORES, (double) dim * dim, KL_GRAIN);
  return reduce_sum(threads, dim, [=](int t) {
    const double *Ct = C + (ptrdiff_t) t * dim;
    double s = 0.0;
    for (int m = 0; m < dim; m++) {
      double p = X[k + (ptrdiff_t) m * nrow] * Ct[m];
      s += p;
    }
    return s * X[l + (ptrdiff_t) t * nrow];
  });
}

void XCXt(double *X, double *C, double *V, int nrow, int dim) {
  if (nrow <= 0) return;
  mm_args g;
  if (dim <= 0) {  // empty sums: V is all zeros, no temporary needed
    g = mm_setup(X, 1, nrow, X, nrow, 1, V, 1, nrow, nrow, nrow, 0);
    g.tri = 1; g.C2 = V; g.c2_si = nrow; g.c2_sk = 1;
    mm_run(&g, CORES);
    return;
  }
  // Counted in 64 bits: nrow * dim may exceed the int range.
  uint64_t count = (uint64_t) nrow * (uint64_t) dim;
  double *T = count > (uint64_t) PTRDIFF_MAX / sizeof(double)
                  ? NULL : (double *) malloc((size_t) count * sizeof(double));
  if (T == NULL) Rf_error("%s", XCXT_ALLOC_ERROR);
  // T = X C
  g = mm_setup(X, 1, nrow, C, 1, dim, T, 1, nrow, nrow, dim, dim);
  mm_run(&g, CORES);
  // V(r, s) = V(s, r) = sum over m of T(r, m) X(s, m), for s >= r
  g = mm_setup(T, 1, nrow, X, nrow, 1, V, 1, nrow, nrow, nrow, dim);
  g.tri = 1; g.C2 = V; g.c2_si = nrow; g.c2_sk = 1;
  mm_run(&g, CORES);
  free(T);
}

// ---- forms of a symmetric matrix stored as its upper triangle --------------
// s_i = sum over j of x[j] S(j, i): the column of U down to the diagonal, then
// the rest of row i.

static inline double upper_col(const double *x, const double *U, int n, int i,
                               double s) {
  const double *Ui = U + (ptrdiff_t) i * n;
  for (int j = 0; j <= i; j++) {
    double p = x[j] * Ui[j];
    s += p;
  }
  for (int j = i + 1; j < n; j++) {
    double p = x[j] * U[i + (ptrdiff_t) j * n];
    s += p;
  }
  return s;
}

static inline int upper_threads(int n) {
  return kl_threads_for(CORES, (double) n * n, KL_GRAIN);
}

double xUy(double *x, double *U, double *y, int n) {
  int threads = n > KL_SMALL ? upper_threads(n) : 1;
  return reduce_sum(threads, n, [=](int i) { return upper_col(x, U, n, i, 0.0) * y[i]; });
}

double xUxz(double *x, double *U, int n, double *z) {
  return reduce_sum(upper_threads(n), n, [=](int i) {
    double s = upper_col(x, U, n, i, 0.0);
    if (z != NULL) z[i] = s;
    return s * x[i];
  });
}

double xUx(double *x, double *U, int n) { return xUxz(x, U, n, NULL); }

double x_UxPz(double *x, double *U, double *z, int n) {
  return reduce_sum(upper_threads(n), n,
                    [=](int i) { return x[i] * upper_col(x, U, n, i, z[i]); });
}

// ---- general products --------------------------------------------------------

void matmult(double *A, double *B, double *C, int a, int b, int c) {
  mm_args g = mm_setup(A, 1, a, B, 1, b, C, 1, a, a, c, b);
  mm_run(&g, CORES);
}

void Xmatmult(double *A, double *B, double *C, int a, int b, int c) {
  matmult(A, B, C, a, b, c);
}

void matmulttransposed(double *A, double *B, double *C, int a, int b, int c) {
  scalarX_fct sp = Ext_scalarX;
  int threads = kl_threads_for(CORES, (double) a * b * c, KL_GRAIN);
  int chunk = dyn_chunk(b, threads);
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, chunk)
#endif
  for (int i = 0; i < b; i++) {
    double *Ai = A + (ptrdiff_t) i * a;
    for (int k = 0; k < c; k++)
      C[i + (ptrdiff_t) k * b] = sp(Ai, B + (ptrdiff_t) k * a, a, 6);
  }
  (void) chunk;
}

void Xmatmulttransposed(double *A, double *B, double *C, int a, int b, int c) {
  mm_args g = mm_setup(A, a, 1, B, 1, a, C, 1, b, b, c, a);
  mm_run(&g, CORES);
}

void matmult_2ndtransp(double *A, double *B, double *C, int a, int b, int c) {
  // a*b*c in 64 bits: the int product overflows from about 1290^3 on.
  int64_t work = (int64_t) a * b * c;
  mm_args g = mm_setup(A, 1, a, B, c, 1, C, 1, a, a, c, b);
  mm_run(&g, work > 1000 ? CORES : 1);
}

void matmult_tt(double *A, double *B, double *C, int a, int b, int c) {
  mm_args g = mm_setup(A, 1, b, B, 1, a, C, c, 1, b, c, a);
  mm_run(&g, CORES);
}

double *matrixmult(double *A, double *B, int a, int b, int c) {
  // Counted in 64 bits, and no larger than an object may be; an empty
  // product still gets a valid pointer.
  uint64_t count = a > 0 && c > 0 ? (uint64_t) a * (uint64_t) c : 0;
  if (count > (uint64_t) PTRDIFF_MAX / sizeof(double)) return NULL;
  double *C = (double *) malloc((count > 0 ? (size_t) count : 1) * sizeof(double));
  if (C == NULL) return NULL;
  matmult(A, B, C, a, b, c);
  return C;
}
