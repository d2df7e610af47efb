/*
 * The counting both allocation seams share (alloc_seam.cpp and
 * alloc_wrap_seam.cpp): whether a window is open and not paused, how many
 * allocation calls it has seen, and the one chosen to fail.  It allocates
 * nothing, so it may sit inside an allocator.
 */
#ifndef TESTS_SUPPORT_ALLOC_SEAM_COUNTER_H
#define TESTS_SUPPORT_ALLOC_SEAM_COUNTER_H

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <malloc.h>

struct seam_counter {
	bool open;
	int paused;
	long fail_at;
	long calls;
	bool injected;

	void begin(long n) { *this = seam_counter{true, 0, n, 0, false}; }

	bool counting() const { return open && paused == 0; }

	/* One allocation call: true, with errno ENOMEM, when it is the
	 * window's chosen one. */
	bool next_fails()
	{
		if (!counting() || ++calls != fail_at)
			return false;
		injected = true;
		errno = ENOMEM;
		return true;
	}
};

/* What the seams put in the bytes glibc adds past the size a block was
 * asked for, so that a read past a block finds no zero there. */
constexpr unsigned char seam_slack_byte = 0xa5;

inline void *seam_fill_slack(void *block, size_t size)
{
	if (block) {
		const size_t usable = malloc_usable_size(block);
		if (usable > size)
			memset(static_cast<char *>(block) + size, seam_slack_byte, usable - size);
	}
	return block;
}

/* The watched byte strings of alloc_seam_watch and the freed blocks found
 * holding one.  A block is searched up to its usable size. */
struct seam_watch {
	struct pattern {
		const void *bytes;
		size_t len;
	};
	pattern patterns[4];
	int count;
	long hits;

	void add(const void *bytes, size_t len)
	{
		if (count < 4)
			patterns[count++] = pattern{bytes, len};
	}

	void clear() { *this = seam_watch{}; }

	bool holds(const void *block) const
	{
		if (!block || count == 0)
			return false;
		const size_t size = malloc_usable_size(const_cast<void *>(block));
		for (int i = 0; i < count; ++i)
			if (memmem(block, size, patterns[i].bytes, patterns[i].len))
				return true;
		return false;
	}

	/* A block about to go back to the heap. */
	void freeing(const void *block)
	{
		if (holds(block))
			++hits;
	}
};

/* The program's one window and watch list, held by alloc_seam_state.cpp
 * with the calls both seams answer alike; each seam counts and watches
 * through them. */
extern seam_counter alloc_seam_window;
extern seam_watch alloc_seam_watched;

#endif
