/*
 * One call at a time on the tunnel's configuration.  The daemon, the cloud
 * client and the router's own tools may call methods at the same moment;
 * every method that changes the store holds a turn for its whole call, so
 * that its packages are read, changed and committed as one step and the
 * next caller sees either all of it or none.  The turn is an flock on the
 * configuration directory: the kernel drops it when the holder's descriptor
 * goes, so a caller killed in the middle never holds up the next one, and
 * two threads of one daemon wait for each other as two processes do.
 *
 * A method that calls another runs the other's body inside its own turn:
 * taking the lock again on a second descriptor would wait for itself.
 */
#ifndef S2S_METHOD_TURN_H
#define S2S_METHOD_TURN_H

#include <jansson.h>

/* A turn held: the locked directory's descriptor, or -1 on a router without
 * the directory, which has no store to guard. */
struct method_turn {
	int fd;
};

/* Waits for the turn and takes it. */
method_turn turn_take();
/* Ends the turn. */
void turn_give(method_turn turn);

/* A method's body: what it does once it holds the turn. */
using method_body = int(json_t *request, json_t *response);
/* Runs body holding the turn for the whole of it; gives its result. */
int run_in_turn(method_body *body, json_t *request, json_t *response);

/* The bodies of the methods that other methods call, for a caller that
 * already holds the turn. */
int start_wg_in_turn(json_t *request, json_t *response);
int stop_wg_in_turn(json_t *request, json_t *response);
int set_lan_ip_in_turn(const char *address);

#endif
