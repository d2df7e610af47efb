/*
 * First process of a lab site's pid namespace.  A router's init reaps the
 * services that detach from their parents (the echo server, the delayed
 * commands); without it they would linger as zombies that pgrep still sees.
 * SIGTERM ends the site.
 */
#include <csignal>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

int main()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	for (;;) {
		int sig = 0;
		if (sigwait(&set, &sig) != 0)
			continue;
		if (sig == SIGTERM || sig == SIGINT)
			return 0;
		while (waitpid(-1, nullptr, WNOHANG) > 0) {
		}
	}
}
