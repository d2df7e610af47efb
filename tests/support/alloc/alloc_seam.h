/*
 * An allocation-counting seam for a test executable, in two builds:
 * alloc_seam.cpp replaces malloc, calloc, realloc, strdup, strndup and free
 * for the program and every shared library it loads (not beside a
 * sanitizer's allocator); alloc_wrap_seam.cpp sees only the calls of the
 * objects linked with --wrap (the device functions, say), so the rest of the
 * program allocates unseen.
 *
 * Between alloc_seam_begin and alloc_seam_end every allocation is counted
 * and every block it returns is remembered until it is freed, so the end
 * tells how many blocks of the window are still outstanding.  With fail_at
 * N > 0 the Nth allocation of the window fails (null, errno ENOMEM) and
 * every other one succeeds.  Outside a window nothing is counted or failed.
 *
 * A watch searches every block freed through the seam (and every block a
 * realloc moves away from) for the watched bytes before the heap gets it
 * back, whether or not a window is open: a key, say, that every path must
 * have wiped before it frees.
 *
 * Both seams fill the bytes past the size a block was asked for (up to
 * what the heap made of it) with a non-zero pattern, so that reading past
 * the end of a block does not pass on a zero the heap happened to leave
 * there.  The wrap seam also knows each block's asked size
 * (alloc_seam_size).
 *
 * alloc_seam_pause/resume bracket work of the test's own (a scripted netlink
 * peer recording a request, say) that must neither be counted nor failed.
 */
#ifndef TESTS_SUPPORT_ALLOC_SEAM_H
#define TESTS_SUPPORT_ALLOC_SEAM_H

#include <cstddef>

struct alloc_window {
	long allocations; /* allocation calls made in the window */
	long outstanding; /* blocks allocated in the window and not freed */
	bool injected;    /* the fail_at-th allocation happened and was failed */
};

void alloc_seam_begin(long fail_at);
alloc_window alloc_seam_end();
/* The figures of the open window so far, or of the last one once it ended. */
alloc_window alloc_seam_now();
void alloc_seam_pause();
void alloc_seam_resume();
/* The size a live block was asked for; 0 for a block the seam did not
 * hand out.  Wrap seam only. */
size_t alloc_seam_size(const void *block);

/* Adds bytes to watch for (up to four sets at once; the bytes must stay
 * where they are until alloc_seam_unwatch, which ends the watch). */
void alloc_seam_watch(const void *bytes, size_t len);
void alloc_seam_unwatch();
/* Freed blocks that held watched bytes since the watch began. */
long alloc_seam_watch_hits();

/* Calls op(fail_at) for fail_at = 1, 2, ... until a run makes fewer than
 * fail_at allocations, so that each allocation op makes fails once.  For
 * each run check(fail_at, verdict of op, window) is called outside the
 * window, where the test may allocate freely.  Returns the number of
 * allocations of the last, undisturbed run. */
template <class Op, class Check>
long alloc_fail_each(Op op, Check check, long limit = 100000)
{
	for (long n = 1; n <= limit; ++n) {
		alloc_seam_begin(n);
		auto verdict = op(n);
		alloc_window w = alloc_seam_end();
		check(n, verdict, w);
		if (!w.injected)
			return w.allocations;
	}
	return -1;
}

#endif
