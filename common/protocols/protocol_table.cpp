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
// place with count 0. Columns after "file word": datagram port, protocol
// thread stack (KiB), takes never duplicates, updates only tell the peer,
// devices it takes by type, and whether those get a file record. One column
// a field, so the formatter leaves the lines alone.
// clang-format off
const SProtocolKind kLines[] = {
    // type                       class                                        pool menu name                         start-up name                      file word             dgram  stack never-dup  only-peer  devices        files
    {PROTOCOL_ZELNOR,             MakeProtocol<CZelnorAdvancedProtocol>,       7,   "Zelnor",                         "Zelnor",                          "ZELNOR",             false, 10,   false,     true,      DEVTYPE_NONE,  false},
    {PROTOCOL_PROBEL_SWP02,       MakeProtocol<CProbel2Protocol>,              4,   "Probel SWP02",                   "Probel2",                         "PROBEL2",            false, 10,   false,     true,      DEVTYPE_NONE,  false},
    {PROTOCOL_IVEBUS_SLAVE,       MakeProtocol<CVebusSlaveAdvancedProtocol>,   1,   "Vebus (Slave)",                  "Vebus (Slave)",                   "IVEBUS_SLAVE",       false, 10,   false,     false,     DEVTYPE_NONE,  false},
    {PROTOCOL_VEBUS_DUMB,         MakeProtocol<CVebusDumbProtocol>,            1,   "Vebus (Hosted Panels)",          "Vebus (Dumb)",                    "VEBUS_DUMB",         false, 64,   true,      false,     DEVTYPE_PANEL, true},
    {PROTOCOL_VEBUS_KRT_ROUTER,   MakeProtocol<CKRTRouterProtocol>,            1,   "KRT Vebus Router Protocol",      "KRT Vebus Router Protocol",       "VEBUS_KRT_ROUTER",   false, 10,   true,      false,     DEVTYPE_KRT,   false},
    {PROTOCOL_ZIRODOZIRE,         MakeProtocol<CRazivProtocol>,                1,   "Zirodo-Zire",                    "Zirodozire",                      "ZIRODOZIRE",         true,  256,  true,      false,     DEVTYPE_NONE,  false},
    {PROTOCOL_ZELNOR_ROUTER,      MakeProtocol<CZelnorRouterProtocol>,         3,   "Zelnor Router Control Protocol", "Zelnor Router Physical Protocol", "ZELNOR_ROUTER",      false, 10,   false,     true,      DEVTYPE_NONE,  false},
    {PROTOCOL_NONE,               nullptr,                                     0,   nullptr,                          nullptr,                           nullptr,              false, 10,   false,     false,     DEVTYPE_NONE,  false},
    {PROTOCOL_ZIRODOZIRE_CLIENT,  nullptr,                                     0,   "Zirodo-Zire (Client)",           nullptr,                           "ZIRODOZIRE_CLIENT",  true,  10,   true,      false,     DEVTYPE_NONE,  false},
    {PROTOCOL_PROBEL_SWP08,       nullptr,                                     0,   "Probel SWP08",                   nullptr,                           "PROBEL8",            false, 10,   false,     false,     DEVTYPE_NONE,  false},
    {PROTOCOL_GVG_SMS7000,        nullptr,                                     0,   "SMS7000",                        nullptr,                           "SMS7000",            false, 10,   false,     false,     DEVTYPE_NONE,  false},
    {PROTOCOL_JUPITER_ASCII,      nullptr,                                     0,   "Jupiter Ascii",                  nullptr,                           "JUPITER ASCII",      false, 10,   false,     false,     DEVTYPE_NONE,  false},
    {PROTOCOL_LEITCH_PASSTHROUGH, nullptr,                                     0,   "Leitch Passthrough",             nullptr,                           "LEITCH PASSTHROUGH", false, 10,   false,     false,     DEVTYPE_NONE,  false},
    {PROTOCOL_TSL_UMD,            nullptr,                                     0,   "TSL UMD",                        nullptr,                           "TSL UMD",            false, 10,   false,     false,     DEVTYPE_NONE,  false},
    {PROTOCOL_LAWO,               nullptr,                                     0,   "Lawo Protocol",                  nullptr,                           "LAWO",               false, 10,   false,     false,     DEVTYPE_NONE,  false},
};
// clang-format on

}  // namespace

const CProtocolTable& BuiltInProtocolTable()
{
    static const CProtocolTable s_table(kLines, sizeof kLines / sizeof kLines[0]);
    return s_table;
}
