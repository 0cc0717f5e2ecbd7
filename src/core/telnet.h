// SPDX-License-Identifier: MIT
// Telnet with the COM-PORT option (RFC 854, 855, 1143, 2217), as a serial
// line over the network speaks it: the bytes either end sends, and a
// reader that takes the other end's bytes one at a time and hands back the
// data among them. No I/O and no allocation: the state is one plain record
// of fixed size, whatever the other end sends, so whoever holds the
// connection keeps the time limits and does the reads and writes.
//
// Both ends negotiate by RFC 1143's rules: an option is asked for once, an
// answer is never answered, and an option this end does not want is
// refused every time it is offered. So no negotiation loops, and a flood
// of offers costs one refusal per offer and nothing more.
//
// The client wants COM-PORT-OPTION on its own side (it WILL, the server
// DOes), BINARY and SUPPRESS-GO-AHEAD both ways; the server wants
// COM-PORT-OPTION on the client's side, BINARY and SUPPRESS-GO-AHEAD both
// ways. Every other option is refused, ECHO included.
#pragma once

#include <cstddef>
#include <cstdint>

// Telnet's commands (RFC 854) and the options this code knows.
inline constexpr unsigned char TELNET_IAC = 255;
inline constexpr unsigned char TELNET_DONT = 254;
inline constexpr unsigned char TELNET_DO = 253;
inline constexpr unsigned char TELNET_WONT = 252;
inline constexpr unsigned char TELNET_WILL = 251;
inline constexpr unsigned char TELNET_SB = 250;
inline constexpr unsigned char TELNET_SE = 240;
inline constexpr unsigned char TELNET_BINARY = 0;
inline constexpr unsigned char TELNET_ECHO = 1;
inline constexpr unsigned char TELNET_SGA = 3;
inline constexpr unsigned char TELNET_COM_PORT = 44;

// COM-PORT-OPTION's commands as the client sends them; the server answers
// each with its code plus TELNET_SERVER_CODE, reporting the value now set.
enum telnet_com_command : uint8_t {
	TELNET_SIGNATURE = 0,
	TELNET_SET_BAUDRATE = 1,
	TELNET_SET_DATASIZE = 2,
	TELNET_SET_PARITY = 3,
	TELNET_SET_STOPSIZE = 4,
	TELNET_SET_CONTROL = 5,
	TELNET_NOTIFY_LINESTATE = 6,
	TELNET_NOTIFY_MODEMSTATE = 7,
	TELNET_FLOWCONTROL_SUSPEND = 8,
	TELNET_FLOWCONTROL_RESUME = 9,
	TELNET_SET_LINESTATE_MASK = 10,
	TELNET_SET_MODEMSTATE_MASK = 11,
	TELNET_PURGE_DATA = 12,
};
inline constexpr uint8_t TELNET_SERVER_CODE = 100;

// Values of the commands above: 0 asks for the value in force, without
// changing it.
inline constexpr uint32_t TELNET_ASK = 0;
enum telnet_parity : uint8_t {
	TELNET_PARITY_NONE = 1,
	TELNET_PARITY_ODD = 2,
	TELNET_PARITY_EVEN = 3,
	TELNET_PARITY_MARK = 4,
	TELNET_PARITY_SPACE = 5,
};
enum telnet_stopsize : uint8_t { TELNET_STOP_1 = 1, TELNET_STOP_2 = 2, TELNET_STOP_1_5 = 3 };
enum telnet_control : uint8_t {
	TELNET_ASK_FLOW = 0,
	TELNET_FLOW_NONE = 1,
	TELNET_FLOW_XONXOFF = 2,
	TELNET_FLOW_HARDWARE = 3,
	TELNET_ASK_BREAK = 4,
	TELNET_BREAK_ON = 5,
	TELNET_BREAK_OFF = 6,
	TELNET_ASK_DTR = 7,
	TELNET_DTR_ON = 8,
	TELNET_DTR_OFF = 9,
	TELNET_ASK_RTS = 10,
	TELNET_RTS_ON = 11,
	TELNET_RTS_OFF = 12,
	TELNET_ASK_INBOUND_FLOW = 13,
	TELNET_INBOUND_FLOW_NONE = 14,
	TELNET_INBOUND_FLOW_XONXOFF = 15,
	TELNET_INBOUND_FLOW_HARDWARE = 16,
};
enum telnet_purge : uint8_t {
	TELNET_PURGE_RECEIVE = 1, // the server's buffer of what the line received
	TELNET_PURGE_TRANSMIT = 2,
	TELNET_PURGE_BOTH = 3,
};

enum telnet_role : uint8_t { TELNET_CLIENT, TELNET_SERVER };

// The line as a server reports it: what its client set, from 9600 8N1
// without flow control and with DTR and RTS on (telnet_start). The server
// never passes it anywhere: it is the client's own.
struct telnet_line {
	uint32_t baud;
	uint8_t datasize;
	uint8_t parity;
	uint8_t stopsize;
	uint8_t flow;
	uint8_t inbound_flow;
	uint8_t brk;
	uint8_t dtr;
	uint8_t rts;
	uint8_t linestate_mask;
	uint8_t modemstate_mask;
};

// The longest subnegotiation kept, past its option byte; a longer one is
// read to its end and dropped. A COM-PORT command needs 5, a signature
// what it says.
inline constexpr size_t TELNET_SB_MAX = 64;

// What one byte read can make this end answer at most, and what a
// signature it sends may hold.
inline constexpr size_t TELNET_SIGNATURE_MAX = 40;
inline constexpr size_t TELNET_ANSWER_MAX = 6 + 2 * TELNET_SIGNATURE_MAX;

// One end of a connection: a plain record, which may be static, of the
// same size whatever it is fed; each byte costs a bounded step. Zeroed is
// no state: telnet_start makes one.
struct telnet_state {
	telnet_role role;
	uint8_t parse; // where the reader is in a command
	uint8_t verb;  // the WILL, WONT, DO or DONT being read
	bool after_cr; // the last data byte was CR
	// RFC 1143's state of each option this end knows, for each side:
	// index 0 BINARY, 1 SGA, 2 COM-PORT-OPTION.
	uint8_t us[3], him[3];
	// The subnegotiation being read: its option, then up to TELNET_SB_MAX
	// bytes of it; overlong once it had more.
	uint8_t sb_option;
	uint8_t sb_len;
	bool overlong;
	unsigned char sb[TELNET_SB_MAX];
	// The signature this end gives when asked (nullptr: none).
	const char *signature;
	// Server: the line its client set.
	telnet_line line;
};

// What one byte read came to. answer_len bytes of answer are to be sent to
// the other end now, whatever the kind.
enum telnet_kind : uint8_t {
	TELNET_NOTHING,      // part of a command, or one that asks nothing of the caller
	TELNET_DATA,         // byte is a data byte
	TELNET_COM_ACCEPTED, // COM-PORT-OPTION is on now: the server agreed, or the client offered
	TELNET_COM_REFUSED,  // COM-PORT-OPTION is off now: refused, or turned off
	TELNET_COM_COMMAND,  // a COM-PORT-OPTION command: command, value, and text for a signature
};
struct telnet_event {
	telnet_kind kind;
	unsigned char byte;
	uint8_t command;           // as received: a server's carries TELNET_SERVER_CODE
	uint32_t value;            // the baud rate, else the one value byte (0 when missing)
	const unsigned char *text; // a signature's bytes (text_len), in *t until the next byte
	size_t text_len;
	size_t answer_len;
	unsigned char answer[TELNET_ANSWER_MAX];
};

// Makes *t the state of a new connection for role, with signature (at
// most TELNET_SIGNATURE_MAX bytes are given, nullptr for none). For a
// client, writes to out the offers it opens with: IAC WILL COM-PORT-OPTION,
// IAC WILL and IAC DO BINARY, IAC WILL and IAC DO SUPPRESS-GO-AHEAD, and
// returns their length (TELNET_OPEN_LEN). A server given out offers the
// same but COM-PORT-OPTION, which is the client's to offer, and returns
// TELNET_SERVER_OPEN_LEN: a client that never asks for BINARY then reads
// no NUL after a CR at the end of a piece of an answer. Given nullptr, a
// server offers nothing and returns 0.
inline constexpr size_t TELNET_OPEN_LEN = 15;
inline constexpr size_t TELNET_SERVER_OPEN_LEN = 12;
size_t telnet_start(telnet_state *t, telnet_role role, const char *signature, unsigned char *out);

// Takes the next byte from the other end into *ev. IAC IAC is a data byte
// 0xFF; a NUL after CR is dropped while the other end does not send
// BINARY, as it stands for a bare CR; every other command is taken out.
// On a server, a COM-PORT-OPTION command from a client that offered the
// option is applied to t->line and answered with the value now set
// (nothing for a FLOWCONTROL or NOTIFY command, which asks for no answer).
void telnet_step(telnet_state *t, unsigned char byte, telnet_event *ev);

// Takes bytes from in (n of them) as telnet_step would, writing the data
// to data (room for n) and the answers to answer (room for cap). Stops
// early, before a byte that could need more answer room than is left
// (TELNET_ANSWER_MAX); with cap at least that, it always takes one.
// Events other than data and answers are not handed back: read
// telnet_com_state for the option. Returns how many bytes of in it took;
// *data_len and *answer_len are how many it wrote.
size_t telnet_read(telnet_state *t, const unsigned char *in, size_t n, unsigned char *data,
		   size_t *data_len, unsigned char *answer, size_t cap, size_t *answer_len);

// COM-PORT-OPTION's standing on the client's side of t's connection.
enum telnet_com { TELNET_COM_OFF, TELNET_COM_ASKED, TELNET_COM_ON };
telnet_com telnet_com_state(const telnet_state &t);

// Writes to out the IAC SB COM-PORT-OPTION command value IAC SE that sends
// command with value (four bytes for the baud rate; none for SIGNATURE,
// which so asks for the other end's, and for FLOWCONTROL; else one), any
// 0xFF in it doubled. Returns its length, at most TELNET_COMMAND_MAX.
inline constexpr size_t TELNET_COMMAND_MAX = 14;
size_t telnet_com_command(uint8_t command, uint32_t value, unsigned char *out);

// Writes to out the client's line set-up, commands of telnet_com_command
// one after another: SET-BAUDRATE 9600, SET-DATASIZE 8, SET-PARITY NONE,
// SET-STOPSIZE 1, SET-CONTROL no flow control. Returns its length,
// TELNET_SETUP_LEN. They may follow the offers at once: a server reads the
// offer first and agrees to it before it reads them, and one that refuses
// ignores them. A server that never answers the offer leaves the option
// TELNET_COM_ASKED: how long to wait is the caller's.
inline constexpr size_t TELNET_SETUP_LEN = 38;
size_t telnet_line_setup(unsigned char *out);

// Writes to out data bytes in (n of them) as they go on the connection:
// each 0xFF doubled, and while this end does not send BINARY, a NUL after
// each CR that no LF follows in in. out has room for 2 * n bytes. Returns
// the length written.
size_t telnet_escape(const telnet_state &t, const unsigned char *in, size_t n, unsigned char *out);

// Writes to out (cap bytes, NUL-terminated) a COM-PORT-OPTION command as a
// log shows what was asked, in a client's or a server's code: "speed
// 9600", "size 8", "parity none", "stop 1", "control no flow control",
// "control dtr on", "purge receive", "speed ?" for a question, and so on.
// A signature's text is not included. Returns the length written.
size_t telnet_describe(uint8_t command, uint32_t value, char *out, size_t cap);
