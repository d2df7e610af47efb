/* Another program's output made fit for a JSON string, which takes only
 * UTF-8. */
#ifndef S2S_UTF8_TEXT_H
#define S2S_UTF8_TEXT_H

#include <cstddef>
#include <jansson.h>

/* The first len bytes of text as a JSON string: a byte that starts no
 * character becomes '?' (in text itself), and a character cut off by the
 * end is dropped.  Never NULL while jansson can allocate the empty string. */
json_t *utf8_json_string(char *text, size_t len);

#endif
