#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The way a user might write it in Python: set the line, send, read "OK\r\n"."""
import os
import sys
import termios
import tty

fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
attrs = termios.tcgetattr(fd)
attrs[4] = attrs[5] = termios.B9600
attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 0, 5
termios.tcsetattr(fd, termios.TCSANOW, attrs)
termios.tcflush(fd, termios.TCIFLUSH)
os.write(fd, b"AL~RW_RXF14200000\r\n")
reply = b""
while not reply.endswith(b"OK\r\n"):
    byte = os.read(fd, 1)
    if not byte:
        sys.exit(1)
    reply += byte
sys.exit(0)
