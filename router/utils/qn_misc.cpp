/* Board identity, error texts and small checks. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qn_internal.h"

namespace {

constexpr const char board_name_path[] = "/tmp/sysinfo/board_name";

struct err_text {
	int err;
	const char *text;
};

constexpr err_text err_texts[] = {
	{ 11, "The value is malformed." },
	{ 12, "A parameter is missing or invalid." },
	{ 13, "The request was refused as unsafe." },
	{ 35, "A required file is missing." },
	{ 36, "The configuration store cannot be opened." },
};

constexpr const char err_text_other[] = "The operation failed.";

/* Reads up to cap bytes; a short file is the usual case, not an error. */
ssize_t read_prefix(const char *path, char *buf, size_t cap)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	size_t got = 0;
	// One read may deliver less than asked, so reading goes on until the buffer is full or the
	// file ends.
	while (got < cap) {
		ssize_t n = read(fd, buf + got, cap - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			// close may overwrite errno, and the caller should see why the read failed.
			int err = errno;
			close(fd);
			errno = err;
			return -1;
		}
		if (n == 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	return (ssize_t)got;
}

} // namespace

QN_API const char *qn_get_model(void)
{
	/* Per thread, so one thread's call cannot rewrite another's answer. */
	static thread_local char model[128];
	// One byte is held back for the terminator: at most 127 bytes are read, so len can index
	// model[127] at worst.
	ssize_t len = read_prefix(board_name_path, model, sizeof model - 1);
	if (len < 0)
		return nullptr;
	model[len] = '\0';
	// Keeps the first line only; without a newline strcspn returns the length and this rewrites
	// the terminator.
	model[strcspn(model, "\n")] = '\0';
	return model;
}

QN_API const char *gen_err_msg(int err)
{
	// A number not in the table, 0 included, falls through to the general text, so the result is
	// never null.
	for (const err_text &e : err_texts) {
		if (e.err == err)
			return e.text;
	}
	return err_text_other;
}

QN_API int check_file_is_exist(const char *path)
{
	struct stat st;
	if (!path || !*path)
		return 0;
	// stat follows links: a directory counts as existing, a dangling link does not.
	return stat(path, &st) == 0 ? 1 : 0;
}

QN_API int ip_addr_str_to_bin(const char *text, struct qn_ip_addr *out)
{
	if (!text || !out)
		return qn_fail(EINVAL);
	unsigned char bytes[16] = {};
	uint32_t family;
	if (inet_pton(AF_INET, text, bytes) == 1)
		family = QN_FAMILY_IPV4;
	else if (inet_pton(AF_INET6, text, bytes) == 1)
		family = QN_FAMILY_IPV6;
	else
		return qn_fail(EINVAL);
	// Written only after a successful parse, so a failure leaves the caller's struct as it was.
	out->family = family;
	memcpy(out->addr, bytes, sizeof out->addr);
	return 0;
}
