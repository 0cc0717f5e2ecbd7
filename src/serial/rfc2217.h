// SPDX-License-Identifier: MIT
// A port on the network with RFC 2217, "rfc2217:HOST:PORT": telnet with
// the COM-PORT option (core/telnet.h) on a TCP connection (tcp.h), by which
// the far end sets its serial line as the station asks: 9600 8N1 without
// flow control, DTR and RTS from the -l items, and a purge of what it has
// received for the discard before each command. The data bytes are the
// radio's alone: 0xFF goes out doubled, and the telnet commands among the
// bytes that come in are taken out, and answered, before anyone sees them.
// A far end that refuses the option is told of (PORT_COM_REFUSED) and the
// port goes on as raw TCP: telnet still, where the far end spoke it.
//
// Every wait for the far end is bounded: the negotiation waits
// silence_ms (exchange.h) at most, within the cap of the run's first
// exchange; what the far end sends costs a bounded step per byte and
// nothing kept, and answers it does not read are dropped.
#pragma once

#include "serial/port.h"

// The RFC 2217 port's row of operations.
extern const port_kind RFC2217_PORT;
