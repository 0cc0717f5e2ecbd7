// SPDX-License-Identifier: MIT
// The words for what went wrong with the port.
#include "serial/fault.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Each trouble picks one format, and snprintf cuts and terminates the text. Its count runs past
// size when the text is cut, so a caller must compare the result with size before taking it as the
// bytes in text.
size_t fault_words(const port_fault &f, char *text, size_t size)
{
	int n = 0;
	switch (f.what) {
	case PORT_CANNOT_OPEN:
		n = snprintf(text, size, "Can't open serial port %s - %s\n", f.port,
			     f.reason != nullptr ? f.reason : strerror(f.err));
		break;
	case PORT_HELD: {
		int head = snprintf(text, size, "Can't open serial port %s - %s\n", f.port,
				    strerror(EBUSY));
		// The second line starts on the first one's NUL. Had the first needed 80 characters in a
		// size of 64, at is 63 and the tail has room for a NUL alone.
		size_t at = head < 0 || static_cast<size_t>(head) >= size
				    ? size - 1
				    : static_cast<size_t>(head);
		int tail = 0;
		// With no holder known, tail stays 0 and the first line stands alone.
		if (f.holder > 0 && f.holder_name[0] != '\0')
			tail = snprintf(text + at, size - at, "held by %s (pid %d)\n",
					f.holder_name, static_cast<int>(f.holder));
		else if (f.holder > 0)
			tail = snprintf(text + at, size - at, "held by pid %d\n",
					static_cast<int>(f.holder));
		n = head + tail;
		break;
	}
	case PORT_OPEN_STOPPED:
		// No snprintf runs here to terminate the text, and n stays 0.
		if (size > 0)
			text[0] = '\0';
		break;
	case PORT_MODEM_UNSET:
		n = snprintf(text, size, "Can't set modem lines on %s - %s\n", f.port,
			     strerror(f.err));
		break;
	case PORT_LINE_UNREAD:
		n = snprintf(text, size, "%%Error %d from tcgetattr\n", f.err);
		break;
	case PORT_LINE_UNSET:
		n = snprintf(text, size, "error %d from tcsetattr", f.err);
		break;
	case PORT_TIMEOUT_UNREAD:
		n = snprintf(text, size, "error %d from tggetattr", f.err);
		break;
	case PORT_TIMEOUT_UNSET:
		n = snprintf(text, size, "error %d setting term attributes", f.err);
		break;
	case PORT_INPUT_KEPT:
		n = snprintf(text, size, "Can't flush input queue - %s\n", strerror(f.err));
		break;
	case PORT_COM_REFUSED:
		// Any err but ETIMEDOUT reads as a refusal.
		n = snprintf(text, size, "Can't set up RFC 2217 on %s - %s: going on as raw TCP\n",
			     f.port, f.err == ETIMEDOUT ? "no answer" : "refused by the server");
		break;
	case PORT_HUPCL_IGNORED:
		n = snprintf(text, size, "%s has no hang-up on close: hupcl ignored\n", f.port);
		break;
	}
	// Cast as it is, a negative count would become a huge length.
	return n < 0 ? 0 : static_cast<size_t>(n);
}
