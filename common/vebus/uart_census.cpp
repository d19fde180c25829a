#include "common/vebus/uart_census.h"

#include <stdio.h>

#include "common/vebus/vebus_uart.h"
#include "platform_linux/fpga_uart.h"

bool UartCensusLine(int n, char* out, int max_len)
{
    static const char* const kNames[FPGA_UART_MAX] = {"VEBUS1", "COM1", "COM2"};
    if (n < 0 || n >= FPGA_UART_MAX || out == nullptr || max_len < 1)
        return false;
    const SUartCounters& uart = CFpgaUart::Counters(static_cast<eFpgaUarts>(n));
    // Only the Vebus UART carries frames (VEBUS1 is Vebus port 0).
    const SVebusLinkCounters& link = CVebusUart::LinkCounters(n == FPGA_UART_VEBUS1 ? 0 : -1);
    snprintf(out, static_cast<size_t>(max_len),
             "UART %-6s: sends dropped %lu (%lu bytes), checksum errors %u, frames dropped %u\n", kNames[n],
             uart.TxSends.load(), uart.TxDropped.load(), link.ChecksumErrors.load(), link.DroppedFrames.load());
    return true;
}
