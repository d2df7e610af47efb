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
 * before each use): a service running as another user cannot take it and
 * hold every method up.  The kernel drops it when the holder's descriptor
 * goes, so a caller killed in the middle never holds up the next one, and
 * two threads of one daemon wait for each other as two processes do.
 *
 * The store has a lock of its own per package, the package file's flock,
 * and waits for it without a limit; anyone who can read the file can take
 * it.  So once the lock is held, each package file the method may open or
 * commit is tried too: a non-blocking exclusive flock, let go at once.
 * The wait for both is bounded: a call that cannot have them within a few
 * seconds is answered with err_busy rather than hanging the daemon.  What
 * remains is the moment between that try and the store's own flock: a
 * holder that takes the file's flock just then holds the method up for
 * as long as it keeps it, as it would any reader or writer of the package
 * on a router.
 *
 * A method that calls another runs the other's body inside its own lock:
 * taking it again on a second descriptor would wait for itself.
 */
#ifndef S2S_STORE_LOCK_H
#define S2S_STORE_LOCK_H

#include <jansson.h>

#include <span>

/* The lock held: the lock file's descriptor, or -1 when it is not held. */
struct store_lock_held {
	int fd;
};

/* Waits a bounded time for the lock and takes it, and for the files of
 * packages (names of /etc/config) to be free of anyone else's flock; fd
 * is -1 when the lock could not be had (held elsewhere all that time, or
 * its directory or file is not root's own) or a package file stayed
 * locked. */
store_lock_held store_lock(std::span<const char *const> packages);
/* Lets the lock go; one not held is no matter. */
void store_unlock(store_lock_held held);

/* A method's body: what it does once it holds the lock. */
using method_body = int(json_t *request, json_t *response);
/* Runs body holding the lock for the whole of it and gives its result; when
 * the lock cannot be had or one of packages (those the body and the bodies
 * it calls may open or commit) stays locked, answers err_busy without
 * running body. */
int run_locked(method_body *body, json_t *request, json_t *response, std::span<const char *const> packages);

#endif
