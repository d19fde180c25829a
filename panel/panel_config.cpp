#include "panel/panel_config.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/base/trace.h"
#include "config/device_config_source.h"
#include "config/kesl_reader_util.h"
#include "kesl/parser.h"
#include "lib/util/cfg_codec.h"
#include "lib/util/eahufbuf.h"
#include "lib/util/elz77buf.h"

namespace {

enum {
    PO_GROUP = 1,
    PO_SOURCE,
    PO_SRC_SCROLL,
    PO_DESTINATION,
    PO_DEST_SCROLL,
    PO_LEVEL,
    PO_SUBPANEL,
    PO_MENU,
    PO_BUTTON,
    PO_CLR,
    PO_JS_MAPPING,
    PO_DISPLAY,
    PO_BUDDIES,
};

const SKeslName kObjects[] = {
    {PO_GROUP, "ConfigSettings"}, {PO_GROUP, "KnownSources"}, {PO_GROUP, "KnownDestinations"},
    {PO_GROUP, "KnownLevels"}, {PO_GROUP, "KnownSubpanels"}, {PO_GROUP, "KnownMenus"},
    {PO_GROUP, "MenuButtons"}, {PO_GROUP, "KnownColours"}, {PO_GROUP, "JoyStick"},
    {PO_GROUP, "KnownDisplays"}, {PO_GROUP, "KnownBreakaway"},
    {PO_SOURCE, "Source"}, {PO_SOURCE, "Src"}, {PO_SRC_SCROLL, "SrcScroll"},
    {PO_DESTINATION, "Destination"}, {PO_DESTINATION, "Dst"}, {PO_DEST_SCROLL, "DestScroll"},
    {PO_LEVEL, "Level"}, {PO_SUBPANEL, "Subpanel"}, {PO_MENU, "Menu"},
    {PO_BUTTON, "Button"}, {PO_BUTTON, "Btn"}, {PO_CLR, "Clr"}, {PO_JS_MAPPING, "jsMapping"},
    {PO_DISPLAY, "Display"}, {PO_BUDDIES, "KnownBuddyPanels"},
};

enum {
    PK_CONFIG_NAME = 1,
    PK_FROM_PLANWERK,
    PK_NUM_DESTS,
    PK_NUM_SOURCES,
    PK_NUM_LEVELS,
    PK_SOURCE_NAME,
    PK_DEST_NAME,
    PK_LEVEL_NAME,
    PK_D_LEVELS,
    PK_S_LEVELS,
    PK_S_RM,
    PK_D_RM,
    PK_DEFAULT_DEST_IGNORED,
    PK_DEF_DEST,
    PK_DEF_LVL,
    PK_MENU_NAME,
    PK_SEC_MENU_NAME,
    PK_BUTTON_TYPE,
    PK_BUTTON_VALUE,
    PK_BUTTON_LEGEND,
    PK_BUTTON_PROPERTY,
    PK_SPI,
    PK_CV,
    PK_JS_DEST,
    PK_JS_SRC,
    PK_JS_MODE,
    PK_JS_LEVEL,
    PK_DIS_DEST,
    PK_DIS_LVL,
    PK_DIS_TYPE,
    PK_VEBUS_ADDRESS,
    PK_SHOW_BREAKAWAY,
    PK_S_DST,
    PK_S_SRC,
};

const SKeslName kKeys[] = {
    {PK_CONFIG_NAME, "configName"}, {PK_FROM_PLANWERK, "fromPlanwerk"},
    {PK_NUM_DESTS, "numDestinations"}, {PK_NUM_SOURCES, "numSources"}, {PK_NUM_LEVELS, "numLevels"},
    {PK_SOURCE_NAME, "sourceName"}, {PK_SOURCE_NAME, "sN"}, {PK_DEST_NAME, "destinationName"},
    {PK_DEST_NAME, "dN"}, {PK_LEVEL_NAME, "lvlName"}, {PK_LEVEL_NAME, "lN"}, {PK_D_LEVELS, "dLevels"},
    {PK_S_LEVELS, "sLevels"}, {PK_S_RM, "sRm"}, {PK_D_RM, "dRm"},
    {PK_DEFAULT_DEST_IGNORED, "defaultDestination"}, {PK_DEF_DEST, "defDest"}, {PK_DEF_LVL, "defLvl"},
    {PK_MENU_NAME, "menuName"}, {PK_SEC_MENU_NAME, "secMenuName"}, {PK_BUTTON_TYPE, "buttonType"},
    {PK_BUTTON_TYPE, "bT"}, {PK_BUTTON_VALUE, "buttonValue"}, {PK_BUTTON_VALUE, "bV"},
    {PK_BUTTON_LEGEND, "buttonLegend"}, {PK_BUTTON_LEGEND, "bL"}, {PK_BUTTON_PROPERTY, "buttonProperty"},
    {PK_BUTTON_PROPERTY, "bP"}, {PK_SPI, "sPI"}, {PK_CV, "cV"}, {PK_JS_DEST, "jsDest"}, {PK_JS_SRC, "jsSrc"},
    {PK_JS_MODE, "jsMode"}, {PK_JS_LEVEL, "jsLevel"}, {PK_DIS_DEST, "disDest"}, {PK_DIS_LVL, "disLvl"},
    {PK_DIS_TYPE, "disType"}, {PK_VEBUS_ADDRESS, "vebusAddress"}, {PK_SHOW_BREAKAWAY, "showBreakaway"},
    {PK_S_DST, "sDst"}, {PK_S_SRC, "sSrc"},
};

const SKeslName kFunctions[] = {
    {KF_PANEL_LOCK, "Panel Lock"}, {KF_LAST_MENU, "Last Menu"}, {KF_SECONDARY_MENU, "Secondary Menu"},
    {KF_SOURCE, "Source"}, {KF_DESTINATION, "Destination"}, {KF_LEVEL, "Level"}, {KF_LOCKS, "Locks"},
    {KF_PRIMARY_MENU, "Primary Menu"}, {KF_PRIMARY_MENU, "Menu"}, {KF_SYSTEM_SALVO, "System Salvo"},
    {KF_ENABLE, "Enable"}, {KF_SOURCE_PRESET, "Source Preset"}, {KF_APPEND_STRING, "Append String"},
    {KF_DELETE_LAST_CHAR, "Delete Last Character"}, {KF_DESTINATION_MODE, "Destination Mode"},
    {KF_TAKE, "Take"}, {KF_TAKE_LEVEL_PRESET, "Take Level Preset"}, {KF_PREV_DEST, "Previous Destination"},
    {KF_SRC_PRESET_DISPLAY, "Source Preset Display"}, {KF_OUTPUT_MONITOR_1, "Output Monitor 1"},
    {KF_DEST_SRC_DISPLAY, "Dest Src Display"}, {KF_DEST_SRC_TAKE_CLR, "Dest Src Take Clr"},
    {KF_SRC_SCROLL_KEY, "Src Scroll Key"}, {KF_NEXT_DEST, "Next Destination"},
    {KF_PREV_SRC_PRESET, "Prev Source Preset"}, {KF_NEXT_SRC_PRESET, "Next Source Preset"},
    {KF_DST_SCROLL_UP, "Dst Scroll Up"}, {KF_DST_SCROLL_DOWN, "Dst Scroll Down"},
    {KF_SRC_SCROLL_UP, "Src Scroll Up"}, {KF_SRC_SCROLL_DOWN, "Src Scroll Down"}, {KF_SRC_SHIFT, "Src Shift"},
    {KF_DST_SHIFT, "Dst Shift"}, {KF_CUR_SRC_DISPLAY, "Current Source Display"},
    {KF_CUR_DST_DISPLAY, "Current Destination Display"}, {KF_CUR_DST_SRC_DISPLAY, "Current Dst Src Display"},
    {KF_TAKE_CLEAR, "Take Clear"}, {KF_TAKE_CLEAR, "Take Key Clear"}, {KF_ADD_STRING_CHAR, "Add String/Character"},
    {KF_ADD_STRING, "Add String"}, {KF_CLEAR_ADD_CATEGORY_CHAR, "Clear + Add Category String or Add Character"},
    {KF_CLEAR_ADD_CATEGORY, "Clear + Add Category String"}, {KF_PRESET_CLEAR, "Preset Clear"},
    {KF_OUTPUT_MONITOR_2, "Output Monitor 2"}, {KF_DEST_SRC_TAKE, "Dest Src Take"},
    {KF_DEST_SCROLL_KEY, "Dest Scroll Key"},
};

const unsigned kDefaultColours[19] = {51, 255, 3, 207, 3, 63, 3, 204, 51, 51, 204, 51, 204, 3, 204, 3, 255, 51, 164};

template <size_t N>
int Lookup(const char* text, const SKeslName (&table)[N])
{
    return KeslLookup(text, table, static_cast<int>(N));
}

// Copies at most n characters; the destination holds n + 1 or, for the
// 10-byte records, exactly n without a terminator when full.
void CopyText(char* dst, size_t size, const char* src)
{
    memset(dst, 0, size);
    if (src != nullptr)
        memcpy(dst, src, strnlen(src, size));
}

int Index(const char* text)
{
    const uint32_t n = KeslIndex(text);
    return n < 0x10000u ? static_cast<int>(n) : -1;
}

bool TextFunction(int f)
{
    return f == KF_ADD_STRING || f == KF_ADD_STRING_CHAR || f == KF_APPEND_STRING || f == KF_CLEAR_ADD_CATEGORY ||
           f == KF_CLEAR_ADD_CATEGORY_CHAR;
}

}  // namespace

const unsigned char CPanelConfig::colour_trans[13] = {0, 1, 3, 51, 133, 164, 12, 204, 15, 141, 207, 255, 63};

CPanelConfig::CPanelConfig()
    : NameTable(nullptr), NameTableUsed(false), m_compressed(false), m_syntaxError(false), m_refusals(0)
{
    init();
}

const char* CPanelConfig::FunctionName(int code)
{
    for (const SKeslName& f : kFunctions)
        if (f.kind == code)
            return f.text;
    return nullptr;
}

const char* CPanelConfig::GetRefusal(int i) const
{
    return i >= 0 && i < m_refusals && i < PANEL_REFUSALS_KEPT ? m_refusal[i] : nullptr;
}

void CPanelConfig::Refuse(const char* fmt, ...)
{
    if (m_refusals < PANEL_REFUSALS_KEPT) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(m_refusal[m_refusals], PANEL_REFUSAL_LEN, fmt, ap);
        va_end(ap);
    }
    ++m_refusals;
}

void CPanelConfig::init()
{
    Semantics::init();
    mn_ind = btn_ind = js_ind = cl_ind = sp_ind = ds_ind = 0;
    src_ind = dst_ind = lvl_ind = 0;
    scroll_ind = -1;
    scroll_kind = 0;
    num_menus = 1;
    planwerk = 0;
    show_breakaway = 1;
    m_syntaxError = false;
    m_refusals = 0;
    for (int m = 0; m < PANEL_MAX_MENUS; ++m) {
        char name[16];
        snprintf(name, sizeof name, "Menu %d", m + 1);
        CopyText(nmenus[m].name, sizeof nmenus[m].name, name);
        CopyText(nmenus[m].secName, sizeof nmenus[m].secName, name);
        for (menu_button_t& b : nmenus[m].button) {
            b.type = 0;
            b.value = 0;
            b.name[0] = '\0';
            // Every field starts empty, so nothing of one file's keys is
            // carried into the next.
            b.property = 0;
            b.subpanel = 0;
            b.character = 0;
            memset(b.data, 0, sizeof b.data);
            memset(b.name, 0, sizeof b.name);
        }
    }
    for (subpanel_t& s : nsubpanel) {
        s.default_dest = 1;
        s.default_level = 0;
    }
    memset(js_button, 0, sizeof js_button);
    memset(ndisplay, 0, sizeof ndisplay);
    memset(&buddy_panel_config, 0, sizeof buddy_panel_config);
    for (int i = 0; i < PANEL_MAX_COLOURS; ++i)
        web_colours[i] = i < 19 ? kDefaultColours[i] : ((i & 1) ? 51u : 12u);
    if (NameTable != nullptr)
        NameTable->Init();
    memset(dest_scroll, 0, sizeof dest_scroll);
    memset(src_scroll, 0, sizeof src_scroll);
}

bool CPanelConfig::ParseFrom(EStreamBuf* stream)
{
    Parser parser;
    parser.init(stream, this);
    parser.parse(0, nullptr);
    return true;
}

bool CPanelConfig::LoadPanelConfig(const char* folder, const char* filename, CNameTable* pNt)
{
    if (filename == nullptr)
        return false;
    NameTable = pNt;
    NameTableUsed = false;
    m_compressed = false;
    // Start from the defaults whatever happens below: a file that fails, or
    // whose stream ends before the parser starts, leaves nothing of the
    // previous file behind.
    init();

    char path[PANEL_PATH_SIZE];
    if (!IDeviceConfigSource::IsPlainFileName(filename) || !KeslJoinPath(folder != nullptr ? folder : "", filename, path, sizeof path)) {
        SC_TRACE(TRACE_CONFIGURATION, "ERROR: Invalid config file %s\n", filename);
        return false;
    }
    const long start = CfgHasBinHeader(path) ? CFG_BIN_HEADER_LEN : 0;

    filebuf.setfile(path);
    filebuf.open('r');
    filebuf.setfilepos(start);
    bool plain = true;
    for (unsigned i = 0; i < CFG_PLAIN_MARKER_LEN; ++i)
        plain = filebuf.sbumpc() == '#' && plain;
    if (plain) {
        SC_TRACE(TRACE_CONFIGURATION, "Reading un-compressed KESL file %s\n", path);
        ParseFrom(&filebuf);
        filebuf.close();
        on_load_completed();
        return true;
    }

    filebuf.close();
    filebuf.setfile(path);
    filebuf.open('r');
    filebuf.setfilepos(start);
    SC_TRACE(TRACE_CONFIGURATION, "Reading compressed KESL file %s\n", path);
    EAhufBuf huf(huf_in, sizeof huf_in, huf_out, sizeof huf_out, 0);
    ELZ77Buf lz(lz_in, sizeof lz_in, lz_out, sizeof lz_out, 0, lz_buf, sizeof lz_buf);
    bool ok = huf.open(&filebuf, 'r') != nullptr && lz.open(&huf, 'r') != nullptr && lz.sbumpc() == '#';
    if (ok) {
        m_compressed = true;
        ParseFrom(&lz);
    }
    if (lz.is_open())
        lz.close();
    if (huf.is_open())
        huf.close();
    filebuf.close();
    if (!ok) {
        init();
        SC_TRACE(TRACE_CONFIGURATION, "ERROR: Invalid config file %s\n", path);
        return false;
    }
    on_load_completed();
    return true;
}

void CPanelConfig::on_load_completed()
{
    // Values whose meaning depends on the key's function are checked once
    // the whole key is read, whatever order its properties came in.
    for (int m = 0; m < PANEL_MAX_MENUS; ++m) {
        for (int k = 0; k < 80; ++k) {
            menu_button_t& b = nmenus[m].button[k];
            if (b.type == KF_LEVEL && b.value >= 16) {
                Refuse("menu %d key %d: Level value %u is not a level 1..16", m + 1, k + 1, b.value + 1u);
                b.value = 0;
            } else if (b.type == KF_DEST_SRC_DISPLAY && b.value >= SC_MAX_DESTS) {
                Refuse("menu %d key %d: Dest Src Display value %u is past the destinations", m + 1, k + 1,
                       b.value + 1u);
                b.value = 0;
            }
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        const int fn = pass == 0 ? KF_PRIMARY_MENU : KF_SECONDARY_MENU;
        for (int target = 0; target < PANEL_MAX_MENUS; ++target) {
            char* name = pass == 0 ? nmenus[target].name : nmenus[target].secName;
            if (name[0] != '\0')
                continue;
            for (int m = 0; m < PANEL_MAX_MENUS && name[0] == '\0'; ++m)
                for (const menu_button_t& b : nmenus[m].button)
                    if (b.type == fn && b.value == target && b.name[0] != '\0') {
                        memcpy(name, b.name, sizeof b.name);
                        break;
                    }
        }
    }
}

menu_button_t* CPanelConfig::CurrentButton()
{
    if (mn_ind < 0 || mn_ind >= PANEL_MAX_MENUS || btn_ind < 0 || btn_ind >= 80)
        return nullptr;
    return &nmenus[mn_ind].button[btn_ind];
}

void CPanelConfig::x_startDefinition()
{
    context_s* ctx = currentContext();
    if (ctx == nullptr)
        return;
    const int n = Index(ctx->name);
    switch (Lookup(ctx->type, kObjects)) {
    case PO_SRC_SCROLL:
        scroll_ind = n;
        scroll_kind = 2;
        src_ind = n;
        break;
    case PO_SOURCE:
        src_ind = n;
        break;
    case PO_DEST_SCROLL:
        scroll_ind = n;
        scroll_kind = 1;
        dst_ind = n;
        break;
    case PO_DESTINATION:
        dst_ind = n;
        break;
    case PO_LEVEL:
        lvl_ind = n;
        break;
    case PO_SUBPANEL:
        sp_ind = n;
        break;
    case PO_MENU:
        mn_ind = n;
        if (n >= 0 && n < PANEL_MAX_MENUS)
            num_menus = n + 1;
        break;
    case PO_BUTTON:
        btn_ind = n;
        break;
    case PO_CLR:
        cl_ind = n;
        break;
    case PO_JS_MAPPING:
        js_ind = n;
        break;
    case PO_DISPLAY:
        ds_ind = n;
        break;
    case PO_BUDDIES:
        buddy_panel_config.count = 0;
        break;
    default:
        break;
    }
}

void CPanelConfig::AssignButtonValue(menu_button_t* b, const char* rs)
{
    if (TextFunction(b->type)) {
        CopyText(b->data, sizeof b->data, rs);
        b->value = 0;
        return;
    }
    long v = KeslNumber(rs);
    bool asWritten = b->type == KF_PREV_DEST || b->type == KF_NEXT_DEST || b->type == KF_PREV_SRC_PRESET ||
                     b->type == KF_NEXT_SRC_PRESET;
    if (b->type == KF_LOCKS || b->type == KF_SRC_SCROLL_DOWN || b->type == KF_DST_SCROLL_DOWN)
        asWritten = planwerk == 0;
    if (v > 0 && !asWritten)
        --v;
    b->value = static_cast<uint16_t>(v);
}

void CPanelConfig::AssignScroll(bool dest, const char* rs)
{
    context_s* ctx = currentContext();
    const char* want = dest ? "DestScroll" : "SrcScroll";
    const bool inScroll = ctx != nullptr && (strcmp(ctx->type, "DestScroll") == 0 || strcmp(ctx->type, "SrcScroll") == 0);
    auto isKey = [](const context_s* c) { return strcmp(c->type, "Button") == 0 || strcmp(c->type, "Btn") == 0; };
    menu_button_t* b = getContext(isKey) != nullptr ? CurrentButton() : nullptr;
    if (!inScroll || b == nullptr) {
        Refuse("%s = %s outside a %s object of a key", dest ? "sDst" : "sSrc", rs, want);
        return;
    }
    const int list = b->value;
    if (list >= PANEL_SCROLL_LISTS) {
        Refuse("%s = %s: scroll list %d of menu %d key %d is not 1..10", dest ? "sDst" : "sSrc", rs, list + 1,
               mn_ind + 1, btn_ind + 1);
        return;
    }
    if (scroll_ind < 0 || scroll_ind >= PANEL_SCROLL_ENTRIES) {
        Refuse("%s = %s: scroll entry %d is not 1..8", dest ? "sDst" : "sSrc", rs, scroll_ind + 1);
        return;
    }
    TSrcDest(&lists)[PANEL_SCROLL_LISTS][PANEL_SCROLL_ENTRIES] = dest ? dest_scroll : src_scroll;
    lists[list][scroll_ind] = static_cast<TSrcDest>(KeslNumber(rs));
}

void CPanelConfig::x_assign(const char* ls, const char* /*op*/, const char* rs)
{
    if (ls == nullptr)
        return;
    const char* text = rs != nullptr ? rs : "";
    const int key = Lookup(ls, kKeys);
    const long number = KeslNumber(text);
    menu_button_t* b = CurrentButton();

    switch (key) {
    case PK_NUM_DESTS:
    case PK_NUM_SOURCES:
    case PK_NUM_LEVELS:
    case PK_SOURCE_NAME:
    case PK_DEST_NAME:
    case PK_LEVEL_NAME:
    case PK_D_LEVELS:
    case PK_S_LEVELS:
    case PK_S_RM:
    case PK_D_RM:
        if (NameTable == nullptr)
            return;
        NameTableUsed = true;
        break;
    default:
        break;
    }

    switch (key) {
    case PK_FROM_PLANWERK:
        planwerk = 1;
        break;
    case PK_NUM_DESTS:
        NameTable->SetMaxDests(static_cast<int>(number));
        break;
    case PK_NUM_SOURCES:
        NameTable->SetMaxSources(static_cast<int>(number));
        break;
    case PK_NUM_LEVELS:
        NameTable->SetMaxLevels(static_cast<int>(number));
        break;
    case PK_SOURCE_NAME:
        NameTable->SetName(NAME_SOURCE, src_ind, text);
        break;
    case PK_DEST_NAME:
        NameTable->SetName(NAME_DESTINATION, dst_ind, text);
        break;
    case PK_LEVEL_NAME:
        NameTable->SetName(NAME_LEVEL, lvl_ind, text);
        break;
    case PK_D_LEVELS:
        if (dst_ind >= 0)
            NameTable->SetValidLevels(NAME_DESTINATION, static_cast<unsigned short>(dst_ind), DecodeLevelString(text));
        break;
    case PK_S_LEVELS:
        if (src_ind >= 0)
            NameTable->SetValidLevels(NAME_SOURCE, static_cast<unsigned short>(src_ind), DecodeLevelString(text));
        break;
    case PK_S_RM:
        if (src_ind >= 0)
            NameTable->SetSystemIndex(NAME_SOURCE, static_cast<unsigned short>(src_ind),
                                      static_cast<unsigned short>(KeslIndex(text)));
        break;
    case PK_D_RM:
        if (dst_ind >= 0)
            NameTable->SetSystemIndex(NAME_DESTINATION, static_cast<unsigned short>(dst_ind),
                                      static_cast<unsigned short>(KeslIndex(text)));
        break;
    case PK_DEF_DEST:
        if (sp_ind < 0 || sp_ind >= PANEL_MAX_SUBPANELS)
            break;
        if (number < 1 || number > static_cast<long>(SC_MAX_DESTS)) {
            Refuse("subpanel %d: defDest %s is not a destination 1..64", sp_ind + 1, text);
            break;
        }
        nsubpanel[sp_ind].default_dest = static_cast<uint32_t>(number);
        break;
    case PK_DEF_LVL:
        if (sp_ind >= 0 && sp_ind < PANEL_MAX_SUBPANELS)
            nsubpanel[sp_ind].default_level = static_cast<uint32_t>(number);
        break;
    case PK_MENU_NAME:
    case PK_SEC_MENU_NAME:
        if (mn_ind >= 0 && mn_ind < PANEL_MAX_MENUS) {
            char* dst = key == PK_MENU_NAME ? nmenus[mn_ind].name : nmenus[mn_ind].secName;
            CopyText(dst, sizeof nmenus[mn_ind].name, text);
        }
        break;
    case PK_BUTTON_TYPE:
        if (b != nullptr)
            b->type = static_cast<uint16_t>(Lookup(text, kFunctions));
        break;
    case PK_BUTTON_VALUE:
        if (b != nullptr)
            AssignButtonValue(b, text);
        break;
    case PK_BUTTON_LEGEND:
        if (b == nullptr)
            break;
        if (b->type == KF_ADD_STRING_CHAR || b->type == KF_CLEAR_ADD_CATEGORY_CHAR)
            b->character = text[0];
        else
            CopyText(b->name, sizeof b->name, text);
        break;
    case PK_BUTTON_PROPERTY:
        if (b != nullptr && mn_ind == 0)
            b->property = static_cast<uint16_t>(number);
        break;
    case PK_SPI:
        if (b == nullptr)
            break;
        if (number < 0 || number >= PANEL_MAX_SUBPANELS) {
            Refuse("menu %d key %d: sPI %s is not a subpanel 0..7", mn_ind + 1, btn_ind + 1, text);
            break;
        }
        b->subpanel = static_cast<int>(number);
        break;
    case PK_CV:
        if (cl_ind >= 0 && cl_ind < PANEL_MAX_COLOURS && number >= 0 && number <= 12)
            web_colours[cl_ind] = colour_trans[number];
        break;
    case PK_JS_DEST:
    case PK_JS_SRC:
    case PK_JS_MODE:
    case PK_JS_LEVEL:
        if (js_ind < 0 || js_ind >= PANEL_MAX_JOYSTICK)
            break;
        if (key == PK_JS_DEST)
            js_button[js_ind].dest = static_cast<uint16_t>(number - 1);
        else if (key == PK_JS_SRC)
            js_button[js_ind].src = static_cast<uint16_t>(number - 1);
        else if (key == PK_JS_MODE)
            js_button[js_ind].mode = static_cast<uint16_t>(number);
        else
            js_button[js_ind].level = static_cast<uint32_t>(number);
        break;
    case PK_DIS_DEST:
    case PK_DIS_LVL:
    case PK_DIS_TYPE:
        if (ds_ind < 0 || ds_ind >= PANEL_MAX_DISPLAYS)
            break;
        if (key == PK_DIS_DEST)
            ndisplay[ds_ind].display_dest = static_cast<uint32_t>(number);
        else if (key == PK_DIS_LVL)
            ndisplay[ds_ind].display_level = static_cast<uint32_t>(number);
        else
            ndisplay[ds_ind].display_type = static_cast<uint32_t>(number);
        break;
    case PK_VEBUS_ADDRESS:
        if (number < 0 || number >= PANEL_BUS_ADDRESSES) {
            Refuse("vebusAddress %s is not a bus address 0..63", text);
            break;
        }
        if (buddy_panel_config.count < PANEL_BUDDY_ADDRESSES)
            buddy_panel_config.vebusAddress[buddy_panel_config.count++] = static_cast<int>(number & 0xFFFF);
        break;
    case PK_SHOW_BREAKAWAY:
        show_breakaway = static_cast<int>(number);
        break;
    case PK_S_DST:
        AssignScroll(true, text);
        break;
    case PK_S_SRC:
        AssignScroll(false, text);
        break;
    default:
        break;  // "configName", "defaultDestination" and unknown keys
    }
}

const new_menu_t* CPanelConfig::GetMenuSettings(int menu) const
{
    return menu >= 0 && menu < num_menus && menu < PANEL_MAX_MENUS ? &nmenus[menu] : nullptr;
}

const subpanel_t* CPanelConfig::GetSubpanelSettings(int subpanel) const
{
    const int last = sp_ind > 0 ? sp_ind : 0;
    return subpanel >= 0 && subpanel <= last && subpanel < PANEL_MAX_SUBPANELS ? &nsubpanel[subpanel] : nullptr;
}

unsigned CPanelConfig::GetLCDColours(int colIdx) const
{
    const int last = cl_ind > 0 ? cl_ind : 0;
    return colIdx >= 0 && colIdx <= last && colIdx < PANEL_MAX_COLOURS ? web_colours[colIdx] : 0;
}

const display_t* CPanelConfig::GetDisplaySettings(int display) const
{
    const int last = ds_ind > 0 ? ds_ind : 0;
    return display >= 0 && display <= last && display < PANEL_MAX_DISPLAYS ? &ndisplay[display] : nullptr;
}

const joystick_t* CPanelConfig::GetJoystickSettings(int joystick) const
{
    const int last = js_ind > 0 ? js_ind : 0;
    return joystick >= 0 && joystick <= last && joystick < PANEL_MAX_JOYSTICK ? &js_button[joystick] : nullptr;
}
