// Console I/O of the maintenance menus: formatted output, single-byte input
// and input flushing over the stream port attached to each console.
// Console 0 is the process console, console 1 the telnet port; any other
// console number is ignored.
//
// Threads: the main task only; no locking.
#pragma once

#include "platform_linux/port_io.h"

const int MENU_CONSOLES = 2;

// Detaches both consoles.
void menuio_init();
void menuio_attach_port(int ctrl, IStreamPortIO* port);
// A telnet console: menu_may_getchar consumes telnet commands whole (IAC
// WILL/WONT/DO/DONT with their option byte, IAC SB up to IAC SE, the other
// two-byte commands alone) and gives IAC IAC as the data byte 255. Nothing
// is answered. Off until set.
void menuio_set_telnet(int ctrl, bool telnet);
// A new connection: a command the previous one left half sent is forgotten.
void menuio_new_connection(int ctrl);
IStreamPortIO* menuio_port(int ctrl);

// Formats into 255 characters (longer output is cut) and sends it byte by
// byte; returns the formatted length. Nothing is sent without a port.
int menu_printf(int ctrl, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends one byte; a line feed goes out as carriage return and line feed.
int menu_putchar(int ctrl, int c);
// One waiting data byte (0 to 255), or -1 when none is waiting or no port.
int menu_may_getchar(int ctrl);
// The port's ResetReceive (on the process console: flushes its output).
void menu_flush(int ctrl);
