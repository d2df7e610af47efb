/*
 * Which multiplication this CPU runs.  On x86-64 the widest path the CPU and
 * its operating system support is bound once, by an ifunc resolver, while
 * the library is loaded; everywhere else the plain path is the only one.
 */
#include <cstddef>
#include <cstdint>

#include "fe25519.h"
#include "x25519_paths.h"

namespace {

bool cpu_any()
{
	return true;
}

} // namespace

#if defined(S2S_FE_MUL_VECTOR)

namespace {

/* CPUID leaf 7 EBX: the instruction sets of the vector paths. */
constexpr uint32_t cpuid_avx2 = 1u << 5, cpuid_avx512f = 1u << 16;
/* XCR0: the register state the operating system saves, and so allows: SSE
 * and AVX halves, then the AVX-512 mask and upper registers. */
constexpr uint32_t xcr0_avx = 0x06, xcr0_avx512 = 0xE6;

/*
 * The resolver runs while the dynamic linker relocates the library, before
 * any constructor and before a sanitizer's runtime is ready: it and what it
 * calls are not instrumented, call nothing that could be, and touch no
 * memory but registers.
 */
#define S2S_RESOLVER_SAFE __attribute__((no_sanitize("address", "undefined")))

struct cpuid_regs {
	uint32_t eax, ebx, ecx, edx;
};

S2S_RESOLVER_SAFE __attribute__((always_inline)) inline cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf)
{
	cpuid_regs r;

	__asm__("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
	return r;
}

/* Whether the CPU has the leaf 7 features and the operating system saves the
 * XCR0 state (leaf 1 ECX bit 27 says that XGETBV may be asked). */
S2S_RESOLVER_SAFE __attribute__((always_inline)) inline bool cpu_has(uint32_t leaf7_ebx, uint32_t xcr0)
{
	uint32_t xcr0_lo, xcr0_hi;

	if (cpuid(0, 0).eax < 7 || !(cpuid(1, 0).ecx & (1u << 27)))
		return false;
	__asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
	(void)xcr0_hi;
	return (xcr0_lo & xcr0) == xcr0 && (cpuid(7, 0).ebx & leaf7_ebx) == leaf7_ebx;
}

bool cpu_avx2()
{
	return cpu_has(cpuid_avx2, xcr0_avx);
}

bool cpu_avx512()
{
	return cpu_has(cpuid_avx512f, xcr0_avx512);
}

} // namespace

const x25519_path x25519_paths[] = {
	{"plain", fe_mul_plain, cpu_any},
	{"avx2", fe_mul_avx2, cpu_avx2},
	{"avx512", fe_mul_avx512, cpu_avx512},
};

/* C linkage and external (though hidden, as everything not exported is), so
 * that the ifunc can name it. */
extern "C" S2S_RESOLVER_SAFE fe_mul_fn *fe_mul_resolve()
{
	if (cpu_has(cpuid_avx512f, xcr0_avx512))
		return fe_mul_avx512;
	if (cpu_has(cpuid_avx2, xcr0_avx))
		return fe_mul_avx2;
	return fe_mul_plain;
}

void fe_mul_for_this_cpu(fe25519 out, const fe25519 x, const fe25519 y) __attribute__((ifunc("fe_mul_resolve")));

fe_mul_fn *x25519_chosen_mul()
{
	return fe_mul_resolve();
}

#else

const x25519_path x25519_paths[] = {
	{"plain", fe_mul_plain, cpu_any},
};

fe_mul_fn *x25519_chosen_mul()
{
	return fe_mul_plain;
}

#endif

const size_t x25519_path_count = sizeof(x25519_paths) / sizeof(x25519_paths[0]);
