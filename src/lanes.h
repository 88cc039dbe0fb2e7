// Lanes: W doubles handled by one vector instruction (a GCC/Clang vector
// extension), for the kernels that run the same scalar arithmetic on many
// independent items (draws, mixture components).  Each lane carries out the
// scalar arithmetic of its own item in the same order of operations, without
// floating-point contraction, so every width gives the same bits; the width
// only sets the speed.
//
// The kernels are templates over the width, instantiated inside functions
// compiled for the instruction set that width needs (target attributes), and
// the widest one the CPU supports, but no wider than the items present, is
// chosen at run time.  The R option
// "quorvial.lane_width" caps the width, so that the tests can run every path
// the machine has and compare them.
#ifndef QUORVIAL_LANES_H
#define QUORVIAL_LANES_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// 4 and 8 lanes (AVX2, AVX-512) exist only where GCC/Clang can compile them
// for x86 with run-time dispatch.  Windows is left out: its compilers do not
// keep the stack aligned for 32- and 64-byte vectors.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#define QUORVIAL_WIDE_LANES 1
#else
#define QUORVIAL_WIDE_LANES 0
#endif

// No contraction of a * b + c into a fused multiply-add (which rounds once
// instead of twice) in the code that includes this header: the AVX2 and
// AVX-512 paths have FMA instructions and the 2-lane path may not, and all
// must round alike.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// The lane kernels are inlined into the target-specific function that
// instantiates them, so that they are compiled for its instruction set.
#define QUORVIAL_LANE_INLINE inline __attribute__((always_inline))

namespace quorvial {

template <int W>
struct lane_types {
  typedef double value __attribute__((vector_size(W * sizeof(double))));
  typedef std::int64_t bits __attribute__((vector_size(W * sizeof(double))));
  typedef std::int32_t index __attribute__((vector_size(W * sizeof(std::int32_t))));
};

template <int W>
using lane = typename lane_types<W>::value;

template <int W>
using lane_bits = typename lane_types<W>::bits;

// 32-bit integers, one per lane (table positions).
template <int W>
using lane_index = typename lane_types<W>::index;

// Lane values are set through references: a wide vector passed or returned
// by value would need the wide instruction set in the caller's ABI.
// Every lane set to `value`: the scalar is broadcast, and subtracting zero
// keeps every value, -0 and NaN included.
template <int W>
QUORVIAL_LANE_INLINE void set_all(lane<W>& v, double value) {
  v = value - lane<W>{};
}

// W consecutive doubles from memory of any alignment.
template <int W>
QUORVIAL_LANE_INLINE void load(lane<W>& v, const double* x) {
  std::memcpy(&v, x, sizeof v);
}

// Lane l set to value(l), built in registers rather than through memory
// (a vector read back right after scalar stores waits for them).
template <int W, typename F, std::size_t... L>
QUORVIAL_LANE_INLINE void set_each(lane<W>& v, F value, std::index_sequence<L...>) {
  v = lane<W>{value(L)...};
}

template <int W, typename F>
QUORVIAL_LANE_INLINE void set_each(lane<W>& v, F value) {
  set_each<W>(v, value, std::make_index_sequence<W>());
}

// Working storage of `count` lanes, aligned for the vector type (operator new
// guarantees only 16 bytes before C++17).
template <int W>
class lane_buffer {
 public:
  explicit lane_buffer(std::size_t count)
      : raw_((count + 1) * W) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw_.data());
    const std::uintptr_t align = sizeof(lane<W>);
    start_ = reinterpret_cast<lane<W>*>((address + align - 1) / align * align);
  }
  lane<W>* data() { return start_; }

 private:
  std::vector<double> raw_;
  lane<W>* start_;
};

// The widest lane count that this CPU runs (2, 4 or 8), at most the value of
// the R option "quorvial.lane_width" when that is set (down to 1).
inline int lane_width() {
  int widest = 2;
#if QUORVIAL_WIDE_LANES
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    widest = 8;
  } else if (__builtin_cpu_supports("avx2")) {
    widest = 4;
  }
#endif
  SEXP cap = Rf_GetOption1(Rf_install("quorvial.lane_width"));
  if (Rf_isNumeric(cap) && Rf_length(cap) == 1) {
    const double most = Rf_asReal(cap);
    if (most < widest) widest = most >= 4 ? 4 : most >= 2 ? 2 : 1;
  }
  return widest;
}

// The lane count for `items` independent items: the widest, but no more than
// the items present (the largest power of two not above them, 1 for a single
// item), so that working storage is never padded beyond the items.
inline int lane_width(std::size_t items) {
  int width = lane_width();
  while (width > 1 && static_cast<std::size_t>(width) > items) width /= 2;
  return width;
}

}  // namespace quorvial

// Instantiates `kernel<W>(args...)` in one function per width: the 1- and
// 2-lane ones for the baseline instruction set, the 4- and 8-lane ones for
// AVX2 and AVX-512F; `name(width, args...)` calls the one for `width`.
#if QUORVIAL_WIDE_LANES
#define QUORVIAL_LANE_DISPATCH(name, kernel, params, args)                  \
  static void name##_1 params { kernel<1> args; }                           \
  static void name##_2 params { kernel<2> args; }                           \
  __attribute__((target("avx2"))) static void name##_4 params {             \
    kernel<4> args;                                                         \
  }                                                                         \
  __attribute__((target("avx512f"))) static void name##_8 params {          \
    kernel<8> args;                                                         \
  }
#define QUORVIAL_LANE_CALL(name, width, args)                    \
  ((width) >= 8 ? name##_8 args : (width) >= 4 ? name##_4 args \
   : (width) >= 2 ? name##_2 args : name##_1 args)
#else
#define QUORVIAL_LANE_DISPATCH(name, kernel, params, args) \
  static void name##_1 params { kernel<1> args; }          \
  static void name##_2 params { kernel<2> args; }
#define QUORVIAL_LANE_CALL(name, width, args) \
  ((width) >= 2 ? name##_2 args : name##_1 args)
#endif

#endif
