/*
 * What both allocation seams share beyond their counting: the window and
 * the watch list themselves, and the calls that only set or read them.
 * Linked beside alloc_seam.cpp or alloc_wrap_seam.cpp.
 */
#include "alloc_seam.h"
#include "alloc_seam_counter.h"

seam_counter alloc_seam_window;
seam_watch alloc_seam_watched;

void alloc_seam_pause()
{
	++alloc_seam_window.paused;
}

void alloc_seam_resume()
{
	--alloc_seam_window.paused;
}

void alloc_seam_watch(const void *bytes, size_t len)
{
	alloc_seam_watched.add(bytes, len);
}

void alloc_seam_unwatch()
{
	alloc_seam_watched.clear();
}

long alloc_seam_watch_hits()
{
	return alloc_seam_watched.hits;
}
