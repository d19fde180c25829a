#include "menus/menuio.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

IStreamPortIO* _MenuIoPort[MENU_CONSOLES] = {nullptr, nullptr};

IStreamPortIO* PortOf(int ctrl)
{
    if (ctrl < 0 || ctrl >= MENU_CONSOLES)
        return nullptr;
    return _MenuIoPort[ctrl];
}

}  // namespace

void menuio_init()
{
    for (int i = 0; i < MENU_CONSOLES; ++i)
        _MenuIoPort[i] = nullptr;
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
    if (port->ReceiveTimeout(&b, 1, 0) != 1)
        return -1;
    return b;
}

void menu_flush(int ctrl)
{
    IStreamPortIO* port = PortOf(ctrl);
    if (port != nullptr)
        port->ResetReceive();
}
