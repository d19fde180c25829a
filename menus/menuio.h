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
IStreamPortIO* menuio_port(int ctrl);

// Formats into 255 characters (longer output is cut) and sends it byte by
// byte; returns the formatted length. Nothing is sent without a port.
int menu_printf(int ctrl, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends one byte; a line feed goes out as carriage return and line feed.
int menu_putchar(int ctrl, int c);
// One waiting byte (0 to 255), or -1 when none is waiting or no port.
int menu_may_getchar(int ctrl);
// The port's ResetReceive (on the process console: flushes its output).
void menu_flush(int ctrl);
