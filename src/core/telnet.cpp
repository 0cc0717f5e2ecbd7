// SPDX-License-Identifier: MIT
// Telnet with the COM-PORT option: the reader, the negotiation and the
// bytes either end sends.
#include "core/telnet.h"

#include <cstring>

namespace {

// Where the reader is.
enum parse_state : uint8_t { DATA, AFTER_IAC, OPTION, SB_OPTION, SB_DATA, SB_IAC };

// RFC 1143's states of one side of an option. This end never asks to turn
// an option off, so WANTNO and the queue never arise.
enum q_state : uint8_t { Q_NO, Q_YES, Q_WANTYES };

constexpr unsigned char CR = '\r', LF = '\n';
constexpr int COM = 2; // COM-PORT-OPTION's index in us and him

int option_index(unsigned char option)
{
	switch (option) {
	case TELNET_BINARY:
		return 0;
	case TELNET_SGA:
		return 1;
	case TELNET_COM_PORT:
		return COM;
	default:
		return -1;
	}
}

// Whether this end wants option i on: on its own side (us) or the other's.
// COM-PORT-OPTION is the client's side's alone.
bool wanted(telnet_role role, bool our_side, int i)
{
	return i != COM || (role == TELNET_CLIENT) == our_side;
}

// The side of COM-PORT-OPTION that counts: the client's.
uint8_t com_side(const telnet_state &t)
{
	return t.role == TELNET_CLIENT ? t.us[COM] : t.him[COM];
}

void answer_byte(telnet_event *ev, unsigned char b)
{
	if (ev->answer_len < TELNET_ANSWER_MAX)
		ev->answer[ev->answer_len++] = b;
}

void answer_verb(telnet_event *ev, unsigned char verb, unsigned char option)
{
	answer_byte(ev, TELNET_IAC);
	answer_byte(ev, verb);
	answer_byte(ev, option);
}

// Writes b to out, doubled when it is IAC.
unsigned char *put_escaped(unsigned char *out, unsigned char b)
{
	*out++ = b;
	if (b == TELNET_IAC)
		*out++ = b;
	return out;
}

// The other end's WILL, WONT, DO or DONT for option, by RFC 1143: an offer
// is agreed to once, or refused; an answer to this end's own offer is
// taken without a word.
void negotiate(telnet_state *t, unsigned char verb, unsigned char option, telnet_event *ev)
{
	bool on = verb == TELNET_WILL || verb == TELNET_DO;
	bool his_side = verb == TELNET_WILL || verb == TELNET_WONT;
	unsigned char yes = his_side ? TELNET_DO : TELNET_WILL;
	unsigned char no = his_side ? TELNET_DONT : TELNET_WONT;
	int i = option_index(option);
	if (i < 0) {
		if (on)
			answer_verb(ev, no, option);
		return;
	}
	uint8_t before = com_side(*t);
	uint8_t &q = his_side ? t->him[i] : t->us[i];
	if (on && q == Q_NO) {
		bool agree = wanted(t->role, !his_side, i);
		q = agree ? Q_YES : Q_NO;
		answer_verb(ev, agree ? yes : no, option);
	} else if (on) {
		q = Q_YES;
	} else {
		if (q == Q_YES)
			answer_verb(ev, no, option);
		q = Q_NO;
	}
	uint8_t after = com_side(*t);
	if (after != before && after == Q_YES)
		ev->kind = TELNET_COM_ACCEPTED;
	else if (after != before && after == Q_NO)
		ev->kind = TELNET_COM_REFUSED;
}

// Applies a client's command to the line; returns whether it has an
// answer, the value in force in *reply.
bool apply(telnet_line &line, uint8_t command, uint32_t v, uint32_t *reply)
{
	switch (command) {
	case TELNET_SET_BAUDRATE:
		if (v != TELNET_ASK)
			line.baud = v;
		*reply = line.baud;
		return true;
	case TELNET_SET_DATASIZE:
		if (v >= 5 && v <= 8)
			line.datasize = static_cast<uint8_t>(v);
		*reply = line.datasize;
		return true;
	case TELNET_SET_PARITY:
		if (v >= TELNET_PARITY_NONE && v <= TELNET_PARITY_SPACE)
			line.parity = static_cast<uint8_t>(v);
		*reply = line.parity;
		return true;
	case TELNET_SET_STOPSIZE:
		if (v >= TELNET_STOP_1 && v <= TELNET_STOP_1_5)
			line.stopsize = static_cast<uint8_t>(v);
		*reply = line.stopsize;
		return true;
	case TELNET_SET_LINESTATE_MASK:
		*reply = line.linestate_mask = static_cast<uint8_t>(v);
		return true;
	case TELNET_SET_MODEMSTATE_MASK:
		*reply = line.modemstate_mask = static_cast<uint8_t>(v);
		return true;
	case TELNET_PURGE_DATA:
		*reply = v;
		return v >= TELNET_PURGE_RECEIVE && v <= TELNET_PURGE_BOTH;
	case TELNET_SET_CONTROL:
		break;
	default:
		return false;
	}
	// SET-CONTROL: each setting has a question and its values; 17 and 19
	// are the outbound flow controls by DCD and DSR, 18 the inbound by DTR.
	uint8_t *setting;
	switch (v) {
	case TELNET_ASK_FLOW:
	case TELNET_FLOW_NONE:
	case TELNET_FLOW_XONXOFF:
	case TELNET_FLOW_HARDWARE:
	case 17:
	case 19:
		setting = &line.flow;
		break;
	case TELNET_ASK_BREAK:
	case TELNET_BREAK_ON:
	case TELNET_BREAK_OFF:
		setting = &line.brk;
		break;
	case TELNET_ASK_DTR:
	case TELNET_DTR_ON:
	case TELNET_DTR_OFF:
		setting = &line.dtr;
		break;
	case TELNET_ASK_RTS:
	case TELNET_RTS_ON:
	case TELNET_RTS_OFF:
		setting = &line.rts;
		break;
	case TELNET_ASK_INBOUND_FLOW:
	case TELNET_INBOUND_FLOW_NONE:
	case TELNET_INBOUND_FLOW_XONXOFF:
	case TELNET_INBOUND_FLOW_HARDWARE:
	case 18:
		setting = &line.inbound_flow;
		break;
	default:
		return false;
	}
	bool question = v == TELNET_ASK_FLOW || v == TELNET_ASK_BREAK || v == TELNET_ASK_DTR ||
			v == TELNET_ASK_RTS || v == TELNET_ASK_INBOUND_FLOW;
	if (!question)
		*setting = static_cast<uint8_t>(v);
	*reply = *setting;
	return true;
}

// Writes IAC SB COM-PORT-OPTION code, then the text (len bytes, doubled
// where IAC) and IAC SE to ev's answer.
void answer_text(telnet_event *ev, uint8_t code, const unsigned char *text, size_t len)
{
	const unsigned char head[] = {TELNET_IAC, TELNET_SB, TELNET_COM_PORT, code};
	for (unsigned char b : head)
		answer_byte(ev, b);
	for (size_t i = 0; i < len; i++) {
		answer_byte(ev, text[i]);
		if (text[i] == TELNET_IAC)
			answer_byte(ev, TELNET_IAC);
	}
	answer_byte(ev, TELNET_IAC);
	answer_byte(ev, TELNET_SE);
}

void answer_signature(const telnet_state &t, telnet_event *ev, uint8_t code)
{
	size_t len = t.signature != nullptr ? strnlen(t.signature, TELNET_SIGNATURE_MAX) : 0;
	answer_text(ev, code, reinterpret_cast<const unsigned char *>(t.signature), len);
}

// A whole COM-PORT-OPTION subnegotiation, in t->sb: the event, and on a
// server the answer. One that is too short for its command is dropped.
void com_command(telnet_state *t, telnet_event *ev)
{
	if (t->sb_len == 0)
		return;
	uint8_t command = t->sb[0];
	uint8_t base = command >= TELNET_SERVER_CODE ? command - TELNET_SERVER_CODE : command;
	uint32_t value = 0;
	if (base == TELNET_SET_BAUDRATE) {
		if (t->sb_len < 5)
			return;
		for (int i = 1; i <= 4; i++)
			value = value << 8 | t->sb[i];
	} else if (base != TELNET_SIGNATURE && base != TELNET_FLOWCONTROL_SUSPEND &&
		   base != TELNET_FLOWCONTROL_RESUME) {
		if (t->sb_len < 2)
			return;
		value = t->sb[1];
	}
	ev->kind = TELNET_COM_COMMAND;
	ev->command = command;
	ev->value = value;
	if (base == TELNET_SIGNATURE) {
		ev->text = t->sb + 1;
		ev->text_len = t->sb_len - 1u;
	}
	bool asked_signature = base == TELNET_SIGNATURE && t->sb_len == 1;
	if (t->role == TELNET_CLIENT) {
		// A server's question for the client's signature.
		if (asked_signature && command == TELNET_SERVER_CODE)
			answer_signature(*t, ev, TELNET_SIGNATURE);
		return;
	}
	if (command >= TELNET_SERVER_CODE || t->him[COM] != Q_YES)
		return;
	if (asked_signature) {
		answer_signature(*t, ev, TELNET_SERVER_CODE);
		return;
	}
	uint32_t reply;
	if (!apply(t->line, command, value, &reply))
		return;
	unsigned char bytes[4] = {
		static_cast<unsigned char>(reply >> 24), static_cast<unsigned char>(reply >> 16),
		static_cast<unsigned char>(reply >> 8), static_cast<unsigned char>(reply)};
	if (command == TELNET_SET_BAUDRATE)
		answer_text(ev, command + TELNET_SERVER_CODE, bytes, 4);
	else
		answer_text(ev, command + TELNET_SERVER_CODE, bytes + 3, 1);
}

// The byte after IAC, outside a subnegotiation.
void after_iac(telnet_state *t, unsigned char byte, telnet_event *ev)
{
	t->parse = DATA;
	switch (byte) {
	case TELNET_IAC:
		ev->kind = TELNET_DATA;
		ev->byte = byte;
		t->after_cr = false;
		break;
	case TELNET_WILL:
	case TELNET_WONT:
	case TELNET_DO:
	case TELNET_DONT:
		t->verb = byte;
		t->parse = OPTION;
		break;
	case TELNET_SB:
		t->parse = SB_OPTION;
		break;
	default:
		// NOP, GA, the editing and interrupt commands, a stray SE: none
		// means anything on a serial line.
		break;
	}
}

void begin_sb(telnet_state *t, unsigned char option)
{
	t->sb_option = option;
	t->sb_len = 0;
	t->overlong = false;
	t->parse = SB_DATA;
}

void keep_sb(telnet_state *t, unsigned char byte)
{
	if (t->sb_len < TELNET_SB_MAX)
		t->sb[t->sb_len++] = byte;
	else
		t->overlong = true;
}

} // namespace

size_t telnet_start(telnet_state *t, telnet_role role, const char *signature, unsigned char *out)
{
	*t = telnet_state{};
	t->role = role;
	t->signature = signature;
	t->line = {.baud = 9600,
		   .datasize = 8,
		   .parity = TELNET_PARITY_NONE,
		   .stopsize = TELNET_STOP_1,
		   .flow = TELNET_FLOW_NONE,
		   .inbound_flow = TELNET_INBOUND_FLOW_NONE,
		   .brk = TELNET_BREAK_OFF,
		   .dtr = TELNET_DTR_ON,
		   .rts = TELNET_RTS_ON,
		   .linestate_mask = 0,
		   .modemstate_mask = 0};
	static const unsigned char offers[TELNET_OPEN_LEN] = {
		TELNET_IAC,    TELNET_WILL, TELNET_COM_PORT, TELNET_IAC,    TELNET_WILL,
		TELNET_BINARY, TELNET_IAC,  TELNET_DO,       TELNET_BINARY, TELNET_IAC,
		TELNET_WILL,   TELNET_SGA,  TELNET_IAC,      TELNET_DO,     TELNET_SGA};
	constexpr size_t COM_OFFER = TELNET_OPEN_LEN - TELNET_SERVER_OPEN_LEN;
	if (role == TELNET_SERVER && out == nullptr)
		return 0;
	t->us[0] = t->us[1] = Q_WANTYES;
	t->him[0] = t->him[1] = Q_WANTYES;
	if (role == TELNET_SERVER) {
		memcpy(out, offers + COM_OFFER, TELNET_SERVER_OPEN_LEN);
		return TELNET_SERVER_OPEN_LEN;
	}
	t->us[2] = Q_WANTYES;
	memcpy(out, offers, sizeof offers);
	return sizeof offers;
}

void telnet_step(telnet_state *t, unsigned char byte, telnet_event *ev)
{
	ev->kind = TELNET_NOTHING;
	ev->answer_len = 0;
	ev->text = nullptr;
	ev->text_len = 0;
	switch (t->parse) {
	case DATA:
		if (byte == TELNET_IAC) {
			t->parse = AFTER_IAC;
			return;
		}
		// CR NUL is a bare CR where the other end does not send BINARY.
		if (byte == 0 && t->after_cr && t->him[0] != Q_YES) {
			t->after_cr = false;
			return;
		}
		t->after_cr = byte == CR;
		ev->kind = TELNET_DATA;
		ev->byte = byte;
		return;
	case AFTER_IAC:
		after_iac(t, byte, ev);
		return;
	case OPTION:
		t->parse = DATA;
		negotiate(t, t->verb, byte, ev);
		return;
	case SB_OPTION:
		begin_sb(t, byte);
		if (byte == TELNET_IAC)
			t->parse = SB_IAC;
		return;
	case SB_DATA:
		if (byte == TELNET_IAC)
			t->parse = SB_IAC;
		else
			keep_sb(t, byte);
		return;
	case SB_IAC:
		if (byte == TELNET_IAC) {
			keep_sb(t, byte);
			t->parse = SB_DATA;
			return;
		}
		if (byte == TELNET_SE) {
			t->parse = DATA;
			if (t->sb_option == TELNET_COM_PORT && !t->overlong)
				com_command(t, ev);
			return;
		}
		// Any other command ends the subnegotiation, which is dropped,
		// and is taken as it comes.
		after_iac(t, byte, ev);
		return;
	}
}

size_t telnet_read(telnet_state *t, const unsigned char *in, size_t n, unsigned char *data,
		   size_t *data_len, unsigned char *answer, size_t cap, size_t *answer_len)
{
	*data_len = 0;
	*answer_len = 0;
	telnet_event ev;
	size_t i = 0;
	for (; i < n; i++) {
		// Data bytes never answer: only a byte within a command may.
		if (t->parse != DATA && cap - *answer_len < TELNET_ANSWER_MAX)
			break;
		telnet_step(t, in[i], &ev);
		if (ev.kind == TELNET_DATA)
			data[(*data_len)++] = ev.byte;
		if (ev.answer_len > 0)
			memcpy(answer + *answer_len, ev.answer, ev.answer_len);
		*answer_len += ev.answer_len;
	}
	return i;
}

telnet_com telnet_com_state(const telnet_state &t)
{
	switch (com_side(t)) {
	case Q_YES:
		return TELNET_COM_ON;
	case Q_WANTYES:
		return TELNET_COM_ASKED;
	default:
		return TELNET_COM_OFF;
	}
}

size_t telnet_com_command(uint8_t command, uint32_t value, unsigned char *out)
{
	unsigned char *at = out;
	*at++ = TELNET_IAC;
	*at++ = TELNET_SB;
	*at++ = TELNET_COM_PORT;
	*at++ = command;
	uint8_t base = command >= TELNET_SERVER_CODE ? command - TELNET_SERVER_CODE : command;
	if (base == TELNET_SET_BAUDRATE)
		for (int shift = 24; shift > 0; shift -= 8)
			at = put_escaped(at, static_cast<unsigned char>(value >> shift));
	if (base != TELNET_SIGNATURE && base != TELNET_FLOWCONTROL_SUSPEND &&
	    base != TELNET_FLOWCONTROL_RESUME)
		at = put_escaped(at, static_cast<unsigned char>(value));
	*at++ = TELNET_IAC;
	*at++ = TELNET_SE;
	return static_cast<size_t>(at - out);
}

size_t telnet_line_setup(unsigned char *out)
{
	unsigned char *at = out;
	at += telnet_com_command(TELNET_SET_BAUDRATE, 9600, at);
	at += telnet_com_command(TELNET_SET_DATASIZE, 8, at);
	at += telnet_com_command(TELNET_SET_PARITY, TELNET_PARITY_NONE, at);
	at += telnet_com_command(TELNET_SET_STOPSIZE, TELNET_STOP_1, at);
	at += telnet_com_command(TELNET_SET_CONTROL, TELNET_FLOW_NONE, at);
	return static_cast<size_t>(at - out);
}

size_t telnet_escape(const telnet_state &t, const unsigned char *in, size_t n, unsigned char *out)
{
	bool binary = t.us[0] == Q_YES;
	unsigned char *at = out;
	for (size_t i = 0; i < n; i++) {
		at = put_escaped(at, in[i]);
		if (in[i] == CR && !binary && (i + 1 == n || in[i + 1] != LF))
			*at++ = 0;
	}
	return static_cast<size_t>(at - out);
}
