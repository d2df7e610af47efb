/*
 * One 32-bit load from an address one byte past a word boundary, through a
 * pointer the compiler takes to be aligned.  On a CPU that traps misaligned
 * accesses, and with the kernel told not to mend them, it dies of SIGBUS:
 * the cross tier runs it to show that a misaligned access in the module
 * would fail a test rather than pass slowly.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
	static unsigned char buf[16] __attribute__((aligned(8)));
	volatile uint32_t *word;

	(void)argv;
	memset(buf, 1, sizeof buf);
	/* argc keeps the offset out of the compiler's reach. */
	word = (volatile uint32_t *)(void *)(buf + argc);
	printf("misaligned load: %08x\n", (unsigned)*word);
	return 0;
}
