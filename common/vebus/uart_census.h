// One line per FPGA UART for the maintenance census: what its sends dropped
// and, on the Vebus, the frames its framers dropped.
#pragma once

// Writes line n (0 = VEBUS1, 1 = COM1, 2 = COM2) into out, ending in "\n";
// false past the last UART.
bool UartCensusLine(int n, char* out, int max_len);
