# The router's service manager, stood in for the calls a USE_PROCD service
# script makes (sourced by rc.common): its daemons run as instances, each
# under a small supervisor (procd-instance) that restarts it when it ends
# if asked to, and stops it on demand.  The manager's records live in
# /tmp/procd, which the boot makes root's own (mode 0700): one directory per
# service, one per instance in it, holding the supervisor's pid (pid), the
# daemon's (child) and what it was started with (spec).
#
#   procd_open_service NAME [SCRIPT]    begins the set of instances
#   procd_open_instance [NAME]          one instance (default instanceN)
#   procd_set_param command ARG...      what it runs
#   procd_append_param command ARG...
#   procd_set_param respawn [THRESHOLD [TIMEOUT [RETRY]]]
#                                       run again when it ends (defaults
#                                       3600 5 5: ended within THRESHOLD s
#                                       RETRY times running, it stays down)
#   procd_set_param stderr 1 | stdout 1 what it writes goes to the log
#   procd_close_instance                declared: started unless it runs
#                                       already as declared
#   procd_add_reload_trigger PACKAGE... a change of the package reloads the
#                                       service (recorded in triggers)
#   procd_close_service                 instances no longer declared stop
#   procd_kill NAME [INSTANCE]          stops them
#   procd_send_signal NAME [INSTANCE] [SIGNAL]
#   procd_running NAME [INSTANCE]       0 when one runs
# Other parameters a router's manager takes are accepted and not acted on.
# Unlike the router's procd, which is the first process and keeps all this
# in its memory, each instance here has a supervisor process of its own,
# and the reload triggers are only recorded: nothing in the lab sends the
# configuration-change events that would run them (the router's
# reload_config after a commit).
procd_dir=/tmp/procd

# Checked once a run of the script: only root could change it after.
procd_dir_ok() {
	[ -z "${procd_dir_checked:-}" ] || return 0
	if [ -d "$procd_dir" ] && [ ! -L "$procd_dir" ] &&
		[ "$(stat -c '%u %a' "$procd_dir" 2>/dev/null)" = "$(id -u) 700" ]; then
		procd_dir_checked=yes
		return 0
	fi
	logger -t procd "$procd_dir is not root's own directory; no instance is run"
	return 1
}

# The first line of a record file, or nothing.
procd_record() { read -r procd_line 2>/dev/null <"$1" && printf '%s\n' "$procd_line"; }

# A word as the shell reads it back, quoted.
procd_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

procd_open_service() {
	procd_service=$1
	procd_declared=" "
	procd_triggers=""
	procd_count=0
}

procd_open_instance() {
	procd_count=$((procd_count + 1))
	procd_instance=${1:-instance$procd_count}
	procd_command=""
	procd_respawn=""
	procd_log=0
}

procd_append_param() {
	param=$1
	shift
	case "$param" in
	command)
		for arg in "$@"; do procd_command="$procd_command $(procd_quote "$arg")"; done ;;
	respawn) procd_respawn="${1:-3600} ${2:-5} ${3:-5}" ;;
	stderr | stdout) [ "${1:-0}" != 1 ] || procd_log=1 ;;
	esac
}

procd_set_param() {
	[ "$1" != command ] || procd_command=""
	procd_append_param "$@"
}

# 0 when pid is a live process (not one that ended and waits to be reaped).
procd_alive() {
	[ -n "$1" ] && read -r procd_stat 2>/dev/null <"/proc/$1/stat" || return 1
	case "$procd_stat" in *") Z "*) return 1 ;; esac
}

procd_supervisor() { procd_record "$1/pid"; }

# Stops the instance whose records are in DIR: TERM to its supervisor,
# which passes it on to the daemon; what still runs five seconds later is
# killed.
procd_stop_instance() {
	pid=$(procd_supervisor "$1")
	if procd_alive "$pid"; then
		kill -TERM "$pid" 2>/dev/null
		n=0
		while procd_alive "$pid" && [ $n -lt 250 ]; do
			usleep 20000
			n=$((n + 1))
		done
		! procd_alive "$pid" || kill -KILL "$pid" 2>/dev/null
	fi
	child=$(procd_record "$1/child")
	! procd_alive "$child" || kill -KILL "$child" 2>/dev/null
	rm -rf "$1"
}

procd_close_instance() {
	procd_dir_ok || return 1
	[ -n "$procd_command" ] || { logger -t procd "$procd_service.$procd_instance: no command"; return 1; }
	dir="$procd_dir/$procd_service/$procd_instance"
	spec="$procd_command|$procd_respawn|$procd_log"
	procd_declared="$procd_declared$procd_instance "
	if procd_alive "$(procd_supervisor "$dir")" && [ "$(procd_record "$dir/spec")" = "$spec" ]; then
		return 0
	fi
	procd_stop_instance "$dir"
	mkdir -p "$dir" || return 1
	printf '%s\n' "$spec" >"$dir/spec"
	eval "set -- $procd_command"
	# A daemon outlives the script that starts it: none of the script's
	# descriptors (its locks among them) go with it.
	setsid /usr/share/lab/procd-instance "$dir" "$procd_respawn" "$procd_log" "${1##*/}" "$@" \
		</dev/null >/dev/null 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
	echo $! >"$dir/pid"
}

procd_add_reload_trigger() {
	for package in "$@"; do procd_triggers="${procd_triggers}config.change $package
"; done
}

procd_close_service() {
	type service_triggers >/dev/null 2>&1 && service_triggers
	procd_dir_ok || return 1
	[ -d "$procd_dir/$procd_service" ] || mkdir -p "$procd_dir/$procd_service"
	printf '%s' "$procd_triggers" >"$procd_dir/$procd_service/triggers"
	for dir in "$procd_dir/$procd_service"/*/; do
		[ -d "$dir" ] || continue
		dir=${dir%/}
		case "$procd_declared" in *" ${dir##*/} "*) ;; *) procd_stop_instance "$dir" ;; esac
	done
}

# The instance directories of NAME [INSTANCE], one a line.
procd_instances() {
	for dir in "$procd_dir/$1"/*/; do
		[ -d "$dir" ] || continue
		dir=${dir%/}
		[ -z "${2:-}" ] || [ "$2" = "*" ] || [ "${dir##*/}" = "$2" ] || continue
		printf '%s\n' "$dir"
	done
}

procd_kill() {
	procd_dir_ok || return 1
	for dir in $(procd_instances "$1" "${2:-}"); do procd_stop_instance "$dir"; done
}

procd_send_signal() {
	procd_dir_ok || return 1
	for dir in $(procd_instances "$1" "${2:-}"); do
		child=$(procd_record "$dir/child")
		! procd_alive "$child" || kill -s "${3:-HUP}" "$child"
	done
	return 0
}

procd_running() {
	for dir in $(procd_instances "$1" "${2:-}"); do
		procd_alive "$(procd_supervisor "$dir")" && return 0
	done
	return 1
}
