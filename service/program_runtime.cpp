/*
 * What the service's programs take of the C++ runtime, built without
 * exceptions: memory for the containers, and the hooks the standard library
 * calls where it would throw.  With these the programs link by the C driver
 * and need no libstdc++ or libgcc_s on the router.  A program built without
 * exceptions cannot carry on past a failed allocation or a length error, so
 * each ends the program with one line on standard error and status 1 (a
 * failure, as the service script reads it).  _exit, not abort: a core file
 * could hold the tunnel's keys.
 */
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <new>
#include <unistd.h>

namespace {

[[noreturn]] void give_up(const char *why)
{
	std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why);
	_exit(1);
}

} // namespace

void *operator new(std::size_t size)
{
	void *p = std::malloc(size ? size : 1);
	if (!p)
		give_up("out of memory");
	return p;
}

void *operator new[](std::size_t size)
{
	return operator new(size);
}

/* A replacement serves the whole program, the libraries it loads
 * included: a library's new (std::nothrow) comes here too, and gets a null
 * pointer, not the end of the program, when memory runs out. */
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
	return std::malloc(size ? size : 1);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
	return std::malloc(size ? size : 1);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
	std::free(p);
}

void operator delete(void *p) noexcept
{
	std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
	std::free(p);
}

void operator delete[](void *p) noexcept
{
	std::free(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
	std::free(p);
}

namespace std {

void __throw_bad_alloc()
{
	give_up("out of memory");
}

void __throw_bad_array_new_length()
{
	give_up("out of memory");
}

void __throw_length_error(const char *what)
{
	give_up(what);
}

void __throw_logic_error(const char *what)
{
	give_up(what);
}

void __throw_out_of_range(const char *what)
{
	give_up(what);
}

void __throw_out_of_range_fmt(const char *what, ...)
{
	give_up(what);
}

void __throw_invalid_argument(const char *what)
{
	give_up(what);
}

} // namespace std
