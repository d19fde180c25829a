/*
 * Prints a line for each configured port and device, then warns where the card would do something
 * other than the file asks. CheckPorts walks the ports in file order and carries tallies along:
 * server ports used, ports on each accept number, and the owner of each serial or Vebus line. A
 * port's verdict can therefore depend on the ports before it. CheckDevices asks CarryingPort which
 * port would serve a device and reports the first reason found for it to stay unattached. The two
 * walks share no state, so either can run alone.
 */
#include "tools/keslcheck/system_check.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "common/protocols/protocol_table.h"
#include "common/vebus/krt_router_protocol.h"
#include "common/vebus/vebus_device.h"
#include "config/sc_config_parser.h"
#include "platform_linux/fpga_uart.h"
#include "tools/keslcheck/report.h"

namespace {

std::string Ip(const unsigned char* a)
{
    char buf[20];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

// Lookups that find no name may give null, which must not reach a %s in printf or Warning.
const char* Name(const char* word)
{
    return word != nullptr ? word : "none";
}

const char* InterfaceName(ePortInterface iface)
{
    return Name(CScConfigParser::PortInterfaceName(iface));
}

const char* ProtocolName(int protocol)
{
    return Name(BuiltInProtocolTable().FileName(protocol));
}

// The range test holds only while the enum keeps PORT_COM1 to PORT_COM10 in one unbroken run;
// IsVebus relies on the same for its four.
bool IsSerial(ePortInterface i)
{
    return i >= PORT_COM1 && i <= PORT_COM10;
}

bool IsVebus(ePortInterface i)
{
    return i >= PORT_VEBUS1 && i <= PORT_VEBUS4;
}

// The card serves TCP on its five accept servers alone, four connections
// each, and has five server ports, one of them the fixed Zelnor port's.
const int kAcceptPorts[] = {2500, 3737, 3738, 3739, 3740};
const int kSinksPerAcceptServer = 4;
const int kServerPortsForTheFile = 4;

// The steps run from the number to the server port to the connection, and each refusal returns
// before the next tally. A port on an unserved number thus uses up none of the four server ports,
// and a fifth server port adds nothing to onNumber.
void CheckTcpServerPort(const TPortSettings& p, int n, int* pServers, int (&onNumber)[5])
{
    int at = -1;
    for (int i = 0; i < 5; ++i)
        if (kAcceptPorts[i] == p.SocketPortNumber)
            at = i;
    if (at < 0) {
        Warning("port %d: the card serves TCP only on 2500 and 3737-3740; nothing would listen on this one's number",
                n);
        return;
    }
    if (++*pServers > kServerPortsForTheFile) {
        Warning("port %d: the card has 4 TCP server ports beside the fixed Zelnor port 2500; this one gets none", n);
        return;
    }
    // Index 0 is 2500, where the fixed port already holds one connection. A fourth file port there
    // makes 4 + 1 = 5 and is warned about, while a fourth on 3737 makes 4 and passes.
    const int taken = ++onNumber[at] + (at == 0 ? 1 : 0);
    if (taken > kSinksPerAcceptServer)
        Warning("port %d: the card takes 4 ports on one TCP number (2500 counts the fixed Zelnor port); this one "
                "gets no connection",
                n);
}

// The line format the FPGA UART runs, from what the file gave.
void CheckSerialLine(const TPortSettings& p, int n)
{
    const char* line = InterfaceName(p.PortInterface);
    bool known = true;
    // Only known matters here; the returned format is dropped. Stop bits go in the high byte and
    // data bits in the low one, so 1 stop bit and 8 data bits pass as 1 * 256 + 8 = 264.
    CFpgaUart::LineFormat(p.BaudRate, p.Stopbits * 256 + p.Databits, p.Parity, &known);
    if (!known)
        Warning("port %d: %s has no rate code for %d baud (it has 9600, 38400, 57600 and 115200): the FPGA's own "
                "rate applies",
                n, line, p.BaudRate);
    if (p.Parity != 'N' && p.Parity != 'E' && p.Parity != 'O')
        Warning("port %d: parity '%c' is none of N, E and O (as written, in capitals): %s runs with no parity", n,
                p.Parity, line);
    if (p.Databits != 7 && p.Databits != 8)
        Warning("port %d: %d data bits: %s runs with 8 (it has 7 and 8)", n, p.Databits, line);
    if (p.Stopbits != 1 && p.Stopbits != 2)
        Warning("port %d: %d stop bits: %s runs with 1 (it has 1 and 2)", n, p.Stopbits, line);
}

void CheckKrtPort(const TPortSettings& p, int n)
{
    // A mask equal to SC_ALL_LEVELS draws no warning, although it too may reach past the low byte.
    // Otherwise the high byte is what the protocol can't carry: 0x0103 leaves 0x0100, so one level
    // is named in the message.
    if (p.ValidLevels != SC_ALL_LEVELS && (p.ValidLevels & 0xFF00) != 0)
        Warning("port %d: the KRT router protocol carries levels V-G only: levels %s are not served", n,
                LevelLetters(static_cast<TLevel>(p.ValidLevels & 0xFF00)).c_str());
    if (p.ValidDestEnd > CKRTRouterProtocol::kMaxWireNumber)
        Warning("port %d: the KRT router protocol numbers destinations up to %d: ValidDestEnd %u is cut to it", n,
                CKRTRouterProtocol::kMaxWireNumber, p.ValidDestEnd);
}

// The configured port that carries what a device names, or null; *pWhat
// says what was looked for.
const TPortSettings* CarryingPort(const CScConfig& cfg, const TDeviceSettings& d, std::string* pWhat)
{
    CScConfig& c = const_cast<CScConfig&>(cfg);
    char what[64];
    int protocol = d.DeviceProtocol;
    // A named interface decides alone: the port's protocol is not compared, and the first match in
    // file order wins. *pWhat is set before the search, so the caller has its text even when null
    // comes back.
    if (d.DeviceInterface != PORT_NONE) {
        if (d.DeviceInterface == PORT_TCP || d.DeviceInterface == PORT_UDP)
            snprintf(what, sizeof what, "interface %s %d", InterfaceName(d.DeviceInterface), d.DeviceInterfaceId);
        else
            snprintf(what, sizeof what, "interface %s", InterfaceName(d.DeviceInterface));
        *pWhat = what;
        for (int i = 0; const TPortSettings* p = c.GetPortSettings(i); ++i) {
            if (p->PortInterface != d.DeviceInterface)
                continue;
            // TCP and UDP can appear on many ports, so the socket number must match as well; a
            // serial or Vebus line is told by its interface.
            if ((d.DeviceInterface == PORT_TCP || d.DeviceInterface == PORT_UDP) &&
                p->SocketPortNumber != d.DeviceInterfaceId)
                continue;
            return p;
        }
        return nullptr;
    }
    // Panels and KRT devices that name neither interface nor protocol fall back to a Vebus
    // protocol by type. Since CheckDevices calls only for devices that name something or are of
    // these two types, the search below never looks for PROTOCOL_NONE.
    if (protocol == PROTOCOL_NONE && d.DeviceType == DEVTYPE_PANEL)
        protocol = PROTOCOL_VEBUS_DUMB;
    else if (protocol == PROTOCOL_NONE && d.DeviceType == DEVTYPE_KRT)
        protocol = PROTOCOL_VEBUS_KRT_ROUTER;
    snprintf(what, sizeof what, "protocol %s", ProtocolName(protocol));
    *pWhat = what;
    // A port without an interface is passed over even if its protocol matches, just as CheckPorts
    // passes it over.
    for (int i = 0; const TPortSettings* p = c.GetPortSettings(i); ++i)
        if (p->PortInterface != PORT_NONE && p->Protocol == protocol)
            return p;
    return nullptr;
}

}  // namespace

void CheckPorts(const CScConfig& cfg)
{
    CScConfig& c = const_cast<CScConfig&>(cfg);
    int servers = 0;
    int onNumber[5] = {};
    // Indexed by the interface value itself, so PORT_VEBUS4 must stay the highest of the COM and
    // VEBUS values. 0 means free, which works because port numbers start at 1.
    int lineOwner[PORT_VEBUS4 + 1] = {};  // COM and VEBUS lines: the port number that has it
    for (int i = 0; const TPortSettings* p = c.GetPortSettings(i); ++i) {
        if (p->PortInterface == PORT_NONE)
            continue;
        // The number is the place in the file's list, counting unused entries: with the second
        // entry empty, the third is still port 3.
        const int n = i + 1;
        printf("Port %d: interface %s protocol %s", n, InterfaceName(p->PortInterface), ProtocolName(p->Protocol));
        if (p->PortInterface == PORT_TCP || p->PortInterface == PORT_UDP) {
            printf(" socket %d", p->SocketPortNumber);
            if (!p->IsServer)
                printf(" to %s", Ip(p->ClientIpAddress).c_str());
            else if (p->PortInterface == PORT_TCP)
                printf(" server");
            if (p->AcceptFromSet && p->PortInterface == PORT_TCP && p->IsServer)
                printf(" for %s only", Ip(p->AcceptFromAddress).c_str());
        } else {
            printf(" %d baud %c%d%d%s", p->BaudRate, p->Parity, p->Databits, p->Stopbits, p->Rs422 ? " RS-422" : "");
        }
        printf(" offsets src %d dest %d, dests %u-%u, levels %s", p->SourceOffset, p->DestOffset, p->ValidDestStart,
               p->ValidDestEnd, LevelLetters(p->ValidLevels).c_str());
        if (p->Controlling)
            printf(", controlling %s", LevelLetters(p->ControllingLevels).c_str());
        if (p->PeriodicRefresh)
            printf(", refresh %d ms", p->PeriodicRefreshTimeMs);
        if (p->PeriodicPoll)
            printf(", poll %d ms", p->PeriodicPollTimeMs);
        printf("\n");
        // A port without a protocol is not dropped here; it goes on to claim its line and can
        // block a later port from it.
        if (p->Protocol == PROTOCOL_NONE)
            Warning("port %d names no protocol the card knows", n);
        if (p->AcceptFromSet && !(p->PortInterface == PORT_TCP && p->IsServer))
            Warning("port %d: AcceptFrom applies to TCP server ports only; the card ignores it here", n);
        if (IsSerial(p->PortInterface) || IsVebus(p->PortInterface)) {
            int& owner = lineOwner[p->PortInterface];
            if (owner != 0) {
                Warning("port %d: %s is port %d's already: the card skips this port", n,
                        InterfaceName(p->PortInterface), owner);
                // The first port stays the owner, and the skipped one gets no line format or KRT
                // check, as its settings never take effect.
                continue;
            }
            owner = n;
        }
        if (IsSerial(p->PortInterface))
            CheckSerialLine(*p, n);
        if (p->PortInterface == PORT_TCP && p->IsServer)
            CheckTcpServerPort(*p, n, &servers, onNumber);
        if (p->Protocol == PROTOCOL_VEBUS_KRT_ROUTER)
            CheckKrtPort(*p, n);
    }
}

void CheckDevices(const CScConfig& cfg)
{
    CScConfig& c = const_cast<CScConfig&>(cfg);
    // 0 marks a free address, as device numbers start at 1.
    int panelAt[CVebusDeviceTable::kDevices] = {};  // hosted panels: the device number at each bus address
    for (int i = 0; const TDeviceSettings* d = c.GetDeviceSettings(i); ++i) {
        if (d->DeviceType == DEVTYPE_NONE)
            continue;
        const int n = i + 1;
        printf("Device %d: type %s Vebus %d code %d interface %s", n, Name(CScConfigParser::DeviceTypeName(d->DeviceType)),
               d->DeviceVebus, d->DeviceCode, InterfaceName(d->DeviceInterface));
        if (d->DeviceInterface == PORT_TCP || d->DeviceInterface == PORT_UDP)
            printf(" %d", d->DeviceInterfaceId);
        printf(" protocol %s levels %s%s%s\n", ProtocolName(d->DeviceProtocol), LevelLetters(d->DeviceLevels).c_str(),
               d->DeviceConfigFilename[0] ? " file " : "", d->DeviceConfigFilename);
        const char* f = d->DeviceConfigFilename;
        // A leading dot or a slash anywhere is refused, so "../x" and "maps/x" both fail. The
        // device still goes through the port checks below.
        if (f[0] != '\0' && (f[0] == '.' || strchr(f, '/') != nullptr))
            Error("device file name \"%s\" is not a plain name in the live folder", f);

        // Routers and controllers named by nothing else give the card maps only.
        const bool attaches = d->DeviceInterface != PORT_NONE || d->DeviceProtocol != PROTOCOL_NONE ||
                              d->DeviceType == DEVTYPE_PANEL || d->DeviceType == DEVTYPE_KRT;
        std::string what;
        // CarryingPort fills what on every call, so the warning below always has its text.
        const TPortSettings* port = attaches ? CarryingPort(cfg, *d, &what) : nullptr;
        if (attaches && port == nullptr) {
            Warning("device %d (Vebus %d): no port carries %s: the device stays unattached", n, d->DeviceVebus,
                    what.c_str());
            continue;
        }
        // Only a device that names nothing gets here with a null port, and that is no cause for a
        // warning.
        if (port == nullptr)
            continue;
        const bool onVebus = port->Protocol == PROTOCOL_VEBUS_DUMB || port->Protocol == PROTOCOL_VEBUS_KRT_ROUTER;
        // The bus address counts only on the two Vebus protocols. This test must also stay ahead
        // of the panelAt lookup, which uses the address as its index.
        if (onVebus && (d->DeviceVebus < 0 || d->DeviceVebus >= CVebusDeviceTable::kDevices)) {
            Warning("device %d: deviceVebus %d is no bus address 0-63: the card never polls it", n, d->DeviceVebus);
            continue;
        }
        if (port->Protocol == PROTOCOL_VEBUS_DUMB && d->DeviceType == DEVTYPE_PANEL) {
            // The first device keeps the address. With devices 2, 5 and 7 as panels on one
            // address, the warnings for 5 and 7 both name device 2.
            int& first = panelAt[d->DeviceVebus];
            if (first != 0)
                Warning("device %d: Vebus address %d is device %d's panel already: the card attaches only that one",
                        n, d->DeviceVebus, first);
            else
                first = n;
        }
    }
}
