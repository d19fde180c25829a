// Protocol kinds. Values 5 and 9 to 14 name protocols this controller has no
// protocol object for; the system file may still name them.
#pragma once

enum eProtocols {
    PROTOCOL_NONE = 0,
    PROTOCOL_VEBUS_DUMB = 1,
    PROTOCOL_IVEBUS_SLAVE = 2,
    PROTOCOL_ZELNOR = 3,
    PROTOCOL_ZIRODOZIRE = 4,
    PROTOCOL_ZIRODOZIRE_CLIENT = 5,
    PROTOCOL_VEBUS_KRT_ROUTER = 6,
    PROTOCOL_ZELNOR_ROUTER = 7,
    PROTOCOL_PROBEL_SWP02 = 8,
    PROTOCOL_PROBEL_SWP08 = 9,
    PROTOCOL_GVG_SMS7000 = 10,
    PROTOCOL_JUPITER_ASCII = 11,
    PROTOCOL_LEITCH_PASSTHROUGH = 12,
    PROTOCOL_TSL_UMD = 13,
    PROTOCOL_LAWO = 14,
    PROTOCOL_MAX = 15,
};
