// SPDX-License-Identifier: MIT
// Gathering a client's lines.
#include "share/gather.h"

#include <cstring>

namespace {

void forget(gathered &g, size_t n)
{
	memmove(g.bytes, g.bytes + n, g.len - n);
	g.len -= n;
	g.gone -= n < g.gone ? n : g.gone;
}

void tell(const gathered &g, drop_news what, size_t bytes)
{
	if (g.news != nullptr)
		g.news(g.whose, what, bytes);
}

// Drops what an overlong line still holds and finds the front line, until
// it is whole or more bytes are needed.
void find_line(gathered &g)
{
	while (g.line == 0) {
		if (g.dropping > 0) {
			const void *lf = memchr(g.bytes, '\n', g.len);
			if (lf == nullptr) {
				g.dropping += g.len;
				g.len = 0;
				return;
			}
			size_t n = static_cast<size_t>(static_cast<const char *>(lf) - g.bytes) + 1;
			tell(g, DROP_ENDED, g.dropping + n);
			g.dropping = 0;
			forget(g, n);
			continue;
		}
		size_t look = g.len < LINE_LIMIT + 1 ? g.len : LINE_LIMIT + 1;
		const void *lf = memchr(g.bytes, '\n', look);
		if (lf != nullptr) {
			g.line = static_cast<size_t>(static_cast<const char *>(lf) - g.bytes) + 1;
			return;
		}
		if (g.len <= LINE_LIMIT)
			return;
		tell(g, DROP_BEGUN, LINE_LIMIT + 1);
		g.dropping = LINE_LIMIT + 1;
		forget(g, LINE_LIMIT + 1);
	}
}

} // namespace

size_t gather_room(const gathered &g)
{
	return GATHER_SIZE - g.len;
}

void gather_add(gathered &g, const char *bytes, size_t n)
{
	if (n > gather_room(g))
		n = gather_room(g);
	memcpy(g.bytes + g.len, bytes, n);
	g.len += n;
	find_line(g);
}

void gather_done(gathered &g)
{
	if (g.line == 0)
		return;
	forget(g, g.line);
	g.line = 0;
	find_line(g);
}

size_t gather_cut(gathered &g)
{
	size_t keep = 0;
	for (size_t i = g.len; i > g.line; i--) {
		if (g.bytes[i - 1] == '\n') {
			keep = i;
			break;
		}
	}
	if (keep < g.line)
		keep = g.line;
	size_t cut = g.len - keep;
	if (g.dropping > 0) {
		// Nothing held can end the overlong line, or it would have.
		tell(g, DROP_ENDED, g.dropping + cut);
		g.dropping = 0;
	}
	g.len = keep;
	g.gone = keep;
	return cut;
}
