#include "common/protocols/protocol_table.h"

#include "common/protocols/probel/probel2_protocol.h"
#include "common/protocols/zelnor/zelnor_advanced_protocol.h"
#include "common/protocols/zelnor/zelnor_router_protocol.h"
#include "common/vebus/krt_router_protocol.h"
#include "common/vebus/vebus_dumb_protocol.h"
#include "common/vebus/vebus_slave_advanced_protocol.h"
#include "common/zire/raziv_protocol.h"

namespace {

// Allocation order: 7 Zelnor, 4 Probel SW-P-02, Vebus slave, hosted panels,
// KRT router, Zirodo-Zire server, 3 Zelnor router; then the numbers this
// card has no object for. A kind whose class has not joined yet keeps its
// place with count 0.
const SProtocolKind kLines[] = {
    // type                         class                                    pool  menu name                          start-up name                      datagram
    {PROTOCOL_ZELNOR,               MakeProtocol<CZelnorAdvancedProtocol>,   7,    "Zelnor",                          "Zelnor",                          false},
    {PROTOCOL_PROBEL_SWP02,         MakeProtocol<CProbel2Protocol>,          4,    "Probel SWP02",                    "Probel2",                         false},
    {PROTOCOL_IVEBUS_SLAVE,         MakeProtocol<CVebusSlaveAdvancedProtocol>, 1,  "Vebus (Slave)",                   "Vebus (Slave)",                   false},
    {PROTOCOL_VEBUS_DUMB,           MakeProtocol<CVebusDumbProtocol>,        1,    "Vebus (Hosted Panels)",           "Vebus (Dumb)",                    false},
    {PROTOCOL_VEBUS_KRT_ROUTER,     MakeProtocol<CKRTRouterProtocol>,        1,    "KRT Vebus Router Protocol",       "KRT Vebus Router Protocol",       false},
    {PROTOCOL_ZIRODOZIRE,           MakeProtocol<CRazivProtocol>,            1,    "Zirodo-Zire",                     "Zirodozire",                      true},
    {PROTOCOL_ZELNOR_ROUTER,        MakeProtocol<CZelnorRouterProtocol>,     3,    "Zelnor Router Control Protocol",  "Zelnor Router Physical Protocol", false},
    {PROTOCOL_NONE,                 nullptr,                                 0,    nullptr,                           nullptr,                           false},
    {PROTOCOL_ZIRODOZIRE_CLIENT,    nullptr,                                 0,    "Zirodo-Zire (Client)",            nullptr,                           true},
    {PROTOCOL_PROBEL_SWP08,         nullptr,                                 0,    "Probel SWP08",                    nullptr,                           false},
    {PROTOCOL_GVG_SMS7000,          nullptr,                                 0,    "SMS7000",                         nullptr,                           false},
    {PROTOCOL_JUPITER_ASCII,        nullptr,                                 0,    "Jupiter Ascii",                   nullptr,                           false},
    {PROTOCOL_LEITCH_PASSTHROUGH,   nullptr,                                 0,    "Leitch Passthrough",              nullptr,                           false},
    {PROTOCOL_TSL_UMD,              nullptr,                                 0,    "TSL UMD",                         nullptr,                           false},
    {PROTOCOL_LAWO,                 nullptr,                                 0,    "Lawo Protocol",                   nullptr,                           false},
};

}  // namespace

const CProtocolTable& BuiltInProtocolTable()
{
    static const CProtocolTable s_table(kLines, sizeof kLines / sizeof kLines[0]);
    return s_table;
}
