/*
 * Moves bytes between the menu code and one stream port per console. Output funnels through
 * menu_putchar, which menu_printf calls for each character; input comes through menu_may_getchar,
 * which on a telnet console runs every byte through TelnetStep and returns only data. The port,
 * the telnet switch and the parser state sit in arrays indexed by console, so a console number is
 * range-checked before use. The ports are borrowed: nothing here deletes them.
 */
#include "menus/menuio.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

IStreamPortIO* _MenuIoPort[MENU_CONSOLES] = {nullptr, nullptr};

// Where a telnet console's input stands within a command.
enum eTelnetIn { TN_DATA, TN_IAC, TN_OPTION, TN_SB, TN_SB_IAC };

const unsigned char kIac = 255;
const unsigned char kSb = 250;
const unsigned char kSe = 240;
const unsigned char kWill = 251;  // WILL, WONT, DO, DONT: 251-254

bool _Telnet[MENU_CONSOLES] = {false, false};
// Kept between calls, because a command can arrive split over several reads and its rest must not
// then pass as typed text.
eTelnetIn _TelnetIn[MENU_CONSOLES] = {TN_DATA, TN_DATA};

// Next state after byte b; true when b is a data byte for the console.
bool TelnetStep(eTelnetIn& st, unsigned char b)
{
    switch (st) {
    case TN_DATA:
        if (b != kIac)
            return true;
        st = TN_IAC;
        return false;
    case TN_IAC:
        // The bytes 255 251 1 65 step through TN_IAC, TN_OPTION and TN_DATA, and only the 65 is
        // data.
        st = b == kSb ? TN_SB : b >= kWill && b != kIac ? TN_OPTION : TN_DATA;
        return b == kIac;  // IAC IAC: the data byte 255
    case TN_OPTION:
        st = TN_DATA;
        return false;
    case TN_SB:
        if (b == kIac)
            st = TN_SB_IAC;
        return false;
    case TN_SB_IAC:
        // Only IAC SE ends the block; a doubled 255 inside it still belongs to the block.
        st = b == kSe ? TN_DATA : TN_SB;
        return false;
    }
    return false;
}

IStreamPortIO* PortOf(int ctrl)
{
    if (ctrl < 0 || ctrl >= MENU_CONSOLES)
        return nullptr;
    return _MenuIoPort[ctrl];
}

}  // namespace

void menuio_init()
{
    for (int i = 0; i < MENU_CONSOLES; ++i) {
        _MenuIoPort[i] = nullptr;
        _Telnet[i] = false;
        _TelnetIn[i] = TN_DATA;
    }
}

void menuio_set_telnet(int ctrl, bool telnet)
{
    if (ctrl < 0 || ctrl >= MENU_CONSOLES)
        return;
    _Telnet[ctrl] = telnet;
    _TelnetIn[ctrl] = TN_DATA;
}

void menuio_new_connection(int ctrl)
{
    if (ctrl >= 0 && ctrl < MENU_CONSOLES)
        _TelnetIn[ctrl] = TN_DATA;
}

void menuio_attach_port(int ctrl, IStreamPortIO* port)
{
    if (ctrl < 0 || ctrl >= MENU_CONSOLES)
        return;
    _MenuIoPort[ctrl] = port;
}

IStreamPortIO* menuio_port(int ctrl)
{
    return PortOf(ctrl);
}

int menu_printf(int ctrl, const char* format, ...)
{
    char buf[255];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    if (PortOf(ctrl) == nullptr)
        return n;
    // vsnprintf reports the uncut length: of 300 characters, 254 are sent and 300 is returned.
    int shown = n < static_cast<int>(sizeof buf) ? n : static_cast<int>(sizeof buf) - 1;
    for (int i = 0; i < shown; ++i)
        menu_putchar(ctrl, static_cast<unsigned char>(buf[i]));
    return n;
}

int menu_putchar(int ctrl, int c)
{
    IStreamPortIO* port = PortOf(ctrl);
    if (port == nullptr)
        return 0;
    if (c == '\n') {
        unsigned char cr = '\r';
        port->Send(&cr, 1);
    }
    unsigned char b = static_cast<unsigned char>(c);
    port->Send(&b, 1);
    return 0;
}

int menu_may_getchar(int ctrl)
{
    IStreamPortIO* port = PortOf(ctrl);
    if (port == nullptr)
        return -1;
    unsigned char b = 0;
    // Reads on past command bytes, so that a command in front of typed text does not look like an
    // empty port.
    for (;;) {
        if (port->ReceiveTimeout(&b, 1, 0) != 1)
            return -1;
        if (!_Telnet[ctrl] || TelnetStep(_TelnetIn[ctrl], b))
            return b;
    }
}

void menu_flush(int ctrl)
{
    IStreamPortIO* port = PortOf(ctrl);
    if (port != nullptr)
        port->ResetReceive();
}
