/*
 * The store lock: one call at a time on the tunnel's configuration.  The
 * daemon, the cloud client and the router's own tools may call methods at
 * the same moment; every method that changes the store holds the lock for
 * its whole call, so that its packages are read, changed and committed as
 * one step and the next caller sees either all of it or none.
 *
 * The lock is an flock on a file that only root can open, in a directory
 * that only root can write (/tmp/s2s, run_dir.h: made by whoever comes
 * first, the init script at boot or else the first call, and checked
 * before each use): a service running as another user cannot take it and hold every
 * method up.  The kernel drops it when the holder's descriptor goes, so a
 * caller killed in the middle never holds up the next one, and two threads
 * of one daemon wait for each other as two processes do.  The wait is
 * bounded: a call that cannot have the lock within a few seconds is
 * answered with err_busy rather than hanging the daemon.
 *
 * A method that calls another runs the other's body inside its own lock:
 * taking it again on a second descriptor would wait for itself.
 */
#ifndef S2S_STORE_LOCK_H
#define S2S_STORE_LOCK_H

#include <jansson.h>

/* The lock held: the lock file's descriptor, or -1 when it is not held. */
struct store_lock_held {
	int fd;
};

/* Waits a bounded time for the lock and takes it; fd is -1 when the lock
 * could not be had (held elsewhere all that time, or its directory or file
 * is not root's own). */
store_lock_held store_lock();
/* Lets the lock go; one not held is no matter. */
void store_unlock(store_lock_held held);

/* A method's body: what it does once it holds the lock. */
using method_body = int(json_t *request, json_t *response);
/* Runs body holding the lock for the whole of it and gives its result; when
 * the lock cannot be had, answers err_busy without running body. */
int run_locked(method_body *body, json_t *request, json_t *response);

#endif
