// Reader of the system file "system%02x.kesl" (the card's Vebus address in
// two lower-case hex digits) into a CScConfig. Runs on the main task during
// a reconfiguration.
#pragma once

#include <stdint.h>

#include "common/base/protocol_kind.h"
#include "config/sc_config.h"
#include "kesl/semantics.h"
#include "lib/util/efilebuf.h"

enum link_token_e {
    SL_INVALID_LINK_TOKEN = 0,
    SL_OBJ_CONFIG_SETTINGS = 1,
    SL_OBJ_KNOWN_SCH_SETTINGS = 2,
    SL_OBJ_KNOWN_PORTS = 3,
    SL_OBJ_PORT = 4,
    SL_OBJ_KNOWN_DEVICES = 5,
    SL_OBJ_DEVICE = 6,
    SL_OBJ_KNOWN_SALVOS = 7,
    SL_OBJ_SALVO = 8,
    SL_OBJ_SALVO_XPT = 9,
    SL_OBJ_EXT_SC_LEV = 10,
    SL_OBJ_KNOWN_BARRED_ROUTES = 11,
    SL_OBJ_BARRED_DEST = 12,
    SL_OBJ_KNOWN_SRMS = 13,
    SL_OBJ_SRM = 14,
    SL_OBJ_SRM_ROUTE = 15,
    SL_CONFIG_NAME = 16,
    SL_SYSTEM_MODE = 17,
    SL_TOLV_SERVER_TARGET = 18,
    SL_EARLY_TIME = 19,
    SL_LATE_TIME = 20,
    SL_PROCESS_DELAY = 21,
    SL_TIME_CHANGE_WINDOW = 22,
    SL_PORT_FIRST = 23,
    SL_PORT_INTERFACE = 24,
    SL_PORT_PROTOCOL = 25,
    SL_PORT_BAUDRATE = 26,
    SL_PORT_PARITY = 27,
    SL_PORT_DATABITS = 28,
    SL_PORT_STOPBITS = 29,
    SL_PORT_RS422 = 30,
    SL_PORT_TCPPORT = 31,
    SL_PORT_CLIENT_IP = 32,
    SL_PORT_UDPPORT = 33,
    SL_PORT_REMOTE_IP = 34,
    SL_PORT_SOURCEOFFSET = 35,
    SL_PORT_DESTINATIONOFFSET = 36,
    SL_PORT_CONTROLLINGPROTOCOL = 37,
    SL_PORT_CONTROLLINGLEVELS = 38,
    SL_PORT_VALIDDESTSTART = 39,
    SL_PORT_VALIDDESTEND = 40,
    SL_PORT_VALIDLEVELS = 41,
    SL_PORT_ALLOWUPDATESASTAKES = 42,
    SL_PORT_PERIODIC_REFRESH = 43,
    SL_PORT_PERIODIC_POLL = 44,
    SL_PORT_CUSTOMSETTINGS = 45,
    SL_PORT_REFRESH_ON_CONNECTION = 46,
    SL_PORT_LAST = 47,
    SL_DEVICE_FIRST = 48,
    SL_DEVICE_TYPE = 49,
    SL_DEVICE_VEBUS = 50,
    SL_DEVICE_CODE = 51,
    SL_DEVICE_CONFIG = 52,
    SL_DEVICE_INTERFACE = 53,
    SL_DEVICE_INTERFACEID = 54,
    SL_DEVICE_PROTOCOL = 55,
    SL_DEVICE_IPADDR = 56,
    SL_DEVICE_LEVELS = 57,
    SL_DEVICE_OPTIONS = 58,
    SL_DEVICE_LAST = 59,
    SL_SALVO_FIRST = 60,
    SL_SALVO_SRC = 61,
    SL_SALVO_DST = 62,
    SL_SALVO_LEV = 63,
    SL_SALVO_LAST = 64,
    SL_ITEM_BARRED_LEVEL = 65,
    SL_ITEM_BARRED_SOURCE = 66,
    SL_BARRED_LAST = 67,
    SL_ITEM_SRM_TRIG_LEVS = 68,
    SL_ITEM_SRM_START_DST = 69,
    SL_ITEM_SRM_END_DST = 70,
    SL_ITEM_SRM_START_SRC = 71,
    SL_ITEM_SRM_END_SRC = 72,
    SL_SRM_LAST = 73,
    SL_SRMR_FIRST = 74,
    SL_ITEM_SRMR_LEVELS = 75,
    SL_ITEM_SRMR_DESTINATION = 76,
    SL_ITEM_SRMR_SOURCE = 77,
    SL_SRMR_LAST = 78,
    SL_TRIG_LEV = 79,
    SL_UPDATE_LEV = 80,
    SL_PORT_ACCEPT_FROM = 81,       // a TCP server port's only peer
    SL_CONSOLE_IDLE_MINUTES = 82,   // the telnet console's idle time-out
    SL_NUM_LINK_TOKEN = 83,
};

class CScConfigParser : public Semantics {
public:
    // The protocol words of the system file are the file names of kinds'
    // lines.
    explicit CScConfigParser(const CProtocolTable& kinds);

    // Defaults into config, then the system file of this card's Vebus
    // address from dir (ending in '/'). A missing file leaves the defaults;
    // the result is true either way.
    bool Init(const char* dir, CScConfig& config);
    bool LoadConfig(const char* dir);

    // The system file name for an address ("system%02x.kesl"); false if it
    // does not fit.
    static bool SystemFileName(int address, char* pName, int size);

    static ePortInterface DecodePortInterface(const char* text);
    // The system file's word for an interface; null for none.
    static const char* PortInterfaceName(ePortInterface iface);
    static eDeviceType DecodeDeviceType(const char* text);
    static const char* DeviceTypeName(eDeviceType type);  // null for none
    // Up to four decimal groups, each stored as its low 8 bits; whatever
    // ends a group is skipped; the end of the text stops.
    static void DecodeDeviceIP(unsigned char* out, const char* text);
    // Exactly four dot-separated decimal groups of 0-255 and nothing else;
    // false (out untouched) for anything else.
    static bool DecodeStrictIPv4(unsigned char* out, const char* text);

    using Semantics::x_assign;
    void x_startDefinition() override;
    void x_endDefinition() override;
    void x_assign(const char* name, const char* op, const char* value) override;

protected:
    // What the card ignores or changes without a word while reading, most
    // likely a slip of the engineer (an unknown key, Port(21), TcpPort =
    // 70000); the card goes on as before, a checker reports it.
    virtual void x_ignored(const char* what) { (void)what; }

private:
    void Ignored(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void CheckLevels(const char* name, const char* text);
    void CheckIndex(const context_s& ctx, uint32_t index, int count);
    void AssignPort(int key, const char* value);
    void AssignDevice(int key, const char* value);

    const CProtocolTable& m_kinds;
    uint32_t port_ind;
    uint32_t device_ind;
    uint32_t salvo_ind;
    uint32_t salvo_xpt_ind;
    uint32_t level_ind;  // kept whole so that a huge number cannot wrap into 0..15
    CScConfig* pConfig;
    uint32_t current_dest;
    uint32_t current_source;
    uint32_t current_level;
    EFileBuf filebuf;
};
