/*
 * Formats the running counters of one FPGA UART as a line of text. The Vebus UART adds its
 * framer's figures and shows a fixed format; the COM ports have theirs worked out from the stored
 * format bits by LineFormat. The counters are loaded one by one, so a line is not a snapshot of a
 * single moment.
 */
#include "common/vebus/uart_census.h"

#include <stdio.h>

#include "common/vebus/vebus_uart.h"
#include "platform_linux/fpga_uart.h"

namespace {

// The line format in force, as the FPGA UART was set: "9600 8E1 RS-422".
void LineFormat(const SUartCounters& uart, char* out, size_t max)
{
    // Bit 6 turns parity on and bit 7 then makes it odd; bit 5 selects 8 data bits over 7, bit 4
    // two stop bits over one. For example, 0x60 reads as 8E1 and 0xC0 as 7O1.
    const unsigned f = uart.Format.load();
    const char parity = (f & 0xC0) == 0xC0 ? 'O' : (f & 0x40) != 0 ? 'E' : 'N';
    char rate[40];
    if (uart.KnownBaud.load())
        snprintf(rate, sizeof rate, "%d", uart.Baud.load());
    else
        snprintf(rate, sizeof rate, "FPGA rate (no code for %d)", uart.Baud.load());
    snprintf(out, max, "%s %d%c%d%s", rate, (f & (1u << 5)) != 0 ? 8 : 7, parity, (f & (1u << 4)) != 0 ? 2 : 1,
             uart.Rs422.load() ? " RS-422" : "");
}

}  // namespace

bool UartCensusLine(int n, char* out, int max_len)
{
    // Indexed by eFpgaUarts, so the order must follow that enum.
    static const char* const kNames[FPGA_UART_MAX] = {"VEBUS1", "COM1", "COM2"};
    if (n < 0 || n >= FPGA_UART_MAX || out == nullptr || max_len < 1)
        return false;
    const SUartCounters& uart = CFpgaUart::Counters(static_cast<eFpgaUarts>(n));
    const size_t max = static_cast<size_t>(max_len);
    if (n == FPGA_UART_VEBUS1) {
        // Only the Vebus UART carries frames (VEBUS1 is Vebus port 0); its
        // format is fixed.
        const SVebusLinkCounters& link = CVebusUart::LinkCounters(0);
        snprintf(out, max,
                 "UART %-6s: 38400 8N1, bytes in %lu, outside frames %u, checksum errors %u, frames dropped %u, "
                 "sends dropped %lu (%lu bytes)\n",
                 kNames[n], uart.RxBytes.load(), link.OutsideFrames.load(), link.ChecksumErrors.load(),
                 link.DroppedFrames.load(), uart.TxSends.load(), uart.TxDropped.load());
        return true;
    }
    // A rate of zero marks a port not yet set up, whose format bits would mean nothing.
    if (uart.Baud.load() == 0) {
        snprintf(out, max, "UART %-6s: not started\n", kNames[n]);
        return true;
    }
    char format[72];
    LineFormat(uart, format, sizeof format);
    snprintf(out, max, "UART %-6s: %s, bytes in %lu, sends dropped %lu (%lu bytes)\n", kNames[n], format,
             uart.RxBytes.load(), uart.TxSends.load(), uart.TxDropped.load());
    return true;
}
