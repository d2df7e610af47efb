// The counting both allocation seams share (alloc_seam.cpp and
// alloc_wrap_seam.cpp): whether a window is open and not paused, how many
// allocation calls it has seen, and the one chosen to fail.  It allocates
// nothing, so it may sit inside an allocator.
#ifndef TESTS_HARDENING_ALLOC_SEAM_COUNTER_H
#define TESTS_HARDENING_ALLOC_SEAM_COUNTER_H

#include <cerrno>

struct seam_counter {
	bool open;
	int paused;
	long fail_at;
	long calls;
	bool injected;

	void begin(long n) { *this = seam_counter{true, 0, n, 0, false}; }

	bool counting() const { return open && paused == 0; }

	// One allocation call: true, with errno ENOMEM, when it is the
	// window's chosen one.
	bool next_fails()
	{
		if (!counting() || ++calls != fail_at)
			return false;
		injected = true;
		errno = ENOMEM;
		return true;
	}
};

#endif
